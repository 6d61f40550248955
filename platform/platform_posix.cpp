// POSIX implementation of the platform contract: sockets over BSD sockets
// with the readiness wait built on poll(), threads on std::thread, the binary
// semaphore on std::binary_semaphore, local time, getrandom().
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::atomic<uint32_t> sys_ticks{0};

// ------------------------------------------------------------- errors ----

static thread_local int last_error = 0;

int WSAGetLastError(void) { return last_error; }
void WSASetLastError(int code) { last_error = code; }

static int map_errno(int e) {
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
        return WSAEWOULDBLOCK;
    case EBADF:
    case ENOTSOCK:
        return WSAEBADF;
    case EINTR:
        return WSAEINTR;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case ENETDOWN:
        return WSAENETDOWN;
    default:
        return WSAEOTHER;
    }
}

static int fail_errno(void) {
    last_error = map_errno(errno);
    return -1;
}

int WSAStartup(uint16_t version_requested, uint16_t *version_offered) {
    // Nothing to start on POSIX; offer exactly what was asked for.
    if (version_offered) *version_offered = version_requested;
    return 0;
}

int WSACleanup(void) { return 0; }

// ------------------------------------------------ the POSIX socket calls ----

static net_socket posix_socket_tcp(void) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? fail_errno() : s;
}

static int posix_set_reuseaddr(net_socket s, int on) {
    int v = on ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) < 0 ? fail_errno() : 0;
}

static int posix_set_nonblocking(net_socket s, int on) {
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0) return fail_errno();
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, fl) < 0 ? fail_errno() : 0;
}

static int posix_bind_any(net_socket s, uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(s, (sockaddr *)&a, sizeof a) < 0 ? fail_errno() : 0;
}

static int posix_local_port(net_socket s) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(s, (sockaddr *)&a, &len) < 0) return fail_errno();
    return ntohs(a.sin_port);
}

static int posix_listen(net_socket s, int backlog) {
    return listen(s, backlog) < 0 ? fail_errno() : 0;
}

static net_socket posix_accept(net_socket s) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return fail_errno();
    // A header and its body leave in separate sends; without this, Nagle's
    // algorithm and delayed acknowledgements stall the second one.
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

static int posix_recv(net_socket s, void *buf, int len) {
    ssize_t n = recv(s, buf, (size_t)(len < 0 ? 0 : len), 0);
    return n < 0 ? fail_errno() : (int)n;
}

static int posix_send(net_socket s, const void *buf, int len) {
    ssize_t n = send(s, buf, (size_t)(len < 0 ? 0 : len), MSG_NOSIGNAL);
    return n < 0 ? fail_errno() : (int)n;
}

static int posix_close(net_socket s) { return close(s) < 0 ? fail_errno() : 0; }

// The wake-up event of net_select_wake, created on first use.
static int wake_fd(void) {
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void net_select_wake(void) {
    uint64_t one = 1;
    if (wake_fd() >= 0 && write(wake_fd(), &one, sizeof one) < 0) {
        // The counter is saturated: a wake-up is pending anyway.
    }
}

// Both sets go into one pollfd array, one entry per socket: a socket in both
// sets (every connection sending a body is also in the read set) is polled
// once for both events, which halves the wait's cost under load.  The wake-up
// event comes last.  The bound is fixed, so everything lives on the stack.
enum { SLOTS = 256 }; // open addressing over socket numbers, above 2 x 64
static_assert(SLOTS >= 4 * NET_SET_SIZE, "the slot table stays at most half full");

static int poll_entry(pollfd *fds, uint32_t *count, int16_t *slot, net_socket s, short events) {
    uint32_t h = ((uint32_t)s * 2654435761u) % SLOTS;
    while (slot[h] >= 0 && fds[slot[h]].fd != s) h = (h + 1) % SLOTS;
    if (slot[h] < 0) {
        slot[h] = (int16_t)*count;
        fds[*count] = {s, 0, 0};
        ++*count;
    }
    fds[slot[h]].events |= events;
    return slot[h];
}

static int posix_select(net_set *rd, net_set *wr, const net_timeout *t) {
    pollfd fds[2 * NET_SET_SIZE + 1];
    uint8_t rd_at[NET_SET_SIZE], wr_at[NET_SET_SIZE];
    int16_t slot[SLOTS];
    uint32_t nr = rd ? rd->count : 0, nw = wr ? wr->count : 0, nfds = 0;
    if (nr > NET_SET_SIZE || nw > NET_SET_SIZE) {
        last_error = WSAEOTHER;
        return -1;
    }
    memset(slot, 0xff, sizeof slot);
    for (uint32_t i = 0; i < nr; i++) {
        if (rd->sock[i] < 0) {
            last_error = WSAEOTHER;
            return -1;
        }
        rd_at[i] = (uint8_t)poll_entry(fds, &nfds, slot, rd->sock[i], POLLIN);
    }
    for (uint32_t i = 0; i < nw; i++) {
        if (wr->sock[i] < 0) {
            last_error = WSAEOTHER;
            return -1;
        }
        wr_at[i] = (uint8_t)poll_entry(fds, &nfds, slot, wr->sock[i], POLLOUT);
    }
    int ms = -1;
    if (t) ms = (int)(t->sec * 1000 + (t->usec + 999) / 1000);
    fds[nfds] = {wake_fd(), POLLIN, 0};
    int n = poll(fds, nfds + 1, ms);
    if (n < 0) return fail_errno();
    if (fds[nfds].revents & POLLIN) {
        uint64_t v;
        if (read(wake_fd(), &v, sizeof v) < 0) {
            // Another waiter drained it first.
        }
        if (rd) rd->count = 0;
        if (wr) wr->count = 0;
        return 0;
    }
    for (uint32_t i = 0; i < nfds; i++) {
        if (fds[i].revents & POLLNVAL) {
            last_error = WSAEBADF;
            return -1;
        }
    }
    int ready = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < nr; i++)
        if (fds[rd_at[i]].revents & (POLLIN | POLLHUP | POLLERR)) rd->sock[k++] = rd->sock[i];
    if (rd) rd->count = k;
    ready += (int)k;
    k = 0;
    for (uint32_t i = 0; i < nw; i++)
        if (fds[wr_at[i]].revents & (POLLOUT | POLLHUP | POLLERR)) wr->sock[k++] = wr->sock[i];
    if (wr) wr->count = k;
    ready += (int)k;
    return ready;
}

