// POSIX sockets of the platform contract: socket calls over BSD sockets on
// IPv4 and IPv6, errno mapped to the contract's codes, the wake-up event
// and the call table; the addresses and the calls through the table are
// shared with the Winsock layer (net_common.cpp).  The readiness wait is a
// back end of its own (posix_wait_*.cpp); Linux-only calls are used where
// the build found them, with a portable fallback chosen at build time
// otherwise.
#include "platform/net_internal.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if PLAT_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif
#if PLAT_HAVE_SIOCOUTQ
#include <linux/sockios.h>
#endif

// ------------------------------------------------------------- errors ----

static int map_errno(int e) {
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS: return NET_EWOULDBLOCK;
    case EBADF:
    case ENOTSOCK: return NET_EBADF;
    case EINTR: return NET_EINTR;
    case ENOBUFS:
    case ENOMEM: return NET_ENOBUFS;
    case EADDRINUSE: return NET_EADDRINUSE;
    case ENETDOWN: return NET_ENETDOWN;
    case EADDRNOTAVAIL: return NET_EADDRNOTAVAIL;
    case EACCES:
    case EPERM: return NET_EACCES;
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case EPROTONOSUPPORT: return NET_EAFNOSUPPORT;
    default: return NET_EOTHER;
    }
}

int plat_fail_errno(void) {
    net_set_last_error(map_errno(errno));
    return -1;
}

int net_startup(uint16_t version_requested, uint16_t *version_offered) {
    // Nothing to start on POSIX; offer exactly what was asked for.
    if (version_offered) *version_offered = version_requested;
    return 0;
}

int net_cleanup(void) { return 0; }

// ---------------------------------------------------------- addresses ----

static int socket_family(net_socket s) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(s, (sockaddr *)&ss, &len) < 0) return -1;
    return ss.ss_family == AF_INET6 ? NET_INET6 : ss.ss_family == AF_INET ? NET_INET : -1;
}

// ------------------------------------------------ the POSIX socket calls ----

// A new descriptor is not inherited by programs that the host starts.
static void no_inherit(int fd) {
#if !PLAT_HAVE_SOCK_CLOEXEC
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
#else
    (void)fd;
#endif
}

// A send to a peer that has gone must fail instead of raising SIGPIPE, and
// the program's own handling of the signal stays as it set it.  Where sends
// cannot say so themselves, the socket says it once; failing that, each
// send holds the signal back for its length.
#if PLAT_HAVE_MSG_NOSIGNAL
enum { SEND_FLAGS = MSG_NOSIGNAL };
#else
enum { SEND_FLAGS = 0 };
#endif
#if PLAT_HAVE_MSG_NOSIGNAL || !defined(SO_NOSIGPIPE)
static void no_sigpipe(int) {}
#else
static void no_sigpipe(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}
#endif
#if PLAT_HAVE_MSG_NOSIGNAL || defined(SO_NOSIGPIPE)
enum { SENDS_HOLD_SIGPIPE = 0 };
#else
enum { SENDS_HOLD_SIGPIPE = 1 };
#endif

// A send of `want` bytes (`call`), with SIGPIPE held back where the host
// needs it.
template <class F> static ssize_t send_quietly(F call, size_t want) {
    if (!SENDS_HOLD_SIGPIPE) return call();
    plat_sigpipe_held held;
    plat_sigpipe_hold(&held);
    ssize_t n = call();
    int e = errno;
    plat_sigpipe_release(&held, n < 0 || (size_t)n < want);
    errno = e;
    return n;
}

static net_socket posix_socket_tcp(int family) {
    int af = family == NET_INET ? AF_INET : family == NET_INET6 ? AF_INET6 : -1;
    if (af < 0) {
        net_set_last_error(NET_EAFNOSUPPORT);
        return -1;
    }
#if PLAT_HAVE_SOCK_CLOEXEC
    int s = socket(af, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#else
    int s = socket(af, SOCK_STREAM, IPPROTO_TCP);
#endif
    if (s < 0) return plat_fail_errno();
    no_inherit(s);
    no_sigpipe(s);
    plat_wait_forget(s, false);
    return s;
}

static int posix_set_reuseaddr(net_socket s, int on) {
    int v = on ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) < 0 ? plat_fail_errno() : 0;
}

