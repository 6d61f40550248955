// Internal to the POSIX layer: what its socket calls (posix_net.cpp) and
// its readiness wait back ends (posix_wait_epoll.cpp, posix_wait_poll.cpp)
// share.  The build compiles exactly one back end's hooks: the epoll file
// where epoll exists and is not switched off, the poll file's otherwise.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "platform/platform.h"

// Sets the calling thread's last socket error from errno; returns -1.
int plat_fail_errno(void);

// The wake-up event of net_select_wake: a descriptor that is readable while
// a wake-up is pending (created on first use, -1 when none could be had),
// and the call that takes the pending wake-up.
int plat_wake_fd(void);
void plat_wake_drain(void);

// A net_timeout in milliseconds for poll and epoll_wait, rounded up; -1
// for none.
int plat_timeout_ms(const net_timeout *t);

enum : uint8_t { PLAT_READY_IN = 1, PLAT_READY_OUT = 2 };

// Back end hooks, called by the socket calls.  A socket number was given to
// a new socket, started listening or was closed:
void plat_wait_forget(int fd, bool listening);
// A receive (PLAT_READY_IN) or a send (PLAT_READY_OUT) came up short or
// would block, so the socket is no longer ready that way.  The epoll wait
// reports a socket as a level-triggered wait would only because every short
// or refused transfer says so here; a transfer that forgot would leave the
// socket reported ready for ever.  So no call site calls it directly: each
// socket transfer returns through plat_transfer_result, which does.
void plat_wait_took(int fd, uint8_t ready_bit);
// The result of a transfer of `want` bytes on socket `fd` in direction
// `ready_bit` that returned `n` (errno set when n < 0): marks the socket no
// longer ready that way when the transfer came up short or would block, and
// returns n, or -1 with the last error set from errno.  A receive that
// returned 0 (the peer's end) is no short transfer.
int plat_transfer_result(int fd, uint8_t ready_bit, ssize_t n, size_t want);
// The back end's wait, with net_select's contract.
int plat_wait_select(net_set *rd, net_set *wr, const net_timeout *t);
extern const char plat_wait_name[];

// SIGPIPE held back from the calling thread around a call that may raise it
// (posix_sigpipe.cpp).  plat_sigpipe_hold blocks it and notes whether one
// was pending already (the program's own, where it keeps SIGPIPE blocked);
// plat_sigpipe_release takes one that the call raised (`may_have_raised`:
// the call failed or came up short, as it does when the peer has gone) and
// puts the thread's mask back as it was, so that no signal from the call
// ever reaches the program and its own signals are left as they were.
struct plat_sigpipe_held {
    sigset_t before;
    bool pending_before;
};
void plat_sigpipe_hold(plat_sigpipe_held *h);
void plat_sigpipe_release(plat_sigpipe_held *h, bool may_have_raised);

// The wait on poll(), which every back end can fall back to.
int plat_wait_poll(net_set *rd, net_set *wr, const net_timeout *t);
