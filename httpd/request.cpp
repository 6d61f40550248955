// Request reception: the receive buffer, the header line reader (tabs,
// folded lines, CR LF ends, one character of pushback), the request line and
// the headers the server understands, and the URI split into a decoded path
// and query.  The empty line that ends a header starts the response.
#include <cstdio>
#include <cstring>

#include "httpd/engine.h"
#include "platform/text.h"
#include "ramdrive/fs.h"
#include "servlet/servlet.h"

static const char *const httpd_methods[] = {"GET", "HEAD", "POST", "PUT"};
static_assert(sizeof httpd_methods / sizeof *httpd_methods == METHOD_OTHER,
              "one method name per code below METHOD_OTHER");

// ------------------------------------------------------------- receiving --

int httpd_recv(httpd_conn *c) {
    // The buffer is refilled from its start only once it has been read
    // completely; it is never compacted.
    if (c->recv_pos == c->recv_len) c->recv_pos = c->recv_len = 0;
    if (c->recv_len == HTTPD_BUF_SIZE) return 0;
    if (!c->readable || c->peer_done) return -1;
    c->last_active = sys_ticks.load(std::memory_order_relaxed);
    c->readable = 0;
    int want = (int)(HTTPD_BUF_SIZE - c->recv_len);
    int n = net_recv(c->sock, c->recv_buf + c->recv_len, want);
    // A receive that came up short emptied the socket: until the next one,
    // "no more bytes readable" is known without asking.
    c->drained = n > 0 && n < want;
    if (n < 0 && net_last_error() == NET_EWOULDBLOCK) return -1; // nothing after all
    bool waiting = c->state == CONN_RECEIVING && (c->servlet || conn_waits_for_file(c));
    if (n == 0 && !c->peer_done && !waiting) {
        // The client has finished sending; it may still wait for the answer
        // to what it sent (an HTTP/1.0 client that half-closes).  Its socket
        // leaves the read set, as it would report readable for ever, and
        // the connection closes after the response.  A request that still
        // waits for output blocks or a file handle is given up instead, so
        // that what it holds goes to the next one.
        c->peer_done = 1;
        c->keep_alive = 0;
        httpd_read_set_remove(c->sock);
        return -1;
    }
    if (n <= 0) {
        httpd_conn_close(c);
        return -1;
    }
    c->recv_len += (uint32_t)n;
    return 0;
}

static bool line_ends_crlf(const httpd_conn *c) {
    return c->line_len >= 2 && c->line[c->line_len - 2] == '\r' && c->line[c->line_len - 1] == '\n';
}

// The line ends with CR LF and no next character is readable: it is whole.
// A line of nothing but an indent and its end is a single space.
static char *complete_line(httpd_conn *c) {
    if (c->line_len == 2 && !c->line_unindented) {
        c->line[0] = ' ';
        c->line[1] = 0;
    } else {
        c->line[c->line_len - 2] = 0;
    }
    c->line_len = 0;
    c->line_unindented = 1;
    return c->line;
}

// A line's end is decided only when the next character is seen, or when no
// more bytes are readable: a header whose last line has arrived completes
// without waiting for further bytes.
char *httpd_read_line(httpd_conn *c) {
    bool took = false; // a byte came from the receive buffer in this call
    for (;;) {
        if (took && c->recv_pos == c->recv_len) {
            if (!c->drained && net_readable_now(c->sock) == 1) {
                c->readable = 1;
            } else {
                if (!line_ends_crlf(c)) return nullptr;
                return complete_line(c);
            }
        }
        char ch;
        if (c->pushback) {
            ch = c->pushback_char;
            c->pushback = 0;
        } else {
            if (c->recv_pos == c->recv_len && httpd_recv(c) != 0) {
                if (!c->peer_done || c->sock < 0) return nullptr;
                // Nothing more will come: a line that has its end is whole,
                // and a request that can never be completed is dropped.
                if (line_ends_crlf(c)) return complete_line(c);
                httpd_conn_close(c);
                return nullptr;
            }
            ch = (char)c->recv_buf[c->recv_pos++];
            took = true;
        }
        if (ch == '\t') ch = ' ';
        if (ch == ' ') {
            if (line_ends_crlf(c)) {
                c->line_len -= 2; // a continuation joins the line before it
            } else if (c->line_len == 0) {
                c->line_unindented = 0;
                continue;
            }
        }
        if (line_ends_crlf(c)) {
            c->pushback_char = ch;
            c->pushback = 1;
            c->line[c->line_len - 2] = 0;
            c->line_len = 0;
            c->line_unindented = 1;
            return c->line;
        }
        c->line[c->line_len++] = ch;
        if (c->line_len == HTTPD_LINE_MAX) {
            // The rest of the physical line is read as a new line.
            c->line[HTTPD_LINE_MAX] = 0;
            c->line_len = 0;
            return c->line;
        }
    }
}

