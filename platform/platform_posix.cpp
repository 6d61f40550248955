// POSIX implementation of the platform contract: sockets over BSD sockets
// with the readiness wait built on epoll (poll() where epoll cannot serve),
// threads on std::thread, the binary semaphore, local time, getrandom().
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::atomic<uint32_t> sys_ticks{0};

// ------------------------------------------------------------- errors ----

static thread_local int last_error = 0;

int net_last_error(void) { return last_error; }
void net_set_last_error(int code) { last_error = code; }

static int map_errno(int e) {
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
        return NET_EWOULDBLOCK;
    case EBADF:
    case ENOTSOCK:
        return NET_EBADF;
    case EINTR:
        return NET_EINTR;
    case ENOBUFS:
    case ENOMEM:
        return NET_ENOBUFS;
    case EADDRINUSE:
        return NET_EADDRINUSE;
    case ENETDOWN:
        return NET_ENETDOWN;
    default:
        return NET_EOTHER;
    }
}

static int fail_errno(void) {
    last_error = map_errno(errno);
    return -1;
}

int net_startup(uint16_t version_requested, uint16_t *version_offered) {
    // Nothing to start on POSIX; offer exactly what was asked for.
    if (version_offered) *version_offered = version_requested;
    return 0;
}

int net_cleanup(void) { return 0; }

// ------------------------------------------------ the POSIX socket calls ----

static void wait_forget(int fd, bool listening);
static void wait_took(int fd, uint8_t ready_bit);

static net_socket posix_socket_tcp(void) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return fail_errno();
    wait_forget(s, false);
    return s;
}

static int posix_set_reuseaddr(net_socket s, int on) {
    int v = on ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) < 0 ? fail_errno() : 0;
}

// One call, as every accepted connection makes it.
static int posix_set_nonblocking(net_socket s, int on) {
    int v = on ? 1 : 0;
    return ioctl(s, FIONBIO, &v) < 0 ? fail_errno() : 0;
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
    if (listen(s, backlog) < 0) return fail_errno();
    wait_forget(s, true);
    return 0;
}

static net_socket posix_accept(net_socket s) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return fail_errno();
    // A header and its body leave in separate sends; without this, Nagle's
    // algorithm and delayed acknowledgements stall the second one.
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    wait_forget(c, false);
    return c;
}

enum : uint8_t { READY_IN = 1, READY_OUT = 2 };

// A receive or send that comes up short (or would block) has emptied the
// socket or filled its buffer: the wait stops reporting it until the kernel
// says otherwise.
static int posix_recv(net_socket s, void *buf, int len) {
    size_t want = (size_t)(len < 0 ? 0 : len);
    ssize_t n = recv(s, buf, want, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) wait_took(s, READY_IN);
        return fail_errno();
    }
    if (n > 0 && (size_t)n < want) wait_took(s, READY_IN);
    return (int)n;
}

static int send_flags(net_socket s, const void *buf, int len, int flags) {
    size_t want = (size_t)(len < 0 ? 0 : len);
    ssize_t n = send(s, buf, want, MSG_NOSIGNAL | flags);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) wait_took(s, READY_OUT);
        return fail_errno();
    }
    if ((size_t)n < want) wait_took(s, READY_OUT);
    return (int)n;
}

static int posix_send(net_socket s, const void *buf, int len) { return send_flags(s, buf, len, 0); }

static int posix_close(net_socket s) {
    wait_forget(s, false);
    return close(s) < 0 ? fail_errno() : 0;
}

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

static int timeout_ms(const net_timeout *t) {
    return t ? (int)(t->sec * 1000 + (t->usec + 999) / 1000) : -1;
}

static void drain_wake(void) {
    uint64_t v;
    if (read(wake_fd(), &v, sizeof v) < 0) {
        // Another waiter drained it first.
    }
}

// The wait on poll(), for socket numbers beyond the epoll wait's table and
// for a thread that cannot have an epoll instance.  Both sets go into one
// pollfd array, one entry per socket: a socket in both sets (every
// connection sending a body is also in the read set) is polled once for both
// events.  The wake-up event comes last.  The bound is fixed, so everything
// lives on the stack.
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

