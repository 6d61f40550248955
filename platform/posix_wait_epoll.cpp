// The readiness wait on epoll, the back end of Linux builds: its cost
// follows the ready sockets instead of the sockets waited for.  Socket
// numbers beyond its table, and a thread that cannot have an epoll
// instance, are served by the poll wait.
#include "platform/posix_internal.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <sys/epoll.h>
#include <unistd.h>

const char plat_wait_name[] = "epoll";

// A connection is registered once, edge-triggered for both directions, and
// the wait keeps what the kernel last said of it: a socket stays readable until a receive comes up short or would block, and
// writable until a send does, exactly as a level-triggered wait would report
// it; every new arrival or freed buffer space is a new edge.  The end of
// input stays readable for good (a short receive may well have been the last
// bytes before it), an error or hang-up makes a socket ready both ways for
// good.  Listening sockets are level-triggered: an accept does not tell
// whether more connections wait; one that a wait does not ask for is
// switched off in the instance until a wait asks again, so that connections
// left waiting in its queue do not end every wait at once.  Each thread that
// waits has its own epoll instance.
enum { WAIT_FDS = 4096 };    // larger socket numbers are waited for with poll()
enum { WAIT_LISTENERS = 8 }; // listening sockets one thread waits for
enum : uint8_t {
    LEVEL = 4,      // asked anew in every wait
    ENDED_IN = 8,   // the peer has finished sending
    ENDED_ALL = 16, // error or hang-up
    IN_MASK = PLAT_READY_IN | ENDED_IN | ENDED_ALL,
    OUT_MASK = PLAT_READY_OUT | ENDED_ALL,
};

// Bumped whenever a socket number is given to a new socket, starts listening
// or is closed, so that a wait registers the number again before using it.
static std::atomic<uint32_t> fd_epoch[WAIT_FDS];
static std::atomic<uint8_t> fd_listening[WAIT_FDS];

// In an unnamed namespace, so that the smart pointer's code made for it is
// this file's own and no symbol of it leaves the library.
namespace {
struct wait_state {
    int ep = -1;
    uint32_t epoch[WAIT_FDS] = {}; // fd_epoch + 1 at registration, 0: none
    uint8_t ready[WAIT_FDS] = {};  // PLAT_READY_IN, PLAT_READY_OUT and the bits above
    // The listening sockets registered, and whether each is switched on
    // and was asked for in the current wait.
    struct listener {
        int fd;
        bool on, asked;
    } listeners[WAIT_LISTENERS] = {};
    uint32_t listener_count = 0;
    ~wait_state() {
        if (ep >= 0) close(ep);
    }
};
} // namespace
static thread_local std::unique_ptr<wait_state> wait_here;
static thread_local bool wait_failed;

void plat_wait_forget(int fd, bool listening) {
    if (fd < 0 || fd >= WAIT_FDS) return;
    fd_listening[fd].store(listening ? 1 : 0, std::memory_order_relaxed);
    fd_epoch[fd].fetch_add(1, std::memory_order_release);
}

void plat_wait_took(int fd, uint8_t ready_bit) {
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
    ev.data.fd = plat_wake_fd();
    if (!w || w->ep < 0 || plat_wake_fd() < 0 || epoll_ctl(w->ep, EPOLL_CTL_ADD, plat_wake_fd(), &ev) != 0) {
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
        net_set_last_error(errno == EBADF ? NET_EBADF : NET_EOTHER);
        return -1;
    }
    w->epoch[fd] = epoch;
    w->ready[fd] = level ? LEVEL : 0;
    if (level) {
        uint32_t i = 0;
        while (i < w->listener_count && w->listeners[i].fd != fd) i++;
        if (i == w->listener_count && i < WAIT_LISTENERS) w->listener_count++;
        if (i < WAIT_LISTENERS) w->listeners[i] = {fd, true, false};
    }
    return 0;
}

// Switches each registered listening socket on when this wait asks for it
// and off when it does not, and forgets those that were closed.
static void listeners_arm(wait_state *w) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < w->listener_count; i++) {
        wait_state::listener l = w->listeners[i];
        if (w->epoch[l.fd] != fd_epoch[l.fd].load(std::memory_order_acquire) + 1) continue;
        if (l.asked != l.on) {
            epoll_event ev = {};
            ev.events = l.asked ? (uint32_t)EPOLLIN : 0u;
            ev.data.fd = l.fd;
            if (epoll_ctl(w->ep, EPOLL_CTL_MOD, l.fd, &ev) == 0) l.on = l.asked;
        }
        l.asked = false;
        w->listeners[k++] = l;
    }
    w->listener_count = k;
}

static void listener_asked(wait_state *w, int fd) {
    for (uint32_t i = 0; i < w->listener_count; i++)
        if (w->listeners[i].fd == fd) w->listeners[i].asked = true;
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

int plat_wait_select(net_set *rd, net_set *wr, const net_timeout *t) {
    uint32_t nr = rd ? rd->count : 0, nw = wr ? wr->count : 0;
    if (nr > NET_SET_SIZE || nw > NET_SET_SIZE) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    for (uint32_t i = 0; i < nr + nw; i++) {
        net_socket s = i < nr ? rd->sock[i] : wr->sock[i - nr];
        if (s < 0) {
            net_set_last_error(NET_EOTHER);
            return -1;
        }
        if (s >= WAIT_FDS) return plat_wait_poll(rd, wr, t);
    }
    wait_state *w = wait_state_here();
    if (!w) return plat_wait_poll(rd, wr, t);
    // Anything already known to be ready makes this a look at what is new,
    // without waiting.  What a listening socket has is asked anew each time.
    bool known = false;
    for (uint32_t i = 0; i < nr + nw; i++) {
        net_socket s = i < nr ? rd->sock[i] : wr->sock[i - nr];
        if (wait_register(w, s) != 0) {
            if (net_last_error() != NET_EBADF) return plat_wait_poll(rd, wr, t);
            return -1;
        }
        if (w->ready[s] & LEVEL) {
            w->ready[s] = LEVEL;
            listener_asked(w, s);
        } else if (w->ready[s] & (i < nr ? IN_MASK : OUT_MASK))
            known = true;
    }
    listeners_arm(w);
    epoll_event ev[2 * NET_SET_SIZE + 1];
    int n = epoll_wait(w->ep, ev, (int)(sizeof ev / sizeof *ev), known ? 0 : plat_timeout_ms(t));
    if (n < 0) return plat_fail_errno();
    bool woken = false;
    for (int i = 0; i < n; i++) {
        int fd = ev[i].data.fd;
        if (fd == plat_wake_fd()) {
            woken = true;
            continue;
        }
        if (fd < 0 || fd >= WAIT_FDS) continue;
        uint32_t e = ev[i].events;
        uint8_t r = w->ready[fd] & (LEVEL | ENDED_IN | ENDED_ALL);
        if (e & EPOLLIN) r |= PLAT_READY_IN;
        if (e & EPOLLOUT) r |= PLAT_READY_OUT;
        if (e & EPOLLRDHUP) r |= ENDED_IN;
        if (e & (EPOLLHUP | EPOLLERR)) r |= ENDED_ALL;
        w->ready[fd] = r;
    }
    if (woken) plat_wake_drain(); // what is ready besides is reported with it
    return (int)(keep_ready(rd, w, IN_MASK) + keep_ready(wr, w, OUT_MASK));
}
