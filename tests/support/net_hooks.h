// Entries for the socket call table (net_sys) that tests combine with their
// own: each entry of the table is independent, so a test that wants every
// byte through its replaced single send replaces the gather send and the
// pipe too, with these.
#pragma once

#include "platform/platform.h"

namespace ts {

// A gather send that hands each piece to net_sys.send in order; a piece
// taken only in part ends it, as a short gather send would.  Returns the
// bytes taken, or -1 with the send's error when the first piece failed.
inline int sendv_through_send(net_socket s, const net_iov *iov, int count, int) {
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        if (iov[i].len == 0) continue;
        int n = net_sys.send(s, iov[i].base, (int)iov[i].len);
        if (n < 0) return total > 0 ? (int)total : -1;
        total += n;
        if ((uint32_t)n < iov[i].len) break;
    }
    return (int)total;
}

// A pipe pool that lends none: bodies take the gather send.
inline int no_pipe(void) {
    net_set_last_error(NET_EOTHER);
    return -1;
}

// Replaces the single send, and routes gather sends and pipes through it.
inline void route_sends_through(int (*send)(net_socket, const void *, int)) {
    net_sys.send = send;
    net_sys.sendv = sendv_through_send;
    net_sys.pipe_take = no_pipe;
}

} // namespace ts
