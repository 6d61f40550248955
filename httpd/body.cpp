// A body on its way out: the answer to a request whose body is ready, gather
// sends of the header and the body's shares (a servlet page from its output
// blocks, a file from the image's memory or through the stage buffer), the
// back-off of a blocked send, and the end of every request.  Bodies that go
// by reference through a pipe are in pipe.cpp.
//
//   the body's file: map and seek
//   the body's pieces
//   the gather send, the answer, the next share
//   write-blocked, the end of a request
#include <cstddef>
#include <cstring>

#include "httpd/body.h"
#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_map.h"
#include "servlet/servlet.h"

// The body's file as fs_map reads it, through its cursor when it holds no
// handle.  The position reached before the latest mapping is kept in
// httpd_engine.body_mark, so that a short send can go back to where its bytes
// ended.

int32_t httpd_body_map(httpd_conn *c, fs_extent *ext, int32_t max, uint32_t len) {
    if (c->file != HTTPD_FILE_CURSOR) return fs_map(c->file, ext, max, len);
    httpd_engine.body_mark = c->cursor;
    return fs_cursor_map(&c->cursor, ext, max, len);
}

// Puts the file's position at byte `pos` of the body, which lies at or
// behind the position of the latest httpd_body_map; the body begins at byte
// resp_offset of its file (a range).
void httpd_body_seek(httpd_conn *c, uint32_t pos) {
    uint32_t at = c->resp_offset + pos;
    if (c->file != HTTPD_FILE_CURSOR) {
        fs_seek(c->file, (int32_t)at, 0);
        return;
    }
    c->cursor = httpd_engine.body_mark;
    fs_cursor_skip(&c->cursor, at - httpd_engine.body_mark.position);
}

// ------------------------------------------------------------- the body --
// A body goes out in gather sends of at most one share each: a servlet page
// straight from its output blocks, a file of a write-protected image straight
// from the image's memory, any other file through the engine's stage_buf, into which its
// next share is read.  The file's position stays at resp_sent between
// passes: bytes that a short send left behind are read again next time.  No
// more than the announced length is ever read: bytes of a file that grew
// while it is sent would be taken for the next response.

// Describes the body's next bytes (at most a share) in iov; *bytes gets
// their sum, 0 at the end of the body or when its source failed.
static int body_pieces(httpd_conn *c, net_iov *iov, int max, uint32_t *bytes) {
    uint32_t budget = c->resp_length - c->resp_sent;
    if (budget > HTTPD_SEND_SHARE) budget = HTTPD_SEND_SHARE;
    *bytes = 0;
    if (budget == 0) return 0;
    if (c->servlet) return (int)httpd_chain_iov(c, iov, (uint32_t)max, budget, bytes);
    if (c->file == -1) return 0;
    static_assert(sizeof(fs_extent) == sizeof(net_iov), "extents are described in place");
    fs_extent *ext = (fs_extent *)iov;
    int32_t k = httpd_body_map(c, ext, max, budget);
    if (k >= 0) {
        for (int32_t i = 0; i < k; i++) {
            uint32_t len = ext[i].len;
            iov[i].base = ext[i].data;
            iov[i].len = len;
            *bytes += len;
        }
        return k;
    }
    int32_t n = fs_read(c->file, httpd_engine.stage_buf, budget);
    if (n <= 0) return 0;
    iov[0].base = httpd_engine.stage_buf;
    iov[0].len = (uint32_t)n;
    *bytes = (uint32_t)n;
    return 1;
}

// `sent` of the `offered` body bytes went out.
static void body_sent(httpd_conn *c, uint32_t sent, uint32_t offered) {
    if (c->servlet)
        httpd_page_sent(c, sent, c->resp_sent + sent == c->resp_length);
    else if (sent < offered && c->file != -1)
        httpd_body_seek(c, c->resp_sent + sent);
    c->resp_sent += sent;
}


