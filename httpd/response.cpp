// Response headers: the status table, the generated error pages, and
// httpd_send_header, which sends a whole header (and page) with one send.
// The content type it names comes from content_type.cpp.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "httpd/engine.h"
#include "platform/text.h"

struct status_row {
    const char *text;    // code and reason, printed whole in the status line
    uint8_t error_page;  // an HTML page goes with the header
    uint8_t close_after; // the connection closes once the header is sent
};

#define HTTPD_STATUS_ROW(name, text, page, close) {text, page, close},
static const status_row httpd_status_table[] = {HTTPD_STATUS_ROWS(HTTPD_STATUS_ROW)};
static_assert(sizeof httpd_status_table / sizeof *httpd_status_table == ROW_COUNT, "one status row per ROW_ constant");

int32_t httpd_status_row_of_code(int32_t code) {
    if (code < 200 || code > 599) return -1;
    for (int32_t i = 0; i < ROW_COUNT; i++) {
        const char *t = httpd_status_table[i].text;
        if (atoi(t) == code && !strchr(t, '(')) return i;
    }
    return -1;
}

bool httpd_status_closes(int32_t row) { return httpd_status_table[row].close_after != 0; }
bool httpd_status_has_page(int32_t row) { return httpd_status_table[row].error_page != 0; }

// ------------------------------------------------------------ error pages --

// The page fits page_buf and leaves header_buf room for the longest header
// (its lines stay below 200 bytes, but for a folder's Location, for which
// the page is cut shorter); an escaped path that would pass this budget is
// cut at a whole character.
enum { PAGE_MAX = HTTPD_BUF_SIZE - 224 };

struct text_buf {
    char *p;
    uint32_t len, cap;
};

static void put(text_buf *b, const char *s, uint32_t n) {
    if (n > b->cap - b->len) n = b->cap - b->len;
    memcpy(b->p + b->len, s, n);
    b->len += n;
}

static void puts_(text_buf *b, const char *s) { put(b, s, (uint32_t)strlen(s)); }

// The path is the client's text: it reaches the page HTML-escaped.
static void put_escaped(text_buf *b, const char *s, uint32_t reserve) {
    for (; *s; s++) {
        const char *e = plat_html_entity(*s);
        uint32_t n = e ? (uint32_t)strlen(e) : 1;
        if (b->len + n + reserve > b->cap) return;
        put(b, e ? e : s, n);
    }
}

static uint32_t build_page(int32_t row, const char *path, uint32_t cap) {
    static const char tail[] = "</b></code>\r\n</body></html>\r\n";
    const char *status = httpd_status_table[row].text;
    text_buf b = {httpd_engine.page_buf, 0, cap};
    puts_(&b, "<html><head>\r\n<title>");
    puts_(&b, status);
    puts_(&b, "</title>\r\n</head><body>\r\n<h1>");
    if (row == ROW_200_BUSY)
        puts_(&b, "The server is busy.");
    else if (row == ROW_200_SESSION_TIMEOUT)
        puts_(&b, "The requested session timed out.");
    else
        puts_(&b, status);
    puts_(&b, "</h1>\r\n");
    // A method that is not implemented is refused whatever the path names.
    if (path[0] && row != ROW_501_NOT_IMPLEMENTED) {
        puts_(&b, "<hr><br>\r\n<code><b>File:  ");
        put_escaped(&b, path, (uint32_t)sizeof tail - 1);
        puts_(&b, "</b></code>\r\n");
    }
    puts_(&b, "</body></html>\r\n");
    return b.len;
}

// ----------------------------------------------------------------- header --

// Appends a formatted header line at *n in header_buf.  The header lines
// stay far below the buffer's size (see PAGE_MAX).
HTTPD_PRINTF_FORMAT(2, 3) static void add(int *n, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    *n += vsnprintf(httpd_engine.header_buf + *n, sizeof httpd_engine.header_buf - (size_t)*n, format, ap);
    va_end(ap);
}

// Appends `text` at *n in header_buf, as add() would, without formatting:
// a header is composed on every response, and most of its lines are fixed.
static void put(int *n, const char *text) {
    size_t len = strlen(text), room = sizeof httpd_engine.header_buf - 1 - (size_t)*n;
    if (len > room) len = room;
    memcpy(httpd_engine.header_buf + *n, text, len);
    *n += (int)len;
    httpd_engine.header_buf[*n] = 0;
}

