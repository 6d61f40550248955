// What a servlet sets of its answer besides the page: the status, header
// lines, cookies and redirects.  The lines are checked here (no CR, LF or
// NUL can split the answer) and kept in the connection's fixed area, from
// which the engine copies them into the header it composes.
#include <cstring>

#include "platform/text.h"
#include "servlet/header_text.h"
#include "servlet/servlet.h"

// A servlet is running for the request, before its response.
static bool in_servlet(const httpd_conn *c) { return c && c->servlet && c->state == CONN_RECEIVING; }

int32_t httpd_set_status(httpd_conn *c, int32_t code) {
    if (!in_servlet(c)) return -1;
    int32_t row = httpd_status_row_of_code(code);
    if (row < 0) return -1;
    c->resp_row = row;
    return 0;
}

// The headers that the engine writes itself; a second one would contradict it.
static const char *const engine_headers[] = {"Content-Length", "Content-Type", "Transfer-Encoding", "Connection"};

// Appends "name: value" CR LF to the servlet's lines.  0, -1 refused, -2 no room.
static int32_t add_line(httpd_conn *c, const char *name, const char *value) {
    uint32_t nl = (uint32_t)strlen(name), vl = (uint32_t)strlen(value);
    if (!httpd_header_name_ok(name, nl) || !httpd_header_value_ok(value, vl)) return -1;
    for (const char *h : engine_headers)
        if (plat_strcasecmp(name, h) == 0) return -1;
    uint32_t need = nl + 2 + vl + 2;
    if (need > (uint32_t)HTTPD_RESP_HEADERS_MAX - c->resp_headers_len) return -2;
    char *out = c->resp_headers + c->resp_headers_len;
    memcpy(out, name, nl);
    memcpy(out + nl, ": ", 2);
    memcpy(out + nl + 2, value, vl);
    memcpy(out + nl + 2 + vl, "\r\n", 2);
    c->resp_headers_len = (uint16_t)(c->resp_headers_len + need);
    return 0;
}

int32_t httpd_add_header(httpd_conn *c, const char *name, const char *value) {
    if (!in_servlet(c) || !name || !value) return -1;
    return add_line(c, name, value);
}

int32_t httpd_set_cookie(httpd_conn *c, const char *name, const char *value, const char *path, int32_t max_age,
                         uint32_t flags) {
    if (!in_servlet(c) || !name || !value) return -1;
    uint32_t room = (uint32_t)HTTPD_RESP_HEADERS_MAX - c->resp_headers_len;
    int32_t n = httpd_set_cookie_line(c->resp_headers + c->resp_headers_len, room, name, value, path, max_age, flags);
    if (n < 0) return n == -2 ? -2 : -1;
    c->resp_headers_len = (uint16_t)(c->resp_headers_len + (uint32_t)n);
    return 0;
}

int32_t httpd_redirect(httpd_conn *c, int32_t code, const char *location) {
    if (!in_servlet(c) || !location || !*location) return -1;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return -1;
    int32_t r = add_line(c, "Location", location);
    if (r != 0) return r;
    return httpd_set_status(c, code);
}