int net_set_v6only(net_socket s, int on) {
    int v = on ? 1 : 0;
    return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v) < 0 ? plat_fail_errno() : 0;
}

// One call, as every accepted connection makes it.
static int posix_set_nonblocking(net_socket s, int on) {
    int v = on ? 1 : 0;
    return ioctl(s, FIONBIO, &v) < 0 ? plat_fail_errno() : 0;
}

static int posix_bind(net_socket s, const net_addr *addr, uint16_t port) {
    int family = addr ? addr->family : socket_family(s);
    if (family < 0) return plat_fail_errno();
    sockaddr_storage ss;
    socklen_t len = plat_to_sockaddr(family, addr, port, &ss);
    if (len == 0) {
        net_set_last_error(NET_EAFNOSUPPORT);
        return -1;
    }
    return bind(s, (sockaddr *)&ss, len) < 0 ? plat_fail_errno() : 0;
}

static int posix_local_port(net_socket s) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(s, (sockaddr *)&ss, &len) < 0) return plat_fail_errno();
    return plat_sockaddr_port(&ss);
}

static int posix_listen(net_socket s, int backlog) {
    if (listen(s, backlog) < 0) return plat_fail_errno();
    plat_wait_forget(s, true);
    return 0;
}

int net_unacked(net_socket s) {
    int n = -1;
#if PLAT_HAVE_SIOCOUTQ
    if (ioctl(s, SIOCOUTQ, &n) < 0) n = -1;
#elif defined(SO_NWRITE)
    socklen_t len = sizeof n;
    if (getsockopt(s, SOL_SOCKET, SO_NWRITE, &n, &len) < 0) n = -1;
#elif defined(FIONWRITE)
    if (ioctl(s, FIONWRITE, &n) < 0) n = -1;
#else
    (void)s;
#endif
    return n;
}

static net_socket posix_accept(net_socket s) {
#if PLAT_HAVE_ACCEPT4
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int c = accept(s, nullptr, nullptr);
#endif
    if (c < 0) return plat_fail_errno();
#if !PLAT_HAVE_ACCEPT4
    no_inherit(c);
#endif
    no_sigpipe(c);
    // A header and its body leave in separate sends; without this, Nagle's
    // algorithm and delayed acknowledgements stall the second one.
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    plat_wait_forget(c, false);
    return c;
}

// A receive or send that comes up short (or would block) has emptied the
// socket or filled its buffer: the wait stops reporting it until the kernel
// says otherwise.  Every transfer returns through this.
int plat_transfer_result(int fd, uint8_t ready_bit, ssize_t n, size_t want) {
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) plat_wait_took(fd, ready_bit);
        return plat_fail_errno();
    }
    if ((size_t)n < want && (n > 0 || ready_bit == PLAT_READY_OUT)) plat_wait_took(fd, ready_bit);
    return (int)n;
}

static int posix_recv(net_socket s, void *buf, int len) {
    size_t want = (size_t)(len < 0 ? 0 : len);
    return plat_transfer_result(s, PLAT_READY_IN, recv(s, buf, want, 0), want);
}

static int send_flags(net_socket s, const void *buf, int len, int flags) {
    size_t want = (size_t)(len < 0 ? 0 : len);
    ssize_t n = send_quietly([&] { return send(s, buf, want, SEND_FLAGS | flags); }, want);
    return plat_transfer_result(s, PLAT_READY_OUT, n, want);
}

static int posix_send(net_socket s, const void *buf, int len) { return send_flags(s, buf, len, 0); }

