// What a request path names when no servlet has its name (a file of the RAM
// drive under the root directory, with "index.htm" and "index.html" for a
// directory),
// and the body on its way out: gather sends of the header and the body's
// shares, the back-off of a blocked send, and the end of every request.
#include <cstddef>
#include <cstring>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_map.h"
#include "ramdrive/fs_path.h"
#include "servlet/servlet.h"

static_assert((int)FS_PATH_MAX <= (int)HTTPD_BUF_SIZE, "path joins use the header and page buffers");

// Builds the drive name of c->path in header_buf.  The first join cleans
// the path (repeated slashes, "." and "..", backslashes) so that nothing
// above the root directory can be named.
static bool make_name(httpd_conn *c) {
    const char *p = c->path;
    while (*p == '/') p++;
    int32_t n = fs_join_path(httpd_engine.page_buf, p, "");
    if (n < 0) return false;
    if (n > 0 && httpd_engine.page_buf[n - 1] == '/') httpd_engine.page_buf[n - 1] = 0;
    return fs_join_path(httpd_engine.header_buf, httpd_engine.root_dir, httpd_engine.page_buf) >= 0;
}

// Opens the file that c->path names: its handle, -1 when there is none, -2
// when it exists but no handle is free, -3 when it is a directory.  A name
// that is expected to exist is opened at once, and only a refused open asks
// the drive why; a name that is likely missing (the first index name) is
// looked up first, as that answer is cheaper than a refused open.
static int32_t open_name(httpd_conn *c, uint32_t flags, bool likely) {
    if (!make_name(c)) return -1;
    int32_t h = likely ? fs_open(httpd_engine.header_buf, flags) : -1;
    if (h >= 0) return h;
    fs_info info;
    if (fs_stat(httpd_engine.header_buf, &info) != 0) return -1;
    if (info.attributes == FS_ATTR_DIRECTORY) return -3;
    h = fs_open(httpd_engine.header_buf, flags);
    return h >= 0 ? h : -2; // all ten handles in use is a passing state
}

int httpd_resolve(httpd_conn *c, uint32_t flags, uint32_t *length) {
    // Behind requests that wait for a handle a file request waits too; it is
    // looked up when its turn comes.
    if (!list_empty(&httpd_engine.file_queue) && httpd_engine.file_queue.next != &c->file_link) return -2;
    size_t len = strlen(c->path);
    int32_t h;
    if (len > 0 && c->path[len - 1] == '/') {
        static_assert(sizeof c->path >= HTTPD_PATH_MAX + sizeof "index.html", "room for the index name");
        memcpy(c->path + len, "index.htm", sizeof "index.htm");
        h = open_name(c, flags, false);
        if (h == -1) {
            memcpy(c->path + len + 9, "l", 2);
            h = open_name(c, flags, true);
            if (h == -1) c->path[len] = 0;
        }
    } else {
        h = open_name(c, flags, true);
    }
    if (h == -3) return -1; // a directory is no file to send
    if (h < 0) return h;
    // The length comes from the open handle, not from the lookup before it:
    // a file replaced in between must not announce another file's length.
    int32_t size = fs_seek(h, 0, 2);
    if (size < 0 || fs_seek(h, 0, 0) != 0) {
        fs_close(h);
        return -1;
    }
    c->file = h;
    *length = (uint32_t)size;
    return 0;
}

// The body's file as fs_map reads it, through its cursor when it holds no
// handle.  The position reached before the latest mapping is kept in `mark`
// (server thread; one body at a time), so that a short send can go back to
// where its bytes ended.
static fs_cursor mark;

static int32_t file_map(httpd_conn *c, fs_extent *ext, int32_t max, uint32_t len) {
    if (c->file != HTTPD_FILE_CURSOR) return fs_map(c->file, ext, max, len);
    mark = c->cursor;
    return fs_cursor_map(&c->cursor, ext, max, len);
}

