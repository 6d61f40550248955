// The request echo, /api/request: what the server received of a request of
// any method, as JSON (method, path, query and form fields, header lines,
// cookies, the peer, and the body's length and SHA-256).  The page is
// measured first and reserved whole, then written.
#include <cstdio>
#include <cstring>

#include "demo_servlets/demo_servlets.h"
#include "demo_servlets/sha256.h"
#include "platform/text.h"

// Writes the JSON text in pieces below httpd_printf's limit, never cutting
// a UTF-8 sequence (a sequence split over two calls would be dropped), or
// only counts its bytes.
struct json_out {
    httpd_conn *conn; // null: count only
    uint32_t bytes;
    char piece[512];
    uint32_t fill;

    void flush() {
        if (conn && fill) httpd_printf(conn, "%.*s", (int)fill, piece);
        fill = 0;
    }
    // `n` is at most a short text of the writer's own or one character.
    void raw(const char *text, uint32_t n) {
        bytes += n;
        if (!conn) return;
        if (fill + n > sizeof piece) flush();
        if (n > sizeof piece) n = sizeof piece;
        memcpy(piece + fill, text, n);
        fill += n;
    }
    void raw(const char *text) { raw(text, (uint32_t)strlen(text)); }
};

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes), or
// 0 when it is none: overlong forms, surrogates and code points beyond
// U+10FFFF are no sequence.
static uint32_t utf8_sequence(const uint8_t *p, size_t left) {
    uint32_t n = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
    if (n == 0 || p[0] > 0xf4 || left < n) return 0;
    for (uint32_t i = 1; i < n; i++)
        if ((p[i] & 0xc0) != 0x80) return 0;
    if (n == 3 && ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0))) return 0;
    if (n == 4 && ((p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90))) return 0;
    return n;
}

// `text[0..len)` as a JSON string; a byte that begins no valid UTF-8
// sequence is written as U+FFFD.
static void json_string(json_out &o, const char *text, size_t len) {
    o.raw("\"");
    const uint8_t *p = (const uint8_t *)text;
    for (size_t i = 0; i < len;) {
        uint8_t b = p[i];
        char esc[8];
        if (b == '"' || b == '\\') {
            esc[0] = '\\';
            esc[1] = (char)b;
            o.raw(esc, 2);
        } else if (b < 0x20 || b == 0x7f) {
            snprintf(esc, sizeof esc, "\\u%04x", b);
            o.raw(esc, 6);
        } else if (b < 0x80) {
            o.raw((const char *)p + i, 1);
        } else if (uint32_t n = utf8_sequence(p + i, len - i)) {
            o.raw((const char *)p + i, n);
            i += n;
            continue;
        } else {
            o.raw("\\ufffd", 6);
        }
        i++;
    }
    o.raw("\"");
}

static void json_string(json_out &o, const char *text) { json_string(o, text, strlen(text)); }

// A list of ["name", "value"] pairs of query or form items: null for an
// item that is a bare name.
static void json_items(json_out &o, httpd_conn *c, uint32_t from) {
    o.raw("[");
    for (uint32_t i = 0;; i++) {
        const char *item = httpd_param_at(c, from, i);
        if (!item) break;
        if (i) o.raw(", ");
        const char *eq = strchr(item, '=');
        o.raw("[");
        json_string(o, item, eq ? (size_t)(eq - item) : strlen(item));
        o.raw(", ");
        if (eq)
            json_string(o, eq + 1);
        else
            o.raw("null");
        o.raw("]");
    }
    o.raw("]");
}

static void json_headers(json_out &o, httpd_conn *c) {
    o.raw("[");
    const char *name, *value;
    for (uint32_t i = 0; httpd_get_header_at(c, i, &name, &value) == 0; i++) {
        if (i) o.raw(", ");
        o.raw("[");
        json_string(o, name);
        o.raw(", ");
        json_string(o, value);
        o.raw("]");
    }
    o.raw("]");
}

