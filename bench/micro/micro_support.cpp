// Stub socket table and connection records for the micro-benchmarks.
#include "micro_support.h"

static int sink_send(net_socket, const void *, int len) { return len; }
// Claims the whole list as sent, so pieces of 200 and 1024 bytes return 1224 and no partial send
// arises.
static int sink_sendv(net_socket, const net_iov *iov, int count, int) {
    int n = 0;
    for (int i = 0; i < count; i++) n += (int)iov[i].len;
    return n;
}
static int no_pipe(void) {
    net_set_last_error(NET_EOTHER);
    return -1;
}
static int none_pending(net_socket) { return 0; }
// A return of 0 would read as the peer's orderly close; -1 with this error means no data yet.
static int would_block(net_socket, void *, int) {
    net_set_last_error(NET_EWOULDBLOCK);
    return -1;
}

// Other entries of net_sys keep their current values.
void micro_stub_sockets(void) {
    net_sys.send = sink_send;
    net_sys.sendv = sink_sendv;
    net_sys.pipe_take = no_pipe;
    net_sys.recv = would_block;
    net_sys.readable_now = none_pending;
}

// The caller owns the record and frees it with delete.
httpd_conn *micro_new_conn(void) {
    micro_stub_sockets();
    httpd_conn *c = new httpd_conn(); // value-initialised: all zero
    list_init(&c->node);
    c->sock = MICRO_FAKE_SOCKET;
    httpd_conn_reset(c);
    return c;
}
