// Windows sockets of the platform contract over Winsock 2: the library's
// start and clean-up, socket calls on IPv4 and IPv6, WSAGetLastError mapped
// to the contract's codes, and the readiness wait on select() over the two
// sets; the addresses and the calls through the table are shared with the
// POSIX layer (net_common.cpp).  A net_socket holds the SOCKET handle,
// whose values fit 31 bits.
#include "platform/net_internal.h"

#include <atomic>
#include <cstring>
#include <mutex>

static_assert(FD_SETSIZE == NET_SET_SIZE + 1, "a set and the wake-up socket fit an fd_set");

// ------------------------------------------------------------- errors ----

static int map_wsa(int e) {
    switch (e) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY: return NET_EWOULDBLOCK;
    case WSAENOTSOCK:
    case WSAEBADF: return NET_EBADF;
    case WSAEINTR: return NET_EINTR;
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY: return NET_ENOBUFS;
    case WSAEADDRINUSE: return NET_EADDRINUSE;
    case WSAENETDOWN: return NET_ENETDOWN;
    case WSAEADDRNOTAVAIL: return NET_EADDRNOTAVAIL;
    case WSAEACCES: return NET_EACCES;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
    case WSAEPROTONOSUPPORT: return NET_EAFNOSUPPORT;
    default: return NET_EOTHER;
    }
}

static int fail_wsa(void) {
    net_set_last_error(map_wsa(WSAGetLastError()));
    return -1;
}

static SOCKET sock_of(net_socket s) { return s < 0 ? INVALID_SOCKET : (SOCKET)(uintptr_t)(unsigned)s; }

// ------------------------------------------------------ wake-up socket ----

// A UDP socket on 127.0.0.1 connected to itself: net_select_wake sends it a
// datagram, every wait has it in its read set.  Made on first use once the
// library has started, closed by net_cleanup.
static std::mutex wake_lock;
static std::atomic<SOCKET> wake_sock{INVALID_SOCKET};

static SOCKET wake_socket(void) {
    SOCKET w = wake_sock.load(std::memory_order_acquire);
    if (w != INVALID_SOCKET) return w;
    std::lock_guard<std::mutex> hold(wake_lock);
    w = wake_sock.load(std::memory_order_relaxed);
    if (w != INVALID_SOCKET) return w;
    w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (w == INVALID_SOCKET) return w; // not started yet: asked again next time
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long on = 1;
    if (bind(w, (sockaddr *)&a, sizeof a) != 0 || getsockname(w, (sockaddr *)&a, &len) != 0 ||
        connect(w, (sockaddr *)&a, sizeof a) != 0 || ioctlsocket(w, FIONBIO, &on) != 0) {
        closesocket(w);
        return INVALID_SOCKET;
    }
    wake_sock.store(w, std::memory_order_release);
    return w;
}

void net_select_wake(void) {
    SOCKET w = wake_socket();
    if (w != INVALID_SOCKET) send(w, "w", 1, 0); // a full buffer: a wake-up is pending anyway
}

static void wake_drain(SOCKET w) {
    char buf[64];
    while (recv(w, buf, sizeof buf, 0) > 0) {
    }
}

// ------------------------------------------------------------ library ----

int net_startup(uint16_t version_requested, uint16_t *version_offered) {
    WSADATA data;
    int r = WSAStartup(version_requested, &data);
    if (r != 0) return r;
    if (version_offered) *version_offered = data.wVersion;
    return 0;
}

int net_cleanup(void) {
    {
        std::lock_guard<std::mutex> hold(wake_lock);
        SOCKET w = wake_sock.exchange(INVALID_SOCKET);
        if (w != INVALID_SOCKET) closesocket(w);
    }
    return WSACleanup() == 0 ? 0 : -1;
}

// ---------------------------------------------------------- addresses ----

// The family a socket was made with; an unbound socket has no local name
// to ask.
static int socket_family(SOCKET s) {
    WSAPROTOCOL_INFOW info;
    int len = sizeof info;
    if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, (char *)&info, &len) != 0) return -1;
    return info.iAddressFamily == AF_INET6 ? NET_INET6 : info.iAddressFamily == AF_INET ? NET_INET : -1;
}

// ------------------------------------------------------ socket calls ----

