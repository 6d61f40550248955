// The request parser: request header bytes, in pieces of any size, to the
// request fields of the connection.  Lines end only at CR LF; a line that
// begins with white space is folded onto the one before it, decided when
// its first character arrives; the request line, the three headers the
// server understands and the URI with its decoded path and query.  Works
// on the connection record alone: no socket, no answer, no clock.
//
//   the method table; the request fields' reset
//   URI: decoding into path and query, and encoding them back
//   lines: the request line and its version, the headers understood, the kept
//   header lines, the collection of lines byte by byte, httpd_parse
#include <cstdio>
#include <cstring>
#include "httpd/engine.h"
#include "platform/text.h"

#define HTTPD_METHOD_NAME(code, name) name,
static const char *const httpd_methods[] = {HTTPD_METHODS(HTTPD_METHOD_NAME)};
static_assert(sizeof httpd_methods / sizeof *httpd_methods == METHOD_OTHER,
              "one method name per code below METHOD_OTHER");

const char *httpd_method_name(uint32_t method) { return method < METHOD_OTHER ? httpd_methods[method] : "-"; }

uint32_t httpd_method_list(uint32_t flags, char *out, uint32_t space) {
    uint32_t n = 0;
    if (space == 0) return 0;
    for (uint32_t m = 0; m < METHOD_OTHER; m++) {
        if (!(flags & httpd_method_flag(m))) continue;
        const char *name = httpd_methods[m];
        uint32_t len = (uint32_t)strlen(name), sep = n ? 2 : 0;
        if (n + sep + len >= space) break;
        if (sep) memcpy(out + n, ", ", 2);
        memcpy(out + n + sep, name, len);
        n += sep + len;
    }
    out[n] = 0;
    return n;
}

void httpd_request_fields_reset(httpd_conn *c) {
    c->head_used = 0;
    c->head_over = 0;
    c->allow_answer = 0;
    c->allow_methods = 0;
    c->resp_row = -1;
    c->resp_headers_len = 0;
    c->accept_coding = 0;
    c->resp_gzip = c->resp_vary = c->resp_folder = c->resp_mapped = 0;
    c->req_content_length = 0;
    c->body = nullptr;
    c->body_avail = 0;
    c->body_framing = BODY_NONE;
    c->body_keep = 1;
    c->servlet_stage = STAGE_NEW;
}

// ------------------------------------------------------------------ URI ----

static int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = (char)plat_lower(ch);
    return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

int32_t httpd_parse_uri(httpd_conn *c, const char *text) {
    const char *p = text;
    const char *colon = strchr(text, ':');
    if (colon) {
        if (colon[1] != '/' || colon[2] != '/') return ROW_400_BAD_REQUEST;
        // An absolute URI: its path begins after the host, so that it names
        // the same resource as the path alone.
        const char *q = colon + 3;
        while (*q && *q != ' ' && *q != '/') q++;
        if (*q != '/') return ROW_400_BAD_REQUEST;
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
            int hi = hex_digit(p[0]), lo = hi < 0 ? -1 : hex_digit(p[1]);
            if (lo >= 0) {
                v = (unsigned)(hi * 16 + lo); // the usual form, two hex digits
            } else if (!p[0] || p[0] == ' ' || !p[1] || p[1] == ' ' || sscanf(p, "%02x", &v) != 1) {
                out[n] = 0;
                return ROW_400_BAD_REQUEST;
            }
            // A NUL would end the path early: "/a.html%00.txt" must not name
            // "/a.html".
            if (v == 0 && !in_query) {
                out[n] = 0;
                return ROW_400_BAD_REQUEST;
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
            return ROW_414_URI_TOO_LARGE;
        }
    }
    out[n] = 0;
    if (in_query) out[n + 1] = 0;
    if (!c->path[0]) return ROW_400_BAD_REQUEST;
    return 0;
}

// Bytes that stand for themselves in a path: letters, digits and
// "-._~!$&'()*+,;=@/"; in a query item not '&' and '+', which the decoding
// reads otherwise.  ':' and '?' are encoded everywhere, as the parser would
// take a ':' for an absolute URI and a second '?' for a new query.
static bool uri_plain(uint8_t ch, bool in_query) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
    if (!ch || !strchr("-._~!$&'()*+,;=@/", ch)) return false;
    return !in_query || (ch != '&' && ch != '+');
}

