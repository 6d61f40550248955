// The readiness wait on poll(): the back end of POSIX systems without epoll
// (macOS, the BSDs, or a build that switches epoll off), and the fallback of
// the epoll back end.  Level-triggered: it asks the kernel anew every time,
// so it remembers nothing of earlier receives and sends.
#include "platform/posix_internal.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

// Both sets go into one pollfd array, one entry per socket: a socket in
// both sets (every connection sending a body is also in the read set) is
// polled once for both events.  The wake-up event comes last.  The bound is
// fixed, so everything lives on the stack.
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

static int fail(int code) {
    net_set_last_error(code);
    return -1;
}

int plat_wait_poll(net_set *rd, net_set *wr, const net_timeout *t) {
    pollfd fds[2 * NET_SET_SIZE + 1];
    uint8_t rd_at[NET_SET_SIZE], wr_at[NET_SET_SIZE];
    int16_t slot[SLOTS];
    uint32_t nr = rd ? rd->count : 0, nw = wr ? wr->count : 0, nfds = 0;
    if (nr > NET_SET_SIZE || nw > NET_SET_SIZE) return fail(NET_EOTHER);
    memset(slot, 0xff, sizeof slot);
    for (uint32_t i = 0; i < nr; i++) {
        if (rd->sock[i] < 0) return fail(NET_EOTHER);
        rd_at[i] = (uint8_t)poll_entry(fds, &nfds, slot, rd->sock[i], POLLIN);
    }
    for (uint32_t i = 0; i < nw; i++) {
        if (wr->sock[i] < 0) return fail(NET_EOTHER);
        wr_at[i] = (uint8_t)poll_entry(fds, &nfds, slot, wr->sock[i], POLLOUT);
    }
    int wake = plat_wake_fd();
    fds[nfds] = {wake, POLLIN, 0}; // a negative descriptor is skipped by poll
    int n = poll(fds, nfds + 1, plat_timeout_ms(t));
    if (n < 0) return plat_fail_errno();
    if (fds[nfds].revents & POLLIN) plat_wake_drain(); // what is ready besides is reported with it
    for (uint32_t i = 0; i < nfds; i++)
        if (fds[i].revents & POLLNVAL) return fail(NET_EBADF);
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

#if !PLAT_HAVE_EPOLL
// The poll back end's hooks: nothing to remember.
void plat_wait_forget(int, bool) {}
void plat_wait_took(int, uint8_t) {}
int plat_wait_select(net_set *rd, net_set *wr, const net_timeout *t) { return plat_wait_poll(rd, wr, t); }
const char plat_wait_name[] = "poll";
#endif