static net_socket win_socket_tcp(int family) {
    int af = family == NET_INET ? AF_INET : family == NET_INET6 ? AF_INET6 : -1;
    if (af < 0) {
        net_set_last_error(NET_EAFNOSUPPORT);
        return -1;
    }
    SOCKET s = socket(af, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail_wsa();
    // Not inherited by programs that the host starts.
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    return (net_socket)s;
}

// Winsock's SO_REUSEADDR lets a second socket take a port that a listening
// socket holds; the reuse that POSIX means by it (a port whose last
// connections still linger) is Winsock's default.  So the server asks for
// the port to itself instead.
static int win_set_reuseaddr(net_socket s, int on) {
    BOOL v = on ? TRUE : FALSE;
    if (setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&v, sizeof v) == 0) return 0;
    return fail_wsa();
}

int net_set_v6only(net_socket s, int on) {
    DWORD v = on ? 1 : 0;
    return setsockopt(sock_of(s), IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&v, sizeof v) != 0 ? fail_wsa() : 0;
}

static int win_set_nonblocking(net_socket s, int on) {
    u_long v = on ? 1 : 0;
    return ioctlsocket(sock_of(s), FIONBIO, &v) != 0 ? fail_wsa() : 0;
}

static int win_bind(net_socket s, const net_addr *addr, uint16_t port) {
    int family = addr ? addr->family : socket_family(sock_of(s));
    if (family < 0) return fail_wsa();
    sockaddr_storage ss;
    int len = plat_to_sockaddr(family, addr, port, &ss);
    if (len == 0) {
        net_set_last_error(NET_EAFNOSUPPORT);
        return -1;
    }
    if (bind(sock_of(s), (sockaddr *)&ss, len) == 0) return 0;
    // Windows has no privileged ports: a bind refused for access is one to
    // a port that another socket holds for itself.
    if (WSAGetLastError() == WSAEACCES) {
        net_set_last_error(NET_EADDRINUSE);
        return -1;
    }
    return fail_wsa();
}

static int win_local_port(net_socket s) {
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getsockname(sock_of(s), (sockaddr *)&ss, &len) != 0) return fail_wsa();
    return plat_sockaddr_port(&ss);
}

// Winsock does not tell what the peer has acknowledged.
int net_unacked(net_socket) { return -1; }

static int win_listen(net_socket s, int backlog) { return listen(sock_of(s), backlog) != 0 ? fail_wsa() : 0; }

static net_socket win_accept(net_socket s) {
    SOCKET c = accept(sock_of(s), nullptr, nullptr);
    if (c == INVALID_SOCKET) return fail_wsa();
    SetHandleInformation((HANDLE)c, HANDLE_FLAG_INHERIT, 0);
    // A header and its body leave in separate sends; without this, Nagle's
    // algorithm and delayed acknowledgements stall the second one.
    BOOL one = TRUE;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    return (net_socket)c;
}

static int win_recv(net_socket s, void *buf, int len) {
    int n = recv(sock_of(s), (char *)buf, len < 0 ? 0 : len, 0);
    return n == SOCKET_ERROR ? fail_wsa() : n;
}

static int win_send(net_socket s, const void *buf, int len) {
    int n = send(sock_of(s), (const char *)buf, len < 0 ? 0 : len, 0);
    return n == SOCKET_ERROR ? fail_wsa() : n;
}

// One WSASend over the pieces; Winsock has no flag to hold a segment back,
// so `more` changes nothing (TCP_NODELAY sends at once).
static int win_sendv(net_socket s, const net_iov *iov, int count, int more) {
    (void)more;
    if (count < 0 || count > NET_IOV_MAX) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    WSABUF v[NET_IOV_MAX];
    for (int i = 0; i < count; i++) {
        v[i].buf = (CHAR *)const_cast<void *>(iov[i].base);
        v[i].len = iov[i].len;
    }
    DWORD sent = 0;
    if (WSASend(sock_of(s), v, (DWORD)count, &sent, 0, nullptr, nullptr) != 0) return fail_wsa();
    return (int)sent;
}

static int win_close(net_socket s) { return closesocket(sock_of(s)) != 0 ? fail_wsa() : 0; }