static int poll_select(net_set *rd, net_set *wr, const net_timeout *t) {
    pollfd fds[2 * NET_SET_SIZE + 1];
    uint8_t rd_at[NET_SET_SIZE], wr_at[NET_SET_SIZE];
    int16_t slot[SLOTS];
    uint32_t nr = rd ? rd->count : 0, nw = wr ? wr->count : 0, nfds = 0;
    if (nr > NET_SET_SIZE || nw > NET_SET_SIZE) {
        last_error = NET_EOTHER;
        return -1;
    }
    memset(slot, 0xff, sizeof slot);
    for (uint32_t i = 0; i < nr; i++) {
        if (rd->sock[i] < 0) {
            last_error = NET_EOTHER;
            return -1;
        }
        rd_at[i] = (uint8_t)poll_entry(fds, &nfds, slot, rd->sock[i], POLLIN);
    }
    for (uint32_t i = 0; i < nw; i++) {
        if (wr->sock[i] < 0) {
            last_error = NET_EOTHER;
            return -1;
        }
        wr_at[i] = (uint8_t)poll_entry(fds, &nfds, slot, wr->sock[i], POLLOUT);
    }
    int ms = timeout_ms(t);
    fds[nfds] = {wake_fd(), POLLIN, 0};
    int n = poll(fds, nfds + 1, ms);
    if (n < 0) return fail_errno();
    if (fds[nfds].revents & POLLIN) {
        drain_wake();
        if (rd) rd->count = 0;
        if (wr) wr->count = 0;
        return 0;
    }
    for (uint32_t i = 0; i < nfds; i++) {
        if (fds[i].revents & POLLNVAL) {
            last_error = NET_EBADF;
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

// The wait on epoll, whose cost follows the ready sockets instead of the
// sockets waited for.  A connection is registered once, edge-triggered for
// both directions, and the wait keeps what the kernel last said of it: a
// socket stays readable until a receive comes up short or would block, and
// writable until a send does, exactly as a level-triggered wait would report
// it; every new arrival or freed buffer space is a new edge.  The end of
// input stays readable for good (a short receive may well have been the last
// bytes before it), an error or hang-up makes a socket ready both ways for
// good.  Listening sockets are level-triggered: an accept does not tell
// whether more connections wait.  Each thread that waits has its own epoll
// instance.
enum { WAIT_FDS = 4096 }; // larger socket numbers are waited for with poll()
enum : uint8_t {
    LEVEL = 4,     // asked anew in every wait
    ENDED_IN = 8,  // the peer has finished sending
    ENDED_ALL = 16, // error or hang-up
    IN_MASK = READY_IN | ENDED_IN | ENDED_ALL,
    OUT_MASK = READY_OUT | ENDED_ALL,
};

// Bumped whenever a socket number is given to a new socket, starts listening
// or is closed, so that a wait registers the number again before using it.
static std::atomic<uint32_t> fd_epoch[WAIT_FDS];
static std::atomic<uint8_t> fd_listening[WAIT_FDS];

struct wait_state {
    int ep = -1;
    uint32_t epoch[WAIT_FDS] = {}; // fd_epoch + 1 at registration, 0: none
    uint8_t ready[WAIT_FDS] = {};  // READY_IN, READY_OUT and the bits above
    ~wait_state() {
        if (ep >= 0) close(ep);
    }
};
static thread_local std::unique_ptr<wait_state> wait_here;
static thread_local bool wait_failed;

static void wait_forget(int fd, bool listening) {
    if (fd < 0 || fd >= WAIT_FDS) return;
    fd_listening[fd].store(listening ? 1 : 0, std::memory_order_relaxed);
    fd_epoch[fd].fetch_add(1, std::memory_order_release);
}

static void wait_took(int fd, uint8_t ready_bit) {
    wait_state *w = wait_here.get();
    if (w && fd >= 0 && fd < WAIT_FDS) w->ready[fd] &= (uint8_t)~ready_bit;
}

// The calling thread's epoll instance with the wake-up event in it, made on
// its first wait; nullptr when epoll cannot be had (poll() serves then).
static wait_state *wait_state_here(void) {
    if (wait_here || wait_failed) return wait_here.get();
    std::unique_ptr<wait_state> w(new (std::nothrow) wait_state);
    if (w) w->ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd();
    if (!w || w->ep < 0 || wake_fd() < 0 || epoll_ctl(w->ep, EPOLL_CTL_ADD, wake_fd(), &ev) != 0) {
        wait_failed = true;
        return nullptr;
    }
    wait_here = std::move(w);
    return wait_here.get();
}

// 0 when `fd` is registered as the socket it is now, -1 when it cannot be.
static int wait_register(wait_state *w, int fd) {
    uint32_t epoch = fd_epoch[fd].load(std::memory_order_acquire) + 1;
    if (w->epoch[fd] == epoch) return 0;
    bool level = fd_listening[fd].load(std::memory_order_relaxed) != 0;
    epoll_event ev = {};
    ev.events = level ? EPOLLIN : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    ev.data.fd = fd;
    // A number still registered under an earlier socket (closed behind the
    // platform's back) is changed over; a ready socket is reported by the
    // next epoll_wait either way.
    if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || epoll_ctl(w->ep, EPOLL_CTL_MOD, fd, &ev) != 0)) {
        last_error = errno == EBADF ? NET_EBADF : NET_EOTHER;
        return -1;
    }
    w->epoch[fd] = epoch;
    w->ready[fd] = level ? LEVEL : 0;
    return 0;
}

// The sockets of `set` with any of `bits`, in their order.
static uint32_t keep_ready(net_set *set, const wait_state *w, uint8_t bits) {
    if (!set) return 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < set->count; i++)
        if (w->ready[set->sock[i]] & bits) set->sock[k++] = set->sock[i];
    set->count = k;
    return k;
}