// Puts the file's position at `pos`, which lies at or behind the position of
// the latest file_map.
static void file_seek(httpd_conn *c, uint32_t pos) {
    if (c->file != HTTPD_FILE_CURSOR) {
        fs_seek(c->file, (int32_t)pos, 0);
        return;
    }
    c->cursor = mark;
    fs_cursor_skip(&c->cursor, pos - mark.position);
}

// ------------------------------------------------------------- the body --
// A body goes out in gather sends of at most one share each: a servlet page
// straight from its output blocks, a file of a write-protected image straight
// from the image's memory, any other file through stage_buf, into which its
// next share is read.  The file's position stays at resp_sent between
// passes: bytes that a short send left behind are read again next time.  No
// more than the announced length is ever read: bytes of a file that grew
// while it is sent would be taken for the next response.

static uint8_t stage_buf[HTTPD_SEND_SHARE]; // server thread; one send at a time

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
    int32_t k = file_map(c, ext, max, budget);
    if (k >= 0) {
        for (int32_t i = 0; i < k; i++) {
            uint32_t len = ext[i].len;
            iov[i].base = ext[i].data;
            iov[i].len = len;
            *bytes += len;
        }
        return k;
    }
    int32_t n = fs_read(c->file, stage_buf, budget);
    if (n <= 0) return 0;
    iov[0].base = stage_buf;
    iov[0].len = (uint32_t)n;
    *bytes = (uint32_t)n;
    return 1;
}

// `sent` of the `offered` body bytes went out.
static void body_sent(httpd_conn *c, uint32_t sent, uint32_t offered) {
    if (c->servlet)
        httpd_chain_consume(c, sent);
    else if (sent < offered && c->file != -1)
        file_seek(c, c->resp_sent + sent);
    c->resp_sent += sent;
}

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
    int32_t k = file_map(c, ext, NET_PIPE_IOV, share - c->pipe_bytes);
    if (k < 0) c->body_copied = 1; // a file of a writable drive: never lent
    if (k <= 0) return c->pipe_bytes > 0;
    uint32_t mapped = 0;
    for (int32_t i = 0; i < k; i++) mapped += ext[i].len;
    uint32_t at = c->resp_sent + c->pipe_bytes;
    if (!net_pipe_dense((const net_iov *)ext, k)) {
        // An image of small blocks, or one not at a page boundary.
        c->body_copied = 1;
        file_seek(c, at);
        return c->pipe_bytes > 0;
    }
    int n = net_pipe_fill(c->pipe, (const net_iov *)ext, k);
    if (n < 0) n = 0; // a full pipe, or a failure that the copying path meets
    if ((uint32_t)n < mapped) file_seek(c, at + (uint32_t)n);
    c->pipe_bytes += (uint32_t)n;
    return c->pipe_bytes > 0;
}

// One pass of a file's body through a pipe, the composed header of `head`
// bytes (0: none) sent before it.  False when the pass was not taken
// (no pipe free, or the bytes cannot be lent): nothing was sent then, and
// the copying path takes the pass.
static bool pipe_pass(httpd_conn *c, uint32_t head) {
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

// One gather send: the composed header of `head` bytes in header_buf (0:
// none, a body under way) and the body's next share.  The request ends as
// soon as its last byte went out.
static void send_pass(httpd_conn *c, uint32_t head) {
    if (!c->servlet && c->file != -1 && pipe_pass(c, head)) return;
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
    httpd_release_output(c);
    if (c->file >= 0) fs_close(c->file);
    c->file = -1;
    httpd_pipe_release(c);
    // A body that was announced and not sent whole (also HEAD of a non-empty
    // resource) leaves the client unable to find the next response.
    if (c->keep_alive == 0 || c->resp_sent != c->resp_length) {
        httpd_conn_close(c);
        return;
    }
    httpd_write_set_remove(c->sock);
    httpd_conn_reset(c);
}