// ---------------------------------------------------------------- parsing --

static const char *skip_spaces(const char *p) {
    while (*p == ' ') p++;
    return p;
}

static const char *skip_word(const char *p) {
    while (*p && *p != ' ') p++;
    return skip_spaces(p);
}

// A header value begins after its name: spaces, one optional ':', spaces.
static const char *header_value(const char *p) {
    p = skip_spaces(p);
    if (*p == ':') p++;
    return skip_spaces(p);
}

int httpd_parse_uri(httpd_conn *c, const char *text) {
    const char *p = text;
    const char *colon = strchr(text, ':');
    if (colon) {
        if (colon[1] != '/' || colon[2] != '/') return httpd_send_header(c, ROW_400_BAD_REQUEST);
        // An absolute URI: its path begins after the host, so that it names
        // the same resource as the path alone.
        const char *q = colon + 3;
        while (*q && *q != ' ' && *q != '/') q++;
        if (*q != '/') return httpd_send_header(c, ROW_400_BAD_REQUEST);
        p = q;
    }
    c->query[0] = c->query[1] = 0;
    char *out = c->path;
    uint32_t n = 0, limit = HTTPD_PATH_MAX;
    bool in_query = false;
    while (*p && *p != ' ') {
        char ch = *p++;
        if (ch == '?') {
            // A second '?' discards the query collected before it.
            out[n] = 0;
            out = c->query;
            n = 0;
            limit = HTTPD_QUERY_MAX;
            in_query = true;
            continue;
        }
        if (ch == '%') {
            unsigned v;
            if (!p[0] || p[0] == ' ' || !p[1] || p[1] == ' ' || sscanf(p, "%02x", &v) != 1) {
                out[n] = 0;
                return httpd_send_header(c, ROW_400_BAD_REQUEST);
            }
            ch = (char)v; // stored as it is: %26 stays '&', %3F starts nothing
            p += 2;
        } else if (in_query && ch == '+') {
            ch = ' ';
        } else if (in_query && ch == '&') {
            ch = 0; // item separator
        }
        out[n++] = ch;
        if (n == limit + 1) {
            out[n] = 0;
            return httpd_send_header(c, ROW_414_URI_TOO_LARGE);
        }
    }
    out[n] = 0;
    if (in_query) out[n + 1] = 0;
    if (!c->path[0]) return httpd_send_header(c, ROW_400_BAD_REQUEST);
    return 0;
}

static int parse_request_line(httpd_conn *c, const char *line) {
    c->method = METHOD_OTHER;
    for (uint32_t i = 0; i < METHOD_OTHER; i++) {
        // A word that merely begins with a known name counts as that method.
        if (strncmp(line, httpd_methods[i], strlen(httpd_methods[i])) == 0) {
            c->method = i;
            break;
        }
    }
    if (c->method > METHOD_HEAD) return httpd_send_header(c, ROW_501_NOT_IMPLEMENTED);
    const char *p = skip_word(line);
    if (httpd_parse_uri(c, p) != 0) return -1;
    p = skip_word(p);
    unsigned major, minor;
    if (plat_strncasecmp(p, "HTTP/", 5) == 0 && sscanf(p + 5, "%u.%u", &major, &minor) == 2 && major &&
        minor)
        c->minor_version = 1;
    if (!c->minor_version) c->keep_alive = 0;
    return 0;
}

