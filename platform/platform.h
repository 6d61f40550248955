// The contract between the server and its host: the tick counter, stream
// sockets on IPv4 and IPv6 with a two-set readiness wait, threads, a binary
// semaphore, local time, the wall clock in UTC, a random source, the operator's console and the
// reading of a host file (the demo's site image).  Engine
// code talks to the host only through this header; the posix_*.cpp files
// fill it in on POSIX (the readiness wait on epoll or poll), the win32_*.cpp
// files on Windows over Winsock 2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

// ---------------------------------------------------------------- time ----

// The tick count (plat_ticks, plat_ticks_set, plat_ticks_advance) is
// declared in platform/clock.h, which embedders may include as well.

// True when tick value `deadline` has been reached at `now`.
inline bool tick_due(uint32_t deadline, uint32_t now) { return (int32_t)(deadline - now) <= 0; }

// ------------------------------------------------------------- sockets ----

// A socket: a descriptor on POSIX, a Winsock handle on Windows (whose values
// fit 31 bits); -1: no socket.
typedef int net_socket;

// Last socket error codes (net_last_error).  Anything the server does not
// tell apart is reported as NET_EOTHER.
enum {
    NET_EOTHER = 1,
    NET_EWOULDBLOCK,
    NET_EBADF,
    NET_EINTR,
    NET_ENOBUFS,
    NET_EADDRINUSE,
    NET_ENETDOWN,
    NET_EADDRNOTAVAIL, // the address is none of this machine's
    NET_EACCES,        // the port needs privileges
    NET_EAFNOSUPPORT,  // the address family is not available here
};

// A socket set of the readiness wait: the first `count` entries are valid.
enum { NET_SET_SIZE = 64 }; // the server's select sets hold 64 sockets each
struct net_set {
    uint32_t count;
    net_socket sock[NET_SET_SIZE];
};

struct net_timeout {
    long sec;
    long usec;
};

// Address families of net_socket_tcp and net_addr.
enum { NET_INET = 4, NET_INET6 = 6 };

// A numeric IP address: IPv4 in the first 4 bytes, IPv6 in all 16, in
// network byte order.
struct net_addr {
    int family; // NET_INET or NET_INET6
    uint8_t bytes[16];
};

// Longest text of an address in its family's form, with its terminator.
enum { NET_ADDR_TEXT = 46 };

// Parses a numeric address ("127.0.0.1", "::1", "0.0.0.0", "::"); no names,
// no zone.  0 and `out` filled, or -1 when `text` is no such address.
int net_addr_parse(const char *text, net_addr *out);
// Writes `a` in its family's form ("127.0.0.1", "::1"; an IPv4 address seen
// through a dual-stack socket as the plain IPv4 form).  The length, or -1
// when `size` is too small.
int net_addr_format(const net_addr *a, char *buf, size_t size);

// Socket library start and clean-up.  net_startup asks for the version
// `version_requested` (major in the low byte, minor in the high byte) and
// stores the version offered; 0, or a non-zero error.  Where there is
// nothing to start (POSIX) it offers exactly what was asked for.
// net_cleanup: 0, or non-zero.
int net_startup(uint16_t version_requested, uint16_t *version_offered);
int net_cleanup(void);
// Last socket error of the calling thread, one of the codes above.
int net_last_error(void);
void net_set_last_error(int code);