static bool encode_text(const char *text, bool in_query, char *out, uint32_t space, uint32_t *n) {
    static const char hex[] = "0123456789ABCDEF";
    for (const uint8_t *p = (const uint8_t *)text; *p; p++) {
        bool plain = uri_plain(*p, in_query);
        if (*n + (plain ? 1 : 3) >= space) return false;
        if (plain) {
            out[(*n)++] = (char)*p;
        } else {
            out[(*n)++] = '%';
            out[(*n)++] = hex[*p >> 4];
            out[(*n)++] = hex[*p & 15];
        }
    }
    return true;
}

int32_t httpd_encode_uri(const char *path, bool slash, const char *query, char *out, uint32_t space) {
    uint32_t n = 0;
    if (space == 0 || !encode_text(path, false, out, space, &n)) return -1;
    if (slash) {
        if (n + 1 >= space) return -1;
        out[n++] = '/';
    }
    for (const char *item = query; *item; item += strlen(item) + 1) {
        if (n + 1 >= space) return -1;
        out[n++] = item == query ? '?' : '&';
        if (!encode_text(item, true, out, space, &n)) return -1;
    }
    out[n] = 0;
    return (int32_t)n;
}

// ---------------------------------------------------------------- lines ----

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

// The method word; a word that merely begins with GET or HEAD counts as
// that method, as it always has; the others are matched whole.
static uint32_t method_of(const char *line) {
    for (uint32_t i = 0; i < METHOD_OTHER; i++) {
        size_t n = strlen(httpd_methods[i]);
        if (strncmp(line, httpd_methods[i], n) == 0 && (i <= METHOD_HEAD || line[n] == ' ' || line[n] == 0)) return i;
    }
    return METHOD_OTHER;
}

// Up to nine digits: a number that cannot overflow.
static const char *short_number(const char *p, unsigned *out) {
    unsigned n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 9; p++, digits++) n = n * 10 + (unsigned)(*p - '0');
    if (digits == 0 || (*p >= '0' && *p <= '9')) return nullptr;
    *out = n;
    return p;
}

// The two numbers of the version, as the scan "%u.%u" reads them.  The usual
// form, digits, a dot and digits, is read here; any other text goes to the
// scan itself, so that every odd form reads as it always has.
static bool read_version(const char *p, unsigned *major, unsigned *minor) {
    const char *q = short_number(p, major);
    if (q && *q == '.' && short_number(q + 1, minor)) return true;
    return sscanf(p, "%u.%u", major, minor) == 2;
}

// 0, or the row that refuses the request.  Errors of the line are found
// before the version is read, so their status line says HTTP/1.0.  A known
// method beyond GET and HEAD is read whole: whether its servlet takes it
// is decided once the header is complete.
static int32_t request_line(httpd_conn *c, const char *line) {
    c->method = method_of(line);
    if (c->method == METHOD_OTHER) return ROW_501_NOT_IMPLEMENTED;
    const char *p = skip_word(line);
    int32_t row = httpd_parse_uri(c, p);
    if (row != 0) return row;
    p = skip_word(p);
    unsigned major, minor;
    if (plat_strncasecmp(p, "HTTP/", 5) == 0 && read_version(p + 5, &major, &minor) && major && minor)
        c->minor_version = 1;
    if (!c->minor_version) c->keep_alive = c->body_keep = 0;
    return 0;
}

// A request line that does not fit the line buffer: its first 511
// characters still say what the error page shows (and a refused method or
// a broken URI is answered as such); otherwise the URI is too large.
static int32_t request_line_too_long(httpd_conn *c) {
    c->line[HTTPD_LINE_MAX] = 0;
    c->method = method_of(c->line);
    if (c->method > METHOD_HEAD) return ROW_501_NOT_IMPLEMENTED;
    int32_t row = httpd_parse_uri(c, skip_word(c->line));
    return row != 0 ? row : ROW_414_URI_TOO_LARGE;
}

// Content-Length is one plain decimal number of at most ten digits that
// fits in 32 bits, with nothing but spaces behind it.
static bool read_length(const char *v, uint32_t *out) {
    uint64_t n = 0;
    int digits = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        if (++digits > 10) return false;
        n = n * 10 + (uint64_t)(*v - '0');
    }
    if (digits == 0 || n > UINT32_MAX) return false;
    if (*skip_spaces(v)) return false;
    *out = (uint32_t)n;
    return true;
}