int httpd_parse_line(httpd_conn *c, char *line) {
    if (c->method == METHOD_NONE) return parse_request_line(c, line);
    if (plat_strncasecmp(line, "Connection", 10) == 0) {
        const char *v = header_value(line + 10);
        if (plat_strncasecmp(v, "close", 5) == 0)
            c->keep_alive = 0;
        else if (plat_strncasecmp(v, "Keep-Alive", 10) == 0 && !c->body_unread)
            c->keep_alive = 2;
    } else if (plat_strncasecmp(line, "Content-Length", 14) == 0) {
        if (sscanf(header_value(line + 14), "%u", &c->req_content_length) != 1)
            return httpd_send_header(c, ROW_400_BAD_REQUEST);
        if (c->method <= METHOD_HEAD && c->req_content_length != 0) {
            // The body is never read, so the connection must not be reused:
            // no later header may make it persistent again.
            c->keep_alive = 0;
            c->body_unread = 1;
        }
    } else if (plat_strncasecmp(line, "Expect", 6) == 0) {
        if (plat_strncasecmp(header_value(line + 6), "100-continue", 12) != 0)
            return httpd_send_header(c, ROW_417_EXPECTATION);
        if (c->minor_version == 1) c->expect_continue = 1;
    } else if (plat_strncasecmp(line, "Transfer-Encoding", 17) == 0) {
        // A body in any coding is never read either.
        c->keep_alive = 0;
        c->body_unread = 1;
    }
    return 0;
}

// -------------------------------------------------------------- requests ---

static void answer_request(httpd_conn *c);

// The request header is complete: answer it.
static void start_response(httpd_conn *c) {
    if (c->expect_continue) {
        c->expect_continue = 0;
        if (httpd_send_header(c, ROW_100_CONTINUE) != 0) return;
    }
    if (c->method > METHOD_HEAD) {
        httpd_send_header(c, ROW_501_NOT_IMPLEMENTED); // the first line was empty
        return;
    }
    answer_request(c);
}

// The response to a GET or HEAD: a servlet's, a file's or the 404 page.  A
// file whose handle cannot be had now waits in file_queue until a handle is
// free or the idle sweep ends the wait.
static void answer_request(httpd_conn *c) {
    int r = httpd_resolve(c, FS_READ_ONLY, &c->resp_length);
    if (r == -2) {
        if (!conn_waits_for_file(c)) list_append(&file_queue, &c->file_link);
        return;
    }
    list_remove(&c->file_link);
    if (r != 0) {
        if (httpd_send_header(c, ROW_404_NOT_FOUND) == 0) httpd_end_request(c);
        return;
    }
    if (c->servlet) {
        if (httpd_attach_session(c) != 0) {
            if (httpd_send_header(c, ROW_200_SESSION_TIMEOUT) == 0) httpd_end_request(c);
            return;
        }
        httpd_run_servlet(c);
        return;
    }
    httpd_content_type(c);
    httpd_send_resource(c);
    // The first chunk is read now and sent at the next writable
    // notification as ever: a small file gives its handle back at once, a
    // larger one a pass earlier, so the ten handles serve more requests.
    if (c->sock >= 0 && c->state == CONN_SENDING) {
        int32_t n = httpd_read_body(c, c->send_buf, HTTPD_BUF_SIZE);
        if (n > 0) {
            c->send_pos = 0;
            c->send_len = (uint32_t)n;
        }
    }
}

// While a response is on its way (a body being sent, or a servlet pending),
// bytes of a next request are only stored; a full buffer means the client
// sends more than can wait, and the connection closes after the response.
static void hold_input(httpd_conn *c) {
    httpd_recv(c);
    if (c->sock < 0) return;
    if (c->recv_len == HTTPD_BUF_SIZE) c->keep_alive = 0;
    if (!c->keep_alive) c->recv_pos = c->recv_len = 0;
}

httpd_list file_queue = {&file_queue, &file_queue};

void httpd_resume_files(void) {
    while (!list_empty(&file_queue)) {
        httpd_conn *c = conn_of_file_link(file_queue.next);
        answer_request(c);
        if (file_queue.next == &c->file_link) return; // still no handle
    }
}

static void receive_once(httpd_conn *c) {
    if (c->state != CONN_RECEIVING || c->servlet || conn_waits_for_file(c)) {
        hold_input(c);
        return;
    }
    while (c->sock >= 0) {
        char *line = httpd_read_line(c);
        if (!line) return;
        if (*line) {
            httpd_parse_line(c, line);
            continue;
        }
        start_response(c);
        return;
    }
}

// A request that ends inside this call (its response complete at once) may
// find its successor already buffered; it is taken up here in a loop rather
// than by recursion, so a long pipelined burst cannot deepen the stack.
void httpd_receive(httpd_conn *c) {
    if (c->in_receive) {
        c->receive_again = 1;
        return;
    }
    c->in_receive = 1;
    do {
        c->receive_again = 0;
        receive_once(c);
    } while (c->receive_again && c->sock >= 0);
    c->in_receive = 0;
}