// TCP stream socket of `family` (NET_INET or NET_INET6); -1 on failure
// (NET_EAFNOSUPPORT where the family is missing).
net_socket net_socket_tcp(int family);
// SO_REUSEADDR on or off; 0 or -1.
int net_set_reuseaddr(net_socket s, int on);
// On an IPv6 socket: 1 takes IPv6 only, 0 takes IPv4 as well (dual stack);
// 0 or -1 (the system cannot serve both families on one socket).
int net_set_v6only(net_socket s, int on);
// Non-blocking mode on or off (FIONBIO); 0 or -1.
int net_set_nonblocking(net_socket s, int on);
// Bind to `port` (0: any free port) on `addr`, or on every local address
// of the socket's family when `addr` is null; 0 or -1.
int net_bind(net_socket s, const net_addr *addr, uint16_t port);
// The local port a bound socket has, or -1.
int net_local_port(net_socket s);
int net_listen(net_socket s, int backlog);
// Accepted socket, or -1 with the error set.
net_socket net_accept(net_socket s);
// Bytes received, 0 when the peer closed, -1 with the error set.
int net_recv(net_socket s, void *buf, int len);
// Bytes sent, -1 with the error set.  Never raises SIGPIPE.
int net_send(net_socket s, const void *buf, int len);
// One piece of a gather send.
struct net_iov {
    const void *base;
    uint32_t len;
};
enum { NET_IOV_MAX = 64 }; // pieces one gather send takes at most
// Gather send: the bytes of iov[0] to iov[count - 1] in this order, as one
// send (count at most NET_IOV_MAX, at most INT32_MAX bytes in all).  Returns
// the bytes sent, which may be fewer than offered (a prefix of the pieces'
// bytes), or -1 with the error set.  `more` non-zero: the caller follows
// with a further send at once, and the host may hold a part-filled segment
// back for it.  Never raises SIGPIPE.  With a replaced send entry and the
// system's sendv entry, the pieces go to that send entry one by one until
// one comes up short, so a test's send stands for every send.
int net_sendv(net_socket s, const net_iov *iov, int count, int more);
// Bytes handed to a connected socket that its peer has not acknowledged
// yet (still queued or in flight), or -1 where the host cannot tell (then
// the caller counts what the socket took as delivered).
int net_unacked(net_socket s);
// Close the socket; 0 or -1.
int net_close(net_socket s);
// Blocking connect to `addr` port `port` (the client side of tests and
// tools); 0 or -1 with the error set.
int net_connect(net_socket s, const net_addr *addr, uint16_t port);
// The peer's address of a connected socket in its family's form (as
// net_addr_format writes it); the length, or -1.
int net_peer_name(net_socket s, char *buf, size_t size);
// The peer's port of a connected socket, or -1.
int net_peer_port(net_socket s);

// Readiness wait over a read set and a write set (either may be null).  On
// return each set holds only its ready sockets, in their former order.
// Returns the number of ready entries of both sets, 0 on time-out, -1 with
// the error set (NET_EBADF when a set holds a socket that is not open; a
// negative socket in a set fails with NET_EOTHER).  The sockets waited for
// are made by net_socket_tcp or net_accept and closed with net_close,
// whose receives and sends go through this table: a back end may remember
// what they found.
int net_select(net_set *read_set, net_set *write_set, const net_timeout *timeout);
// Zero-time-out probe: 1 when `s` is readable now, 0 when not, -1 on error.
int net_readable_now(net_socket s);
// Ends a net_select that another thread is waiting in (or the next one) at
// once, as if its time-out had passed; sockets ready by then are reported
// as usual.  Safe from any thread.
void net_select_wake(void);
// The readiness wait this build uses: "epoll", "poll" or "select".
const char *net_wait_name(void);

// ------------------------------------------------ sending by reference ----

