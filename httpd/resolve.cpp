// What a request path names (a servlet, else a file of the RAM drive under
// the root directory, with "index.htm" and "index.html" for a directory),
// and the body on its way out: 1024-byte chunks through the send buffer,
// the back-off of a blocked send, and the end of every request.
#include <cstring>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_path.h"
#include "servlet/servlet.h"

static_assert((int)FS_PATH_MAX <= (int)HTTPD_BUF_SIZE, "path joins use the header and page buffers");

// Builds the drive name of c->path in header_buf and looks it up.  The first
// join cleans the path (repeated slashes, "." and "..", backslashes) so that
// nothing above the root directory can be named.
static bool try_name(httpd_conn *c, fs_info *info) {
    const char *p = c->path;
    while (*p == '/') p++;
    int32_t n = fs_join_path(httpd_engine.page_buf, p, "");
    if (n < 0) return false;
    if (n > 0 && httpd_engine.page_buf[n - 1] == '/') httpd_engine.page_buf[n - 1] = 0;
    if (fs_join_path(httpd_engine.header_buf, httpd_engine.root_dir, httpd_engine.page_buf) < 0) return false;
    return fs_stat(httpd_engine.header_buf, info) == 0;
}

int httpd_resolve(httpd_conn *c, uint32_t flags, uint32_t *length) {
    if (httpd_find_servlet(c) == 0) return 0; // a servlet hides a file of its name
    // Behind requests that wait for a handle a file request waits too; it is
    // looked up when its turn comes.
    if (!list_empty(&httpd_engine.file_queue) && httpd_engine.file_queue.next != &c->file_link) return -2;
    fs_info info;
    size_t len = strlen(c->path);
    if (len > 0 && c->path[len - 1] == '/') {
        static_assert(sizeof c->path >= HTTPD_PATH_MAX + sizeof "index.html", "room for the index name");
        memcpy(c->path + len, "index.htm", sizeof "index.htm");
        if (!try_name(c, &info)) {
            memcpy(c->path + len + 9, "l", 2);
            if (!try_name(c, &info)) {
                c->path[len] = 0;
                return -1;
            }
        }
    } else if (!try_name(c, &info)) {
        return -1;
    }
    if (info.attributes == FS_ATTR_DIRECTORY) return -1;
    int32_t h = fs_open(httpd_engine.header_buf, flags);
    // All ten handles in use is a passing state, not a missing file.
    if (h < 0) return -2;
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

// A file that grows while it is sent gives no more than its announced
// length: bytes behind it would be taken for the next response.  Its handle
// is closed as soon as the last announced byte has been read, so that the
// ten handles serve as many requests as they can.
int32_t httpd_read_body(httpd_conn *c, uint8_t *buf, uint32_t size) {
    if (c->servlet) return httpd_read_chain(c, buf, size);
    if (c->file_done) return 0;
    uint32_t left = c->resp_length - c->resp_sent;
    int32_t n = fs_read(c->file, buf, size < left ? size : left);
    if (n > 0 && (uint32_t)n == left) {
        fs_close(c->file);
        c->file = -1;
        c->file_done = 1;
    }
    return n;
}

void httpd_send_resource(httpd_conn *c) {
    if (c->resp_length == 0) {
        if (httpd_send_header(c, ROW_204_NO_CONTENT) == 0) httpd_end_request(c);
        return;
    }
    if (httpd_send_header(c, ROW_200_OK) != 0) return;
    if (c->method == METHOD_HEAD) {
        // Nothing is owed after the header of a HEAD answer: the request is
        // complete, and a persistent connection stays open.
        c->resp_sent = c->resp_length;
        httpd_end_request(c);
        return;
    }
    httpd_write_set_add(c->sock);
    c->state = CONN_SENDING;
}

void httpd_send_body(httpd_conn *c) {
    if (c->state != CONN_SENDING || (c->file == -1 && !c->servlet && !c->file_done)) return;
    if (c->send_pos == c->send_len) {
        int32_t n = httpd_read_body(c, c->send_buf, HTTPD_BUF_SIZE);
        if (n <= 0) {
            // The body is complete, or its source failed: the counts decide.
            httpd_end_request(c);
            return;
        }
        c->send_pos = 0;
        c->send_len = (uint32_t)n;
    }
    uint32_t left = c->send_len - c->send_pos;
    // Chunks before the last one may be joined with it into fewer segments.
    bool more = c->resp_sent + left < c->resp_length;
    int n = more ? net_send_more(c->sock, c->send_buf + c->send_pos, (int)left)
                 : net_send(c->sock, c->send_buf + c->send_pos, (int)left);
    if (n <= 0) {
        if (net_last_error() == NET_EWOULDBLOCK)
            httpd_write_blocked(c);
        else
            httpd_conn_close(c);
        return;
    }
    if ((uint32_t)n > left) n = (int)left;
    c->send_pos += (uint32_t)n;
    c->resp_sent += (uint32_t)n;
    c->last_active = plat_ticks();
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
    if (c->file != -1) {
        fs_close(c->file);
        c->file = -1;
    }
    // A body that was announced and not sent whole (also HEAD of a non-empty
    // resource) leaves the client unable to find the next response.
    if (c->keep_alive == 0 || c->resp_sent != c->resp_length) {
        httpd_conn_close(c);
        return;
    }
    httpd_write_set_remove(c->sock);
    httpd_conn_reset(c);
    // A next request may be buffered already, the socket may have to be read
    // again after a pause, or a client that has finished sending is done.
    httpd_receive(c);
}
