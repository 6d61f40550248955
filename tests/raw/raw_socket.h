// Tests only: a raw TCP client on the host's own socket calls, beside the
// platform layer rather than through it, so that tests can act behind the
// platform's back (receive what it has not seen, shut a direction, shrink
// buffers).  The same calls on POSIX and on Winsock.
#pragma once

#include <cstddef>

namespace rs {

// Starts the host's socket library where it has one; true on success.
bool startup();
// A blocking connection to the loopback address of `family` (4: 127.0.0.1,
// 6: ::1) at `port`, with TCP_NODELAY; -1 on failure.
int connect_loopback(int port, int family = 4);
// One send or receive: bytes moved, 0 when the peer closed or reset the
// connection (receive), -1.
long send_some(int fd, const void *buf, size_t len);
long recv_some(int fd, void *buf, size_t len);
// Waits up to `timeout_ms` for `fd` to be readable; 1, 0 on time-out, -1.
int wait_readable(int fd, int timeout_ms);
void close_socket(int fd);
// The peer's and the local port of a connected socket, or -1.
int peer_port(int fd);
int local_port(int fd);
// Ends the sending direction (the peer reads the end of input).
void shutdown_send(int fd);
// Closes with a reset (SO_LINGER with a time of 0), whatever is unread.
void reset_socket(int fd);
// Sets SO_SNDBUF and SO_RCVBUF (where positive).
void set_buffers(int fd, int sndbuf, int rcvbuf);
// A socket number that is surely no open socket.
int closed_socket_number();
// True when a socket can be bound to ::1, that is when the host has an IPv6
// loopback.
bool has_ipv6_loopback();
void sleep_ms(int ms);

} // namespace rs
