// Internal to the socket layers (posix_net.cpp, win32_net.cpp) and to what
// they share (net_common.cpp): the system's socket headers, which differ
// only in their names, the socket address conversions and the pipe calls
// of the call table.  Winsock wants
// its version and set size before any system header, so this comes first.
#pragma once

#ifdef _WIN32
// Every socket of the server's read set and the wake-up socket fit one
// fd_set (48 connections and the listening socket fit the 64 of Winsock's
// default; the contract allows 64 of the caller's own).
#define FD_SETSIZE 65
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601 // inet_pton, inet_ntop, dual-stack sockets
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

#include "platform/platform.h"

// `a` (or the family's any-address when `a` is null) with `port` as a
// socket address in `out`; its length, 0 for an unknown family.
socklen_t plat_to_sockaddr(int family, const net_addr *a, uint16_t port, sockaddr_storage *out);

// The address of socket address `ss` in `out` (port left out); 0, or -1
// with the last error set for a family other than IPv4 and IPv6.
int plat_from_sockaddr(const sockaddr_storage *ss, net_addr *out);

// The port of socket address `ss` of either family, in host byte order.
int plat_sockaddr_port(const sockaddr_storage *ss);

// The system's pipe calls of the call table (net_pipe_take, net_pipe_fill,
// net_pipe_send): posix_pipe.cpp where the host has pipes that take pages by
// reference, else net_common.cpp's, which never lend a pipe.
int plat_pipe_take(void);
int plat_pipe_fill(int pipe, const net_iov *iov, int count);
int plat_pipe_send(int pipe, net_socket s, uint32_t len, int more);
