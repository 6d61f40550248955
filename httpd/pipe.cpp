// A body by reference: a file of a write-protected image sent through a pipe
// of the host, which takes the image's pages and moves them into the socket
// without a copy.
#include <cstddef>

#include "httpd/body.h"
#include "httpd/engine.h"
#include "ramdrive/fs_map.h"

// ------------------------------------------------- a body by reference --
// A file of a write-protected image may go out through a pipe of the host,
// which takes the image's pages by reference and moves them on into the
// socket: no byte is copied on the way.  That is sound only because such an
// image is never written and never detached (fs_map): the kernel reads the
// pages again whenever it sends or resends them.  Bytes moved into the pipe
// are taken from the file (its position stays at resp_sent + pipe_bytes);
// resp_sent counts the bytes in the socket, so the request ends only once
// the pipe has drained.  A pipe is held only while it holds bytes: an empty
// one goes back to the pool at the end of the pass, and the next pass takes
// one again, or copies when none is free.  A pass moves at most
// HTTPD_PIPE_SHARE bytes of the body into the socket.

void httpd_pipe_release(httpd_conn *c) {
    if (c->pipe == -1) return;
    net_pipe_give_back(c->pipe, c->pipe_bytes);
    c->pipe = -1;
    c->pipe_bytes = 0;
}

// Tops the pipe up to one share of what the socket has not taken yet.
// Returns false when the file's bytes cannot be lent (a writable drive, a
// failed source, a pipe that takes nothing): nothing was taken then.
static bool pipe_top_up(httpd_conn *c, uint32_t share) {
    if (c->pipe_bytes >= share) return true;
    fs_extent ext[NET_PIPE_IOV];
    static_assert(sizeof(fs_extent) == sizeof(net_iov) && offsetof(fs_extent, len) == offsetof(net_iov, len),
                  "extents are pieces as they are");
    int32_t k = httpd_body_map(c, ext, NET_PIPE_IOV, share - c->pipe_bytes);
    if (k < 0) c->body_copied = 1; // a file of a writable drive: never lent
    if (k <= 0) return c->pipe_bytes > 0;
    uint32_t mapped = 0;
    for (int32_t i = 0; i < k; i++) mapped += ext[i].len;
    uint32_t at = c->resp_sent + c->pipe_bytes;
    if (!net_pipe_dense((const net_iov *)ext, k)) {
        // An image of small blocks, or one not at a page boundary.
        c->body_copied = 1;
        httpd_body_seek(c, at);
        return c->pipe_bytes > 0;
    }
    int n = net_pipe_fill(c->pipe, (const net_iov *)ext, k);
    if (n < 0) n = 0; // a full pipe, or a failure that the copying path meets
    if ((uint32_t)n < mapped) httpd_body_seek(c, at + (uint32_t)n);
    c->pipe_bytes += (uint32_t)n;
    return c->pipe_bytes > 0;
}

// One pass of a file's body through a pipe, the composed header of `head`
// bytes (0: none) sent before it.  False when the pass was not taken
// (no pipe free, or the bytes cannot be lent): nothing was sent then, and
// the copying path takes the pass.
bool httpd_pipe_pass(httpd_conn *c, uint32_t head) {
    uint32_t left = c->resp_length - c->resp_sent;
    if (c->pipe == -1) {
        if (c->body_copied || left < httpd_test.pipe_min_body || left == 0) return false;
        c->pipe = net_pipe_take();
        if (c->pipe == -1) return false;
        c->pipe_bytes = 0;
    }
    uint32_t share = left > HTTPD_PIPE_SHARE ? (uint32_t)HTTPD_PIPE_SHARE : left;
    if (!pipe_top_up(c, share)) {
        httpd_pipe_release(c); // empty
        return false;
    }
    if (head) {
        net_iov h = {httpd_engine.header_buf, head};
        // A header that went out only in part is not followed by anything.
        if (net_sendv(c->sock, &h, 1, 1) < (int)head) {
            httpd_conn_close(c);
            return true;
        }
    }
    uint32_t want = c->pipe_bytes < share ? c->pipe_bytes : share;
    int n = net_pipe_send(c->pipe, c->sock, want, c->resp_sent + want < c->resp_length);
    if (n <= 0) {
        if (n < 0 && net_last_error() == NET_EWOULDBLOCK) {
            // As a gather send that took the header alone: the socket is
            // tried again when it is writable.
            if (head)
                httpd_write_set_add(c->sock);
            else
                httpd_write_blocked(c);
        } else {
            httpd_conn_close(c);
        }
        return true;
    }
    c->resp_sent += (uint32_t)n;
    c->pipe_bytes -= (uint32_t)n;
    c->last_active = plat_ticks();
    if (c->pipe_bytes == 0) httpd_pipe_release(c);
    if (c->resp_sent == c->resp_length) {
        httpd_end_request(c);
        return true;
    }
    if (head) httpd_write_set_add(c->sock);
    return true;
}
