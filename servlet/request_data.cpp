// What a servlet reads of its request besides the query: the method, the
// path, the header lines that the parser kept in the connection's store, the cookies
// of its Cookie headers and the client's address.  Reads the connection
// record alone (the address from its socket); allocates nothing.
#include <cstring>

#include "platform/text.h"
#include "servlet/header_text.h"
#include "servlet/servlet.h"

// A servlet is running for the request, before its response.
static bool in_servlet(const httpd_conn *c) { return c && c->servlet && c->state == CONN_RECEIVING; }

int32_t httpd_get_method(httpd_conn *c) {
    if (!in_servlet(c)) return -1;
    return (int32_t)httpd_method_flag(c->method);
}

// Calls `fn(value, len)` for each kept header line named `name`, in order,
// until it returns false.
template <class F> static void each_header(const httpd_conn *c, const char *name, F fn) {
    for (uint32_t at = 0; at < c->head_used;) {
        const char *n = c->head_store + at;
        size_t nl = strlen(n);
        const char *v = n + nl + 1;
        size_t vl = strlen(v);
        at += (uint32_t)(nl + vl + 2);
        if (plat_strcasecmp(n, name) == 0 && !fn(v, (uint32_t)vl)) return;
    }
}

// Copies `len` bytes into buf[0..space) with a NUL; -2 when they do not fit.
static int32_t copy_out(char *buf, uint32_t space, const char *text, uint32_t len) {
    if (len + 1 > space) {
        if (space > 0) buf[0] = 0;
        return -2;
    }
    memcpy(buf, text, len);
    buf[len] = 0;
    return (int32_t)len;
}

int32_t httpd_get_header_at(httpd_conn *c, uint32_t index, const char **name, const char **value) {
    if (!in_servlet(c) || !name || !value) return -1;
    for (uint32_t at = 0, i = 0; at < c->head_used; i++) {
        const char *n = c->head_store + at;
        const char *v = n + strlen(n) + 1;
        if (i == index) {
            *name = n;
            *value = v;
            return 0;
        }
        at = (uint32_t)(v + strlen(v) + 1 - c->head_store);
    }
    return -1;
}

const char *httpd_get_path(httpd_conn *c) { return in_servlet(c) ? c->path : nullptr; }

int32_t httpd_get_header(httpd_conn *c, const char *name, char *buf, uint32_t space) {
    if (!in_servlet(c) || !name || !buf) return -1;
    uint32_t len = 0;
    bool found = false, fits = true;
    each_header(c, name, [&](const char *v, uint32_t vl) {
        uint32_t sep = found ? 2 : 0;
        found = true;
        if (len + sep + vl + 1 > space) {
            fits = false;
            return false;
        }
        memcpy(buf + len, ", ", sep);
        memcpy(buf + len + sep, v, vl);
        len += sep + vl;
        return true;
    });
    if (!found) return -1;
    if (!fits) {
        if (space > 0) buf[0] = 0;
        return -2;
    }
    buf[len] = 0;
    return (int32_t)len;
}

int32_t httpd_get_cookie(httpd_conn *c, const char *name, char *buf, uint32_t space) {
    if (!in_servlet(c) || !name || !buf) return -1;
    int32_t result = -1;
    each_header(c, "Cookie", [&](const char *v, uint32_t vl) {
        const char *value;
        uint32_t value_len;
        if (!httpd_cookie_find(v, vl, name, &value, &value_len)) return true;
        result = copy_out(buf, space, value, value_len);
        return false;
    });
    return result;
}

int32_t httpd_get_peer(httpd_conn *c, char *buf, uint32_t space, uint16_t *port) {
    if (!in_servlet(c) || !buf || space == 0) return -1;
    int n = net_peer_name(c->sock, buf, space);
    if (n < 0) {
        buf[0] = 0;
        return -1;
    }
    if (port) {
        int p = net_peer_port(c->sock);
        if (p < 0) return -1;
        *port = (uint16_t)p;
    }
    return n;
}