static int posix_readable_now(net_socket s) {
    if (s < 0) {
        last_error = WSAEBADF;
        return -1;
    }
    pollfd p = {s, POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n < 0) return fail_errno();
    if (p.revents & POLLNVAL) {
        last_error = WSAEBADF;
        return -1;
    }
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

const net_ops net_posix_ops = {
    posix_socket_tcp, posix_set_reuseaddr, posix_set_nonblocking, posix_bind_any,
    posix_local_port, posix_listen,        posix_accept,          posix_recv,
    posix_send,       posix_close,         posix_select,          posix_readable_now,
};
net_ops net_sys = net_posix_ops;

net_socket net_socket_tcp(void) { return net_sys.socket_tcp(); }
int net_set_reuseaddr(net_socket s, int on) { return net_sys.set_reuseaddr(s, on); }
int ioctlsocket_nonblocking(net_socket s, int on) { return net_sys.set_nonblocking(s, on); }
int net_bind_any(net_socket s, uint16_t port) { return net_sys.bind_any(s, port); }
int net_local_port(net_socket s) { return net_sys.local_port(s); }
int net_listen(net_socket s, int backlog) { return net_sys.listen(s, backlog); }
net_socket net_accept(net_socket s) { return net_sys.accept(s); }
int net_recv(net_socket s, void *buf, int len) { return net_sys.recv(s, buf, len); }
int net_send(net_socket s, const void *buf, int len) { return net_sys.send(s, buf, len); }
int net_send_more(net_socket s, const void *buf, int len) {
    if (net_sys.send != posix_send) return net_sys.send(s, buf, len);
    ssize_t n = send(s, buf, (size_t)(len < 0 ? 0 : len), MSG_NOSIGNAL | MSG_MORE);
    return n < 0 ? fail_errno() : (int)n;
}
int closesocket(net_socket s) { return net_sys.close(s); }
int net_select(net_set *rd, net_set *wr, const net_timeout *t) { return net_sys.select(rd, wr, t); }
int net_readable_now(net_socket s) { return net_sys.readable_now(s); }

// ------------------------------------------------------------- threads ----

void *plat_start_thread(plat_thread_fn body, void *arg) {
    // The handle only tells success; threads are detached and never joined.
    static char started;
    try {
        std::thread t([body, arg] { body(arg); });
        t.detach();
    } catch (...) {
        return nullptr;
    }
    return &started;
}

void plat_set_highest_priority(void) {
    // Real-time priority needs privileges; without them the default stays.
    sched_param p;
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
        p.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    }
}

void plat_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ----------------------------------------------------- binary semaphore ----

// A POSIX semaphore: taking and releasing it costs no system call while
// nobody waits (the server takes the RAM drive's lock several times per
// request), and any thread may release it.
struct plat_sem {
    sem_t sem;
};

plat_sem *plat_sem_create(void) {
    plat_sem *s = new (std::nothrow) plat_sem;
    if (s && sem_init(&s->sem, 0, 1) != 0) {
        delete s;
        return nullptr;
    }
    return s;
}

void plat_sem_wait(plat_sem *s) {
    while (sem_wait(&s->sem) != 0 && errno == EINTR) {
    }
}

// The count never passes 1: a release of a free semaphore changes nothing.
void plat_sem_release(plat_sem *s) {
    int v = 0;
    if (sem_getvalue(&s->sem, &v) == 0 && v >= 1) return;
    sem_post(&s->sem);
}

void plat_sem_close(plat_sem *s) {
    sem_destroy(&s->sem);
    delete s;
}

// ---------------------------------------------------------- local time ----

int plat_localtime_system(plat_time *out) {
    time_t now = time(nullptr);
    struct tm tm;
    if (now == (time_t)-1 || !localtime_r(&now, &tm)) return -1;
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    return 0;
}

int (*plat_localtime)(plat_time *t) = plat_localtime_system;

// -------------------------------------------------------------- random ----

int plat_random(void *buf, size_t len) {
    uint8_t *p = (uint8_t *)buf;
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}