// A pipe of the host through which memory goes to a socket by reference:
// its pages are lent to the kernel, which reads them again whenever it
// (re)transmits, so no byte is copied on the way out.  Only memory that is
// never written again and never freed may be lent this way (the pages of a
// write-protected RAM drive image, which is never changed and never
// detached): bytes that changed would change on the wire, in a response
// already under way.  Pipes come from a pool of NET_PIPES, opened on first
// use and kept for the next; where the host has no such pipes (Windows, the
// portable POSIX build) none is ever lent and bytes go out with net_sendv.
// Server thread only.  A pipe number is -1 for none.
enum { NET_PIPES = 16 };
// A pipe of the pool, empty, or -1 (NET_ENOBUFS: every pipe is lent;
// NET_EOTHER: the host has none, or a test replaced the send entries but
// not the pipe entries, so that its sends stand for every send).
int net_pipe_take(void);
// Lends the bytes of iov[0] to iov[count - 1] (count at most NET_PIPE_IOV)
// to the pipe in this order, without waiting.  Returns the bytes taken (a
// prefix of the pieces' bytes; the pipe may hold fewer), or -1 with the
// error set (NET_EWOULDBLOCK: the pipe is full).
enum { NET_PIPE_IOV = 128 };
int net_pipe_fill(int pipe, const net_iov *iov, int count);
// Whether the pieces are worth lending: the host moves a pipe's bytes into
// a socket page piece by page piece, a bounded number of them per packet,
// so pieces that touch more than a quarter more memory pages than their
// bytes would fill (blocks of a kilobyte, a block straddling two pages)
// make more packets than copying them costs.  False where the host has no
// pipes.
bool net_pipe_dense(const net_iov *iov, int count);
// Moves up to `len` of the pipe's oldest bytes into stream socket `s`,
// without waiting.  Returns the bytes moved (fewer when the socket's buffer
// filled), or -1 with the error set (NET_EWOULDBLOCK: the buffer is full).
// `more`: as for net_sendv.  Never raises SIGPIPE.
int net_pipe_send(int pipe, net_socket s, uint32_t len, int more);
// Gives the pipe back: `left` is the number of bytes still in it.  An empty
// pipe goes back to the pool; one with bytes left is closed and its bytes
// discarded (the pool opens a fresh one when it is next needed).
void net_pipe_give_back(int pipe, uint32_t left);
// Closes every pipe of the pool that is not lent (the server's stop).
void net_pipe_close_idle(void);
// Pipes of the pool that are lent now, and that are open (lent or idle);
// these two may be read from any thread.
int net_pipes_lent(void);
int net_pipes_open(void);

// Every socket call above that the server makes per connection goes
// through this table, so a test can replace a single entry (make the Nth
// recv come up short, fail, or would-block) and put `net_system_ops` back
// afterwards.  A replacement reports its error with net_set_last_error.
// Each entry stands alone: the call of its name goes to it and to nothing
// else, whatever other entries a test replaced (a test that wants every
// byte through its send replaces the gather send and the pipe as well).
// The back ends fill the table by name; a new call is a new entry here, in
// NET_OPS_COUNT, and in each back end's table.
struct net_ops {
    net_socket (*socket_tcp)(int family);
    int (*set_reuseaddr)(net_socket s, int on);
    int (*set_nonblocking)(net_socket s, int on);
    int (*bind)(net_socket s, const net_addr *addr, uint16_t port);
    int (*local_port)(net_socket s);
    int (*listen)(net_socket s, int backlog);
    net_socket (*accept)(net_socket s);
    int (*recv)(net_socket s, void *buf, int len);
    int (*send)(net_socket s, const void *buf, int len);
    int (*close)(net_socket s);
    int (*select)(net_set *read_set, net_set *write_set, const net_timeout *timeout);
    int (*readable_now)(net_socket s);
    int (*sendv)(net_socket s, const net_iov *iov, int count, int more);
    int (*pipe_take)(void);
    int (*pipe_fill)(int pipe, const net_iov *iov, int count);
    int (*pipe_send)(int pipe, net_socket s, uint32_t len, int more);
};
enum { NET_OPS_COUNT = 16 };
static_assert(sizeof(net_ops) == NET_OPS_COUNT * sizeof(void (*)(void)), "NET_OPS_COUNT counts the entries");
// A back end's table that leaves an entry out fails the platform test
// NetOps.EveryEntryIsFilled.
extern net_ops net_sys;
extern const net_ops net_system_ops;

// ------------------------------------------------------------- threads ----

typedef int (*plat_thread_fn)(void *arg);
// Start a detached thread running `body(arg)` at once with the default stack;
// returns a non-null handle, or null when no thread could be started.
void *plat_start_thread(plat_thread_fn body, void *arg);
// Raise the calling thread to the highest priority it may have (best effort).
void plat_set_highest_priority(void);
void plat_sleep_ms(uint32_t ms);

// ----------------------------------------------------- binary semaphore ----

// Initial and maximum count 1; waited on without a time-out.
struct plat_sem;
plat_sem *plat_sem_create(void); // null when out of memory
void plat_sem_wait(plat_sem *s);
void plat_sem_release(plat_sem *s);
void plat_sem_close(plat_sem *s);

// ---------------------------------------------------------- local time ----