// Appends the decimal digits of `v`.
static void put_uint(int *n, uint32_t v) {
    char digits[11];
    int k = (int)sizeof digits - 1;
    digits[k] = 0;
    do {
        digits[--k] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    put(n, digits + k);
}

int httpd_compose_header(httpd_conn *c, int32_t row) {
    // A status that the servlet set goes with its page, empty or not, and a
    // site's page for an error status (resp_mapped) with that status: no
    // error page, and the connection stays as the request left it.
    bool chosen = c->resp_row >= 0 && (row == ROW_200_OK || row == ROW_204_NO_CONTENT);
    if (chosen) row = c->resp_row;
    const status_row *r = &httpd_status_table[row];
    // While newcomers wait in the listen queue for a record, every answer
    // ends its connection, so that the records go round in their order.
    if (httpd_engine.newcomers_wait && row > ROW_101_SWITCHING) c->keep_alive = 0;
    uint32_t body = c->resp_length;
    bool closing = c->keep_alive == 0 || (r->close_after && !chosen);
    // A folder's redirect names where it went (the page leaves it room).
    char location[HTTPD_LOCATION_MAX + 1];
    int32_t location_len = -1;
    if (row == ROW_301_MOVED && c->resp_folder)
        location_len = httpd_encode_uri(c->path, true, c->query, location, sizeof location);
    uint32_t page_cap = PAGE_MAX;
    if (location_len >= 0 && (uint32_t)location_len + 12 + PAGE_MAX > sizeof httpd_engine.header_buf - 224)
        page_cap = (uint32_t)(sizeof httpd_engine.header_buf - 224 - 12 - (uint32_t)location_len);
    // HEAD gets the header its GET would have, the page's length with it,
    // and no page.
    bool head = c->method == METHOD_HEAD;
    bool page = r->error_page && !chosen;
    uint32_t page_len = 0;
    if (page) body = page_len = build_page(row, c->path, page_cap);
    bool get_like = c->method < METHOD_OTHER || page || c->resp_mapped;

    int n = 0;
    if (c->minor_version == 0 || c->minor_version == 1) {
        put(&n, c->minor_version ? "HTTP/1.1 " : "HTTP/1.0 ");
        put(&n, r->text);
        put(&n, "\r\n");
    } else {
        add(&n, "HTTP/1.%i %s\r\n", c->minor_version, r->text);
    }
    if (c->servlet && row > ROW_101_SWITCHING) put(&n, "Cache-Control: no-cache\r\n");
    if (row > ROW_101_SWITCHING && closing && c->minor_version == 1) put(&n, "Connection: close\r\n");
    if (row > ROW_101_SWITCHING && !closing && c->keep_alive == 2) put(&n, "Connection: Keep-Alive\r\n");
    if (get_like && (body != 0 || (chosen && row != ROW_204_NO_CONTENT && row != ROW_304_NOT_MODIFIED))) {
        put(&n, "Content-Length: ");
        put_uint(&n, body);
        put(&n, "\r\n");
    }
    if (get_like && (row == ROW_200_OK || (chosen && body != 0)) && c->content_type) {
        put(&n, "Content-Type: ");
        put(&n, c->content_type);
        put(&n, "\r\n");
    } else if (page) {
        put(&n, "Content-Type: text/html\r\n");
    }
    if (c->file_answer) n = httpd_file_lines(c, row, httpd_engine.header_buf, n, (int)sizeof httpd_engine.header_buf);
    if (!page) {
        // A file's precompressed sibling: the body is its gzip form, and the
        // answer depends on what the request accepts whichever is sent.
        if (c->resp_gzip) put(&n, "Content-Encoding: gzip\r\n");
        if (c->resp_vary) put(&n, "Vary: Accept-Encoding\r\n");
    }
    if (location_len >= 0) {
        put(&n, "Location: ");
        put(&n, location);
        put(&n, "\r\n");
    }
    if (row == ROW_405_NOT_ALLOWED || c->allow_answer) {
        char list[64];
        httpd_method_list(c->allow_answer ? c->allow_methods : HTTPD_METHOD_GET | HTTPD_METHOD_HEAD, list, sizeof list);
        put(&n, "Allow: ");
        put(&n, list);
        put(&n, "\r\n");
    }
    if (c->resp_headers_len) {
        // Checked when they were added: whole lines without CR, LF or NUL
        // but their own line ends.
        memcpy(httpd_engine.header_buf + n, c->resp_headers, c->resp_headers_len);
        n += c->resp_headers_len;
        httpd_engine.header_buf[n] = 0;
    }
    put(&n, "\r\n");
    if (head) page_len = 0;
    memcpy(httpd_engine.header_buf + n, httpd_engine.page_buf, page_len);
    n += (int)page_len;
    if (row != ROW_100_CONTINUE && httpd_access_on()) {
        c->log_status = (uint16_t)atoi(r->text);
        c->log_page_bytes = (uint16_t)page_len;
    }

    return n;
}

int httpd_send_header(httpd_conn *c, int32_t row) {
    int n = httpd_compose_header(c, row);
    int sent = net_send(c->sock, httpd_engine.header_buf, n);
    // A header that went out only in part is not followed by anything: the
    // client must never see a body or a next response behind a cut header.
    if (sent <= 0 || sent < n || httpd_status_table[row].close_after) {
        httpd_conn_close(c);
        return -1;
    }
    c->last_active = plat_ticks();
    return 0;
}