// One gather send: the composed header of `head` bytes in header_buf (0:
// none, a body under way) and the body's next share.  The request ends as
// soon as its last byte went out.
static void send_pass(httpd_conn *c, uint32_t head) {
    if (!c->servlet && c->file != -1 && httpd_pipe_pass(c, head)) return;
    net_iov iov[NET_IOV_MAX];
    int k = 0;
    if (head) {
        iov[0].base = httpd_engine.header_buf;
        iov[0].len = head;
        k = 1;
    }
    uint32_t offered = 0;
    k += body_pieces(c, iov + k, NET_IOV_MAX - k, &offered);
    if (offered == 0 && head == 0) {
        // The body is complete, or its source failed: the counts decide.
        httpd_end_request(c);
        return;
    }
    // A part-filled last segment may wait for the bytes that follow.
    int more = c->resp_sent + offered < c->resp_length;
    int n = net_sendv(c->sock, iov, k, more);
    if (head) {
        // A header that went out only in part is not followed by anything.
        if (n < (int)head) {
            httpd_conn_close(c);
            return;
        }
        n -= (int)head;
    } else if (n <= 0) {
        body_sent(c, 0, offered);
        if (n < 0 && net_last_error() == NET_EWOULDBLOCK)
            httpd_write_blocked(c);
        else
            httpd_conn_close(c);
        return;
    }
    if ((uint32_t)n > offered) n = (int)offered;
    body_sent(c, (uint32_t)n, offered);
    c->last_active = plat_ticks();
    if (c->sock < 0) return;
    if (c->resp_sent == c->resp_length) {
        httpd_end_request(c);
        return;
    }
    if (head) httpd_write_set_add(c->sock);
}

void httpd_send_resource(httpd_conn *c) {
    if (c->resp_length == 0) {
        if (httpd_send_header(c, ROW_204_NO_CONTENT) == 0) httpd_end_request(c);
        return;
    }
    if (c->method == METHOD_HEAD) {
        // Nothing is owed after the header of a HEAD answer: the request is
        // complete, and a persistent connection stays open.
        if (httpd_send_header(c, ROW_200_OK) != 0) return;
        c->resp_sent = c->resp_length;
        httpd_end_request(c);
        return;
    }
    int head = httpd_compose_header(c, ROW_200_OK);
    c->state = CONN_SENDING;
    httpd_rate_start(c);
    send_pass(c, (uint32_t)head);
    // A file of a write-protected image that did not leave in its first pass
    // reads on through a cursor and gives its handle back: a slow reader
    // holds none of the drive's ten.  Most bodies leave at once and never
    // pay for the look-up.
    if (c->sock >= 0 && c->state == CONN_SENDING && c->file >= 0 && fs_cursor_take(c->file, &c->cursor) == 0)
        c->file = HTTPD_FILE_CURSOR;
}

void httpd_send_body(httpd_conn *c) {
    if (c->state != CONN_SENDING || (c->file == -1 && !c->servlet)) return;
    send_pass(c, 0);
}

// The connection leaves the write set until the next retry, and moves to the
// front of conn_list, where the retry looks for write-blocked connections.
void httpd_write_blocked(httpd_conn *c) {
    c->write_blocked = 1;
    httpd_write_set_remove(c->sock);
    if (httpd_engine.conn_list.next != &c->node) {
        list_remove(&c->node);
        list_push_front(&httpd_engine.conn_list, &c->node);
    }
    httpd_engine.write_blocked_count++;
}

void httpd_end_request(httpd_conn *c) {
    if (c->sock == -1) return;
    httpd_access_done(c);
    // A page that went out whole has given its output back already
    // (httpd_page_sent).
    if (c->servlet) httpd_release_output(c);
    if (c->file >= 0) fs_close(c->file);
    c->file = -1;
    if (c->pipe != -1) httpd_pipe_release(c);
    // A body that was announced and not sent whole (also HEAD of a non-empty
    // resource) leaves the client unable to find the next response.
    if (c->keep_alive == 0 || c->resp_sent != c->resp_length) {
        httpd_conn_close(c);
        return;
    }
    httpd_conn_rearm(c);
}