static int posix_select(net_set *rd, net_set *wr, const net_timeout *t) {
    uint32_t nr = rd ? rd->count : 0, nw = wr ? wr->count : 0;
    if (nr > NET_SET_SIZE || nw > NET_SET_SIZE) {
        last_error = NET_EOTHER;
        return -1;
    }
    for (uint32_t i = 0; i < nr + nw; i++) {
        net_socket s = i < nr ? rd->sock[i] : wr->sock[i - nr];
        if (s < 0) {
            last_error = NET_EOTHER;
            return -1;
        }
        if (s >= WAIT_FDS) return poll_select(rd, wr, t);
    }
    wait_state *w = wait_state_here();
    if (!w) return poll_select(rd, wr, t);
    // Anything already known to be ready makes this a look at what is new,
    // without waiting.  What a listening socket has is asked anew each time.
    bool known = false;
    for (uint32_t i = 0; i < nr + nw; i++) {
        net_socket s = i < nr ? rd->sock[i] : wr->sock[i - nr];
        if (wait_register(w, s) != 0) {
            if (last_error != NET_EBADF) return poll_select(rd, wr, t);
            return -1;
        }
        if (w->ready[s] & LEVEL)
            w->ready[s] = LEVEL;
        else if (w->ready[s] & (i < nr ? IN_MASK : OUT_MASK))
            known = true;
    }
    epoll_event ev[2 * NET_SET_SIZE + 1];
    int n = epoll_wait(w->ep, ev, (int)(sizeof ev / sizeof *ev), known ? 0 : timeout_ms(t));
    if (n < 0) return fail_errno();
    bool woken = false;
    for (int i = 0; i < n; i++) {
        int fd = ev[i].data.fd;
        if (fd == wake_fd()) {
            woken = true;
            continue;
        }
        if (fd < 0 || fd >= WAIT_FDS) continue;
        uint32_t e = ev[i].events;
        uint8_t r = w->ready[fd] & (LEVEL | ENDED_IN | ENDED_ALL);
        if (e & EPOLLIN) r |= READY_IN;
        if (e & EPOLLOUT) r |= READY_OUT;
        if (e & EPOLLRDHUP) r |= ENDED_IN;
        if (e & (EPOLLHUP | EPOLLERR)) r |= ENDED_ALL;
        w->ready[fd] = r;
    }
    if (woken) {
        drain_wake();
        if (rd) rd->count = 0;
        if (wr) wr->count = 0;
        return 0;
    }
    return (int)(keep_ready(rd, w, IN_MASK) + keep_ready(wr, w, OUT_MASK));
}

static int posix_readable_now(net_socket s) {
    if (s < 0) {
        last_error = NET_EBADF;
        return -1;
    }
    pollfd p = {s, POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n < 0) return fail_errno();
    if (p.revents & POLLNVAL) {
        last_error = NET_EBADF;
        return -1;
    }
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

const net_ops net_system_ops = {
    posix_socket_tcp, posix_set_reuseaddr, posix_set_nonblocking, posix_bind_any,
    posix_local_port, posix_listen,        posix_accept,          posix_recv,
    posix_send,       posix_close,         posix_select,          posix_readable_now,
};
net_ops net_sys = net_system_ops;

net_socket net_socket_tcp(void) { return net_sys.socket_tcp(); }
int net_set_reuseaddr(net_socket s, int on) { return net_sys.set_reuseaddr(s, on); }
int net_set_nonblocking(net_socket s, int on) { return net_sys.set_nonblocking(s, on); }
int net_bind_any(net_socket s, uint16_t port) { return net_sys.bind_any(s, port); }
int net_local_port(net_socket s) { return net_sys.local_port(s); }
int net_listen(net_socket s, int backlog) { return net_sys.listen(s, backlog); }
net_socket net_accept(net_socket s) { return net_sys.accept(s); }
int net_recv(net_socket s, void *buf, int len) { return net_sys.recv(s, buf, len); }
int net_send(net_socket s, const void *buf, int len) { return net_sys.send(s, buf, len); }
int net_send_more(net_socket s, const void *buf, int len) {
    if (net_sys.send != posix_send) return net_sys.send(s, buf, len);
    return send_flags(s, buf, len, MSG_MORE);
}
int net_close(net_socket s) { return net_sys.close(s); }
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