// A request body is not read unless a servlet takes it, so the connection
// must not be reused: no later header may make it persistent again.  What
// the headers ask for beside the body is kept in body_keep, for a body that
// is read after all.
static void body_is_unread(httpd_conn *c) {
    c->keep_alive = 0;
    c->body_unread = 1;
}

// 0, or the row that refuses the request.  Headers are recognised by the
// leading characters of the line.
static int32_t header_line(httpd_conn *c, const char *line) {
    if (plat_strncasecmp(line, "Connection", 10) == 0) {
        const char *v = header_value(line + 10);
        if (plat_strncasecmp(v, "close", 5) == 0) {
            c->keep_alive = c->body_keep = 0;
        } else if (plat_strncasecmp(v, "Keep-Alive", 10) == 0) {
            if (!c->body_unread) c->keep_alive = 2;
            c->body_keep = 2;
        }
    } else if (plat_strncasecmp(line, "Content-Length", 14) == 0) {
        // A length that cannot be told for sure, or a second framing of the
        // body, would let the body be read as a next request.
        uint32_t n;
        if (!read_length(header_value(line + 14), &n) || c->coding_seen ||
            (c->length_seen && n != c->req_content_length))
            return ROW_400_BAD_REQUEST;
        c->length_seen = 1;
        c->req_content_length = n;
        if (n != 0) {
            body_is_unread(c);
            c->body_framing = BODY_LENGTH;
        }
    } else if (plat_strncasecmp(line, "Expect", 6) == 0) {
        if (plat_strncasecmp(header_value(line + 6), "100-continue", 12) != 0) return ROW_417_EXPECTATION;
        if (c->minor_version == 1) c->expect_continue = 1;
    } else if (plat_strncasecmp(line, "Accept-Encoding", 15) == 0 && *skip_spaces(line + 15) == ':') {
        httpd_accept_encoding(header_value(line + 15), &c->accept_coding);
    } else if (plat_strncasecmp(line, "Transfer-Encoding", 17) == 0) {
        if (c->length_seen) return ROW_400_BAD_REQUEST;
        c->coding_seen = 1;
        body_is_unread(c); // a body in any coding is not read either
        // "chunked" alone is the coding the server reads; a list of codings
        // or any other one it does not.
        const char *v = header_value(line + 17);
        size_t n = strlen(v);
        while (n > 0 && v[n - 1] == ' ') n--;
        bool chunked = n == 7 && plat_strncasecmp(v, "chunked", 7) == 0;
        c->body_framing = chunked && c->body_framing == BODY_NONE ? BODY_CHUNKED : BODY_CODING;
    }
    return 0;
}

// Keeps a header line for the servlet calls as "name\0value\0": the name
// up to the ':', the value without the white space around it.  A line
// without a ':' is none a servlet could name; a line that finds no room
// marks the store as overflowed.
static void keep_line(httpd_conn *c, const char *line) {
    const char *colon = strchr(line, ':');
    if (!colon || colon == line) return;
    size_t name = (size_t)(colon - line);
    while (name > 0 && line[name - 1] == ' ') name--;
    const char *v = skip_spaces(colon + 1);
    size_t value = strlen(v);
    while (value > 0 && v[value - 1] == ' ') value--;
    if (name + value + 2 > (size_t)(HTTPD_HEAD_STORE - c->head_used)) {
        c->head_over = 1;
        return;
    }
    char *out = c->head_store + c->head_used;
    memcpy(out, line, name);
    out[name] = 0;
    memcpy(out + name + 1, v, value);
    out[name + 1 + value] = 0;
    c->head_used = (uint16_t)(c->head_used + name + value + 2);
}

const char *httpd_kept_header(const httpd_conn *c, const char *name) {
    for (uint32_t at = 0; at < c->head_used;) {
        const char *n = c->head_store + at;
        const char *v = n + strlen(n) + 1;
        if (plat_strcasecmp(n, name) == 0) return v;
        at = (uint32_t)(v + strlen(v) + 1 - c->head_store);
    }
    return nullptr;
}