static int posix_sendv(net_socket s, const net_iov *iov, int count, int more) {
    if (count < 0 || count > NET_IOV_MAX) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    iovec v[NET_IOV_MAX];
    size_t want = 0;
    for (int i = 0; i < count; i++) {
        v[i].iov_base = const_cast<void *>(iov[i].base);
        v[i].iov_len = iov[i].len;
        want += iov[i].len;
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = count;
    int flags = SEND_FLAGS;
#if PLAT_HAVE_MSG_MORE
    if (more) flags |= MSG_MORE;
#else
    (void)more; // TCP_NODELAY: it leaves at once
#endif
    ssize_t n = send_quietly([&] { return sendmsg(s, &m, flags); }, want);
    return plat_transfer_result(s, PLAT_READY_OUT, n, want);
}

static int posix_close(net_socket s) {
    plat_wait_forget(s, false);
    return close(s) < 0 ? plat_fail_errno() : 0;
}

int net_connect(net_socket s, const net_addr *addr, uint16_t port) {
    if (!addr) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    sockaddr_storage ss;
    socklen_t len = plat_to_sockaddr(addr->family, addr, port, &ss);
    int r;
    do {
        r = connect(s, (sockaddr *)&ss, len);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? plat_fail_errno() : 0;
}

int net_peer_name(net_socket s, char *buf, size_t size) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(s, (sockaddr *)&ss, &len) < 0) return plat_fail_errno();
    net_addr a;
    if (plat_from_sockaddr(&ss, &a) != 0) return -1;
    return net_addr_format(&a, buf, size);
}

int net_peer_port(net_socket s) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(s, (sockaddr *)&ss, &len) < 0) return plat_fail_errno();
    if (ss.ss_family == AF_INET) return ntohs(((const sockaddr_in *)&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(((const sockaddr_in6 *)&ss)->sin6_port);
    return -1;
}

// ------------------------------------------------------ wake-up event ----

// An eventfd where there is one, else a pipe whose both ends never block:
// a full pipe means a wake-up is pending anyway.
static int wake_fds[2] = {-1, -1}; // read end, write end

static bool wake_open(void) {
#if PLAT_HAVE_EVENTFD
    wake_fds[0] = wake_fds[1] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_fds[0] >= 0;
#else
    if (pipe(wake_fds) != 0) return false;
    for (int fd : wake_fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    return true;
#endif
}

int plat_wake_fd(void) {
    static bool opened = wake_open();
    return opened ? wake_fds[0] : -1;
}

void net_select_wake(void) {
    if (plat_wake_fd() < 0) return;
    uint64_t one = 1; // an eventfd takes 8 bytes; a pipe any
    if (write(wake_fds[1], &one, sizeof one) < 0) {
        // The counter or the pipe is full: a wake-up is pending anyway.
    }
}

void plat_wake_drain(void) {
    uint64_t v[8];
    while (read(plat_wake_fd(), v, sizeof v) > 0) {
        // A pipe may hold several wake-ups; an eventfd is emptied at once.
#if PLAT_HAVE_EVENTFD
        break;
#endif
    }
}

int plat_timeout_ms(const net_timeout *t) { return t ? (int)(t->sec * 1000 + (t->usec + 999) / 1000) : -1; }

static int posix_readable_now(net_socket s) {
    if (s < 0) {
        net_set_last_error(NET_EBADF);
        return -1;
    }
    pollfd p = {s, POLLIN, 0};
    int n = poll(&p, 1, 0);
    if (n < 0) return plat_fail_errno();
    if (p.revents & POLLNVAL) {
        net_set_last_error(NET_EBADF);
        return -1;
    }
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

const char *net_wait_name(void) { return plat_wait_name; }

// ------------------------------------------------------ the call table ----

constexpr net_ops posix_ops = {
    .socket_tcp = posix_socket_tcp,
    .set_reuseaddr = posix_set_reuseaddr,
    .set_nonblocking = posix_set_nonblocking,
    .bind = posix_bind,
    .local_port = posix_local_port,
    .listen = posix_listen,
    .accept = posix_accept,
    .recv = posix_recv,
    .send = posix_send,
    .close = posix_close,
    .select = plat_wait_select,
    .readable_now = posix_readable_now,
    .sendv = posix_sendv,
    .pipe_take = plat_pipe_take,
    .pipe_fill = plat_pipe_fill,
    .pipe_send = plat_pipe_send,
};
const net_ops net_system_ops = posix_ops;
net_ops net_sys = net_system_ops;