// The pairs of every Cookie header, in order, as they came (no quotes
// removed); a pair without '=' has the value null.
static void json_cookies(json_out &o, httpd_conn *c) {
    o.raw("[");
    const char *name, *value;
    bool first = true;
    for (uint32_t i = 0; httpd_get_header_at(c, i, &name, &value) == 0; i++) {
        if (plat_strcasecmp(name, "Cookie") != 0) continue;
        for (const char *p = value; *p;) {
            const char *end = strchr(p, ';');
            if (!end) end = p + strlen(p);
            const char *a = p, *b = end;
            while (a < b && (*a == ' ' || *a == '\t')) a++;
            while (b > a && (b[-1] == ' ' || b[-1] == '\t')) b--;
            if (a < b) {
                const char *eq = (const char *)memchr(a, '=', (size_t)(b - a));
                o.raw(first ? "[" : ", [");
                first = false;
                json_string(o, a, (size_t)((eq ? eq : b) - a));
                o.raw(", ");
                if (eq)
                    json_string(o, eq + 1, (size_t)(b - eq - 1));
                else
                    o.raw("null");
                o.raw("]");
            }
            p = *end ? end + 1 : end;
        }
    }
    o.raw("]");
}

static const char *method_name(int32_t flag) {
    static const struct {
        int32_t flag;
        const char *name;
    } names[] = {{HTTPD_METHOD_GET, "GET"},        {HTTPD_METHOD_HEAD, "HEAD"},   {HTTPD_METHOD_POST, "POST"},
                 {HTTPD_METHOD_PUT, "PUT"},        {HTTPD_METHOD_PATCH, "PATCH"}, {HTTPD_METHOD_DELETE, "DELETE"},
                 {HTTPD_METHOD_OPTIONS, "OPTIONS"}};
    for (const auto &n : names)
        if (n.flag == flag) return n.name;
    return "?";
}

// The whole document; `digest` is the body's SHA-256 in hexadecimal.
static void json_request(json_out &o, httpd_conn *c, uint32_t body_len, const char *digest) {
    char text[96];
    o.raw("{\"method\": \"");
    o.raw(method_name(httpd_get_method(c)));
    o.raw("\", \"path\": ");
    json_string(o, httpd_get_path(c));
    o.raw(",\n \"query\": ");
    json_items(o, c, HTTPD_FROM_QUERY);
    o.raw(",\n \"form\": ");
    json_items(o, c, HTTPD_FROM_FORM);
    o.raw(",\n \"headers\": ");
    json_headers(o, c);
    o.raw(",\n \"cookies\": ");
    json_cookies(o, c);
    char peer[64] = "";
    uint16_t port = 0;
    if (httpd_get_peer(c, peer, sizeof peer, &port) < 0) peer[0] = 0;
    o.raw(",\n \"peer\": {\"address\": ");
    json_string(o, peer);
    snprintf(text, sizeof text, ", \"port\": %u},\n \"body\": {\"length\": %u, \"sha256\": \"", (unsigned)port,
             (unsigned)body_len);
    o.raw(text);
    o.raw(digest);
    o.raw("\"}}\n");
}

int32_t my_request_servlet(httpd_conn *conn) {
    uint32_t len = 0;
    const uint8_t *body = httpd_get_body(conn, &len);
    sha256_state hash;
    sha256_init(&hash);
    if (body) sha256_update(&hash, body, len);
    uint8_t digest[SHA256_BYTES];
    sha256_final(&hash, digest);
    char hex[SHA256_HEX + 1];
    sha256_hex(digest, hex);

    json_out count = {nullptr, 0, {}, 0};
    json_request(count, conn, len, hex);
    // "\n" goes out as CR LF: one more byte for each.
    int32_t r = httpd_reserve_output(conn, count.bytes + 8);
    if (r == HTTPD_LATER) return r;
    if (r != 0) return HTTPD_TOO_LARGE; // more than the output memory can ever hold
    if (httpd_set_content_type(conn, "application/json") != 0) return HTTPD_ERROR;
    json_out out = {conn, 0, {}, 0};
    json_request(out, conn, len, hex);
    out.flush();
    return HTTPD_OK;
}
