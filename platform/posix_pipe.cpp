// The pool of pipes through which the bytes of memory that never changes go
// to a socket by reference (vmsplice lends its pages to a pipe, splice moves
// them on into the socket), on Linux builds that have both calls.
#include "platform/net_internal.h"
#include "platform/posix_internal.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
struct pipe_slot {
    int rd = -1, wr = -1; // both ends, -1 while the slot holds no pipe
    bool lent = false;
};
} // namespace
static pipe_slot pool[NET_PIPES];
// What the pool holds, readable from any thread (tests watch a running
// server's pipes).
static std::atomic<int> lent_count{0}, open_count{0};

// Every page that a piece touches takes one slot of the pipe's ring, so a
// fill of NET_PIPE_IOV pieces of about a kilobyte needs far more slots than
// the default pipe's sixteen.  Asked for once per pipe; a host that allows
// less keeps the size it can, and fills then take fewer bytes at a time.
static const int pipe_sizes[] = {1 << 20, 1 << 18, 1 << 16};

static bool lent(int p) { return (unsigned)p < (unsigned)NET_PIPES && pool[p].lent; }

int plat_pipe_take(void) {
    int at = -1;
    for (int i = 0; i < NET_PIPES; i++) {
        if (pool[i].lent) continue;
        if (pool[i].rd >= 0) {
            at = i; // an open idle pipe first
            break;
        }
        if (at < 0) at = i;
    }
    if (at < 0) {
        net_set_last_error(NET_ENOBUFS);
        return -1;
    }
    if (pool[at].rd < 0) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return plat_fail_errno();
#ifdef F_SETPIPE_SZ
        for (int size : pipe_sizes)
            if (fcntl(fds[1], F_SETPIPE_SZ, size) >= 0) break;
#endif
        pool[at].rd = fds[0];
        pool[at].wr = fds[1];
        open_count++;
    }
    pool[at].lent = true;
    lent_count++;
    return at;
}

int plat_pipe_fill(int p, const net_iov *iov, int count) {
    if (!lent(p) || count < 0 || count > NET_PIPE_IOV || (count > 0 && !iov)) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    if (count == 0) return 0;
    iovec v[NET_PIPE_IOV];
    for (int i = 0; i < count; i++) {
        v[i].iov_base = const_cast<void *>(iov[i].base);
        v[i].iov_len = iov[i].len;
    }
    // Without SPLICE_F_GIFT the pages stay the caller's: the pipe only
    // holds references to them.
    ssize_t n = vmsplice(pool[p].wr, v, (unsigned long)count, SPLICE_F_NONBLOCK);
    return n < 0 ? plat_fail_errno() : (int)n;
}

int plat_pipe_send(int p, net_socket s, uint32_t len, int more) {
    if (!lent(p) || len > INT32_MAX) {
        net_set_last_error(NET_EOTHER);
        return -1;
    }
    unsigned flags = SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0);
    // splice does not take MSG_NOSIGNAL, and raises SIGPIPE both when it
    // fails and when the peer goes while it moves (it then returns the bytes
    // moved before): the signal is held back for the length of each move.
    plat_sigpipe_held held;
    plat_sigpipe_hold(&held);
    ssize_t n = splice(pool[p].rd, nullptr, s, nullptr, len, flags);
    int e = errno;
    plat_sigpipe_release(&held, n < 0 || (size_t)n < len);
    errno = e;
    return plat_transfer_result(s, PLAT_READY_OUT, n, len);
}

bool net_pipe_dense(const net_iov *iov, int count) {
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uint64_t bytes = 0, pages = 0;
    for (int i = 0; i < count; i++) {
        if (iov[i].len == 0) continue;
        uintptr_t at = (uintptr_t)iov[i].base;
        bytes += iov[i].len;
        pages += (at + iov[i].len - 1) / page - at / page + 1;
    }
    uint64_t fewest = (bytes + page - 1) / page; // the pages the bytes would fill laid end to end
    return pages > 0 && pages <= fewest + fewest / 4 + 1;
}

static void close_slot(pipe_slot &slot) {
    close(slot.rd);
    close(slot.wr);
    slot.rd = slot.wr = -1;
    open_count--;
}

void net_pipe_give_back(int p, uint32_t left) {
    if (!lent(p)) return;
    pool[p].lent = false;
    lent_count--;
    if (left) close_slot(pool[p]); // never lent again with bytes of another response in it
}

void net_pipe_close_idle(void) {
    for (pipe_slot &slot : pool)
        if (!slot.lent && slot.rd >= 0) close_slot(slot);
}

int net_pipes_lent(void) { return lent_count.load(); }
int net_pipes_open(void) { return open_count.load(); }