// The line collected so far is complete: parse it and start the next one.
// 0, or the row that refuses the request.
static int32_t end_line(httpd_conn *c) {
    bool skipped = c->line_skip;
    if (c->line_len == 0 && !c->line_unindented) c->line[c->line_len++] = ' '; // white space alone
    c->line[c->line_len] = 0;
    c->line_len = 0;
    c->line_unindented = 1;
    c->line_ended = 0;
    c->line_skip = 0;
    if (skipped) {
        c->head_over = 1; // a header line that did not fit is ignored whole
        return 0;
    }
    if (c->method == METHOD_NONE) return request_line(c, c->line);
    keep_line(c, c->line);
    return header_line(c, c->line);
}

// Appends a character to the line.  A header line that grows past the
// buffer is skipped up to its end; a request line that does is refused.
static int32_t append(httpd_conn *c, char ch) {
    if (c->line_skip) return 0;
    if (c->line_len == HTTPD_LINE_MAX) {
        if (c->method == METHOD_NONE) return request_line_too_long(c);
        c->line_skip = 1;
        return 0;
    }
    c->line[c->line_len++] = ch;
    return 0;
}

// One byte of the header.  PARSE_MORE, PARSE_DONE at the empty line that
// ends it, or PARSE_ERROR with the row.
static int32_t take(httpd_conn *c, char ch, int32_t *row) {
    if (++c->head_bytes > HTTPD_HEAD_MAX) {
        *row = ROW_400_BAD_REQUEST;
        return PARSE_ERROR;
    }
    if (ch == '\t') ch = ' ';
    if (c->line_ended) {
        if (ch == ' ') {
            // A continuation: joined to the line before it, white space and all.
            c->line_ended = 0;
            *row = append(c, ch);
            return *row ? PARSE_ERROR : PARSE_MORE;
        }
        if ((*row = end_line(c)) != 0) return PARSE_ERROR;
    }
    if (ch == 0) {
        // Text after a NUL would be read differently by different readers.
        *row = ROW_400_BAD_REQUEST;
        return PARSE_ERROR;
    }
    if (c->line_cr) {
        c->line_cr = 0;
        if (ch == '\n') {
            if (c->line_len == 0 && c->line_unindented && !c->line_skip) {
                // The empty line ends the header at once.  As the first line
                // of a request it is no request line at all.
                if (c->method == METHOD_NONE) {
                    *row = ROW_501_NOT_IMPLEMENTED;
                    return PARSE_ERROR;
                }
                return PARSE_DONE;
            }
            c->line_ended = 1;
            return PARSE_MORE;
        }
        if ((*row = append(c, '\r')) != 0) return PARSE_ERROR; // a lone CR is an ordinary character
    }
    if (ch == '\r') {
        c->line_cr = 1;
        return PARSE_MORE;
    }
    if (ch == ' ' && c->line_len == 0 && !c->line_skip) {
        // White space before the request line is dropped.
        c->line_unindented = 0;
        return PARSE_MORE;
    }
    *row = append(c, ch);
    return *row ? PARSE_ERROR : PARSE_MORE;
}

// The ordinary characters from buf[i] on that `take` would only append to
// the line, copied in one step: none that ends, folds or cuts a line, and
// no more than the line and the header have room for.  Returns the index of
// the first character left for `take`.
static uint32_t take_plain(httpd_conn *c, const uint8_t *buf, uint32_t i, uint32_t len) {
    if (c->line_ended || c->line_cr || c->line_skip || c->head_bytes >= HTTPD_HEAD_MAX ||
        (c->line_len == 0 && buf[i] == ' '))
        return i;
    uint32_t room = HTTPD_LINE_MAX - c->line_len;
    if (room > HTTPD_HEAD_MAX - c->head_bytes) room = HTTPD_HEAD_MAX - c->head_bytes;
    if (room > len - i) room = len - i;
    uint32_t n = 0;
    while (n < room && buf[i + n] != '\r' && buf[i + n] != '\t' && buf[i + n] != 0) n++;
    memcpy(c->line + c->line_len, buf + i, n);
    c->line_len += n;
    c->head_bytes += n;
    return i + n;
}

int32_t httpd_parse(httpd_conn *c, const uint8_t *buf, uint32_t len, uint32_t *used, int32_t *row) {
    *row = 0;
    for (uint32_t i = 0; i < len; i++) {
        i = take_plain(c, buf, i, len);
        if (i == len) break;
        int32_t r = take(c, (char)buf[i], row);
        if (r != PARSE_MORE) {
            *used = i + 1;
            return r;
        }
    }
    *used = len;
    return PARSE_MORE;
}