int net_connect(net_socket s, const net_addr *addr, uint16_t port) {
    if (!addr) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    sockaddr_storage ss;
    int len = plat_to_sockaddr(addr->family, addr, port, &ss);
    return connect(sock_of(s), (sockaddr *)&ss, len) != 0 ? fail_wsa() : 0;
}

int net_peer_name(net_socket s, char *buf, size_t size) {
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getpeername(sock_of(s), (sockaddr *)&ss, &len) != 0) return fail_wsa();
    net_addr a;
    if (plat_from_sockaddr(&ss, &a) != 0) return -1;
    return net_addr_format(&a, buf, size);
}

int net_peer_port(net_socket s) {
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getpeername(sock_of(s), (sockaddr *)&ss, &len) != 0) return fail_wsa();
    if (ss.ss_family == AF_INET) return ntohs(((const sockaddr_in *)&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(((const sockaddr_in6 *)&ss)->sin6_port);
    return -1;
}

// ------------------------------------------------------ readiness wait ----

// Fills `fds` from `set`; false for a negative socket.
static bool fill(fd_set *fds, const net_set *set) {
    FD_ZERO(fds);
    if (!set) return true;
    for (uint32_t i = 0; i < set->count; i++) {
        if (set->sock[i] < 0) return false;
        FD_SET(sock_of(set->sock[i]), fds);
    }
    return true;
}

// Keeps the sockets of `set` that select() reported, in their order.
static uint32_t keep(net_set *set, fd_set *fds) {
    if (!set) return 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < set->count; i++)
        if (FD_ISSET(sock_of(set->sock[i]), fds)) set->sock[k++] = set->sock[i];
    set->count = k;
    return k;
}

static int win_select(net_set *rd, net_set *wr, const net_timeout *t) {
    if ((rd && rd->count > NET_SET_SIZE) || (wr && wr->count > NET_SET_SIZE)) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    fd_set rfds, wfds;
    if (!fill(&rfds, rd) || !fill(&wfds, wr)) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    SOCKET w = wake_socket();
    if (w != INVALID_SOCKET) FD_SET(w, &rfds);
    timeval tv;
    if (t) {
        tv.tv_sec = t->sec;
        tv.tv_usec = t->usec;
    }
    int n;
    if (rfds.fd_count == 0 && wfds.fd_count == 0) {
        // select() refuses empty sets: the time-out alone passes.
        Sleep(t ? (DWORD)(t->sec * 1000 + (t->usec + 999) / 1000) : INFINITE);
        n = 0;
    } else {
        n = select(0, &rfds, wfds.fd_count ? &wfds : nullptr, nullptr, t ? &tv : nullptr);
    }
    if (n == SOCKET_ERROR) return fail_wsa();
    // A wake-up ends the wait; what is ready besides is reported with it.
    if (w != INVALID_SOCKET && FD_ISSET(w, &rfds)) {
        wake_drain(w);
        FD_CLR(w, &rfds);
        n--;
    }
    if (n == 0) {
        if (rd) rd->count = 0;
        if (wr) wr->count = 0;
        return 0;
    }
    return (int)(keep(rd, &rfds) + keep(wr, &wfds));
}

static int win_readable_now(net_socket s) {
    if (s < 0) {
        net_set_last_error(NET_EBADF);
        return -1;
    }
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(sock_of(s), &rfds);
    timeval tv = {0, 0};
    int n = select(0, &rfds, nullptr, nullptr, &tv);
    if (n == SOCKET_ERROR) return fail_wsa();
    return n > 0 ? 1 : 0;
}

const char *net_wait_name(void) { return "select"; }

// ------------------------------------------------------ the call table ----

constexpr net_ops win_ops = {
    .socket_tcp = win_socket_tcp,
    .set_reuseaddr = win_set_reuseaddr,
    .set_nonblocking = win_set_nonblocking,
    .bind = win_bind,
    .local_port = win_local_port,
    .listen = win_listen,
    .accept = win_accept,
    .recv = win_recv,
    .send = win_send,
    .close = win_close,
    .select = win_select,
    .readable_now = win_readable_now,
    .sendv = win_sendv,
    .pipe_take = plat_pipe_take,
    .pipe_fill = plat_pipe_fill,
    .pipe_send = plat_pipe_send,
};
const net_ops net_system_ops = win_ops;
net_ops net_sys = net_system_ops;