struct plat_time {
    int year;   // four digits
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;   // 0 to 23
    int minute; // 0 to 59
    int second; // 0 to 60
};
// 0 and `t` filled, or -1 when the local time is not available: the host's
// clock, or what a test put into plat_test.localtime.
inline int plat_localtime(plat_time *t);
int plat_localtime_system(plat_time *t);

// ---------------------------------------------------------- wall clock ----

// Seconds since 1970-01-01 00:00:00 UTC by the host's clock, or -1 when it
// has none (or what a test put into plat_test.utc_seconds).  The server
// reads it for the Date of its answers and to tell how old a modification
// time is.
inline int64_t plat_utc_seconds(void);
int64_t plat_utc_seconds_system(void);

// ------------------------------------------------------- the test seam ----
// The one place where a test changes what the host layer reports, each hook
// with its default; production code never writes it.  Set only while no
// other thread reads it (ticks.cpp defines it).  The socket calls have a
// seam of their own, the net_sys table below.
struct plat_test_seam {
    // The local time (plat_localtime): tests freeze or remove the clock.
    int (*localtime)(plat_time *t) = plat_localtime_system;
    // The wall clock (plat_utc_seconds): tests freeze it.
    int64_t (*utc_seconds)(void) = plat_utc_seconds_system;
};
extern plat_test_seam plat_test;
inline int plat_localtime(plat_time *t) { return plat_test.localtime(t); }
inline int64_t plat_utc_seconds(void) { return plat_test.utc_seconds(); }

// ------------------------------------------------------------- memory ----

// Memory for a RAM drive image that lives as long as the program and whose
// pages the server lends to sockets: `size` bytes at a page boundary (4096
// bytes), and on POSIX for a megabyte or more at a 2 MB boundary, which
// Linux is asked to back with large pages, so that lending its pages walks
// fewer page tables (a 1 MB file then costs some 15 % less server CPU).
// The size is rounded up to the boundary.  Null when out of memory or for
// a size of 0; plat_free_image with the same size frees it.
void *plat_alloc_image(size_t size);
void plat_free_image(void *p, size_t size);

// ---------------------------------------------------------- host files ----

// What a path of the host names (plat_file_open).
enum { PLAT_FILE_REGULAR = 0, PLAT_FILE_DIRECTORY, PLAT_FILE_FIFO, PLAT_FILE_DEVICE, PLAT_FILE_OTHER };
// Opens the regular file at `path` for reading, never waiting for a writer
// or a device: what the path names is looked at first, and only a regular
// file is opened.  Returns a file number >= 0 with `*size` set to its bytes,
// or -1 with `*kind` saying what the path names when that is no regular
// file, and PLAT_FILE_REGULAR with errno set when it could not be looked at
// or opened.
int plat_file_open(const char *path, int *kind, uint64_t *size);
// Reads up to `len` bytes: the bytes read, 0 at the end of the file, -1 with
// errno set.
long plat_file_read(int file, void *buf, size_t len);
void plat_file_close(int file);

// -------------------------------------------------------------- random ----

// Fill `buf` from the operating system's random source; 0 or -1.
int plat_random(void *buf, size_t len);

// ------------------------------------------------------------- console ----

// The operator's console.  plat_console_start makes an interrupt (Ctrl-C;
// on POSIX also SIGTERM) an event that plat_console_read reports instead of
// the end of the process, for every thread started afterwards too; 0 or -1.
int plat_console_start(void);
enum { PLAT_CONSOLE_BYTE = 1, PLAT_CONSOLE_END = 0, PLAT_CONSOLE_INTERRUPT = -2 };
// Waits for the next byte of console input or an interrupt: PLAT_CONSOLE_BYTE
// with `*ch` set, PLAT_CONSOLE_END once input has ended (each later call
// then waits for an interrupt alone), PLAT_CONSOLE_INTERRUPT.
int plat_console_read(char *ch);
// Writes `len` bytes to standard output, waiting while it cannot take more.
// 0 once all of them are written, or -1 when it refuses them (its reader has
// gone, it was closed): what was not written is lost.  Never raises SIGPIPE.
int plat_console_write(const char *text, size_t len);
