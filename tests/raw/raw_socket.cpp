// Tests only: the raw TCP client of raw_socket.h on POSIX and on Winsock.
#include "tests/raw/raw_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef int socklen_t;
static void close_fd(int fd) { closesocket((SOCKET)fd); }
static const int SEND_FLAGS = 0;
static const int SHUT_SEND = SD_SEND;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
static void close_fd(int fd) { close(fd); }
#ifdef MSG_NOSIGNAL
// A send to a peer that has gone returns -1 instead of raising SIGPIPE, which by default would end
// the whole test process.
static const int SEND_FLAGS = MSG_NOSIGNAL;
#else
static const int SEND_FLAGS = 0;
#endif
static const int SHUT_SEND = SHUT_WR;
#endif

namespace rs {

bool startup() {
#ifdef _WIN32
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
#else
    return true;
#endif
}

// The loopback address of `family` with `port`; its length.
static socklen_t loopback(int family, int port, sockaddr_storage *ss) {
    // Clears the fields that are not set below as well, among them the IPv6 flow label and scope
    // id.
    memset(ss, 0, sizeof *ss);
    if (family == 6) {
        sockaddr_in6 *a = (sockaddr_in6 *)ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((unsigned short)port);
        a->sin6_addr = in6addr_loopback;
        // The length is that of the family's own structure, not of sockaddr_storage, since connect
        // and bind take it as the size of the address.
        return sizeof *a;
    }
    sockaddr_in *a = (sockaddr_in *)ss;
    a->sin_family = AF_INET;
    a->sin_port = htons((unsigned short)port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
}

int connect_loopback(int port, int family) {
    // Winsock counts its startups, so calling this again for a further connection does no harm.
    startup();
    int fd = (int)socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss;
    socklen_t len = loopback(family, port, &ss);
    if (connect(fd, (sockaddr *)&ss, len) != 0) {
        close_fd(fd);
        return -1;
    }
    int one = 1;
    // Without this, a small send could wait until earlier data is acknowledged, and several short
    // sends could arrive joined.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    return fd;
}

long send_some(int fd, const void *buf, size_t len) { return (long)send(fd, (const char *)buf, (int)len, SEND_FLAGS); }

long recv_some(int fd, void *buf, size_t len) {
    long n = (long)recv(fd, (char *)buf, (int)len, 0);
#ifdef _WIN32
    // A reset is reported like an orderly end, so a caller cannot tell the two apart; other errors
    // stay -1.
    if (n < 0 && WSAGetLastError() == WSAECONNRESET) return 0;
#else
    if (n < 0 && errno == ECONNRESET) return 0;
#endif
    return n;
}

// The port of a socket address of either family.
static int port_of(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET6) return ntohs(((const sockaddr_in6 *)&ss)->sin6_port);
    return ntohs(((const sockaddr_in *)&ss)->sin_port);
}

int peer_port(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    return getpeername(fd, (sockaddr *)&ss, &len) == 0 ? port_of(ss) : -1;
}

int local_port(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    return getsockname(fd, (sockaddr *)&ss, &len) == 0 ? port_of(ss) : -1;
}

int wait_readable(int fd, int timeout_ms) {
#ifdef _WIN32
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET((SOCKET)fd, &rd);
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval t = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(0, &rd, nullptr, nullptr, &t);
#else
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
#endif
    // Readable includes the end of input and a pending error, so a 1 may be followed by a
    // recv_some that returns 0 or -1.
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

void close_socket(int fd) {
    // Accepts the -1 of a failed connect_loopback.
    if (fd >= 0) close_fd(fd);
}

void shutdown_send(int fd) { shutdown(fd, SHUT_SEND); }

void reset_socket(int fd) {
    if (fd < 0) return;
    linger l;
    // Lingering for 0 seconds makes the close drop unsent data and send a reset instead of the
    // normal end; it has to be set before close_fd.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, (const char *)&l, sizeof l);
    close_fd(fd);
}

void set_buffers(int fd, int sndbuf, int rcvbuf) {
    if (sndbuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, (const char *)&sndbuf, sizeof sndbuf);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, (const char *)&rcvbuf, sizeof rcvbuf);
}

int closed_socket_number() {
#ifdef _WIN32
    return 0x7ffffff0; // Winsock handles are multiples of 4 far below this
#else
    return 1 << 20; // above every descriptor limit in use
#endif
}

bool has_ipv6_loopback() {
    startup();
    int fd = (int)socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_storage ss;
    socklen_t len = loopback(6, 0, &ss);
    // Port 0 lets the system choose a free port, so a port in use cannot be mistaken for a missing
    // IPv6 loopback.
    bool ok = bind(fd, (sockaddr *)&ss, len) == 0;
    close_fd(fd);
    return ok;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace rs
