// multipart/form-data bodies parsed as they stream in: the boundary from
// the Content-Type value, the delimiter searched for in the bytes, each
// part's header lines (Content-Disposition's name and filename, and
// Content-Type), and the part's bytes handed out as spans.  A delimiter
// begins with the only CR it holds, so a partial match that fails holds
// no later start of one: the bytes held are handed out from the delimiter
// itself and the search goes on at the byte that failed.
#include <cstring>

#include "platform/text.h"
#include "servlet/multipart.h"

enum : uint32_t {
    S_PREAMBLE, // before the first delimiter: bytes dropped
    S_DATA,     // a part's bytes
    S_AFTER,    // right after a delimiter: "--", white space or CR
    S_DASH,     // the second '-' of the closing delimiter
    S_PAD,      // white space after a delimiter, up to its CR
    S_DELIM_LF, // the LF behind a delimiter
    S_HEAD,     // inside a header line of a part
    S_HEAD_LF,  // the LF of a header line
    S_EPILOGUE, // after the closing delimiter: bytes dropped
    S_REFUSED,
};

// ---------------------------------------------------------- the boundary ----

static bool is_space(char ch) { return ch == ' ' || ch == '\t'; }

static const char *skip_ows(const char *p) {
    while (is_space(*p)) p++;
    return p;
}

// The characters of a token (a header parameter's name or bare value).
static bool is_token_char(uint8_t ch) { return ch > 32 && ch < 127 && !strchr("\"(),/:;<=>?@[\\]{}", ch); }

// Characters a boundary may hold; a space may not be its last.
static bool is_boundary_char(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           (ch && strchr("'()+_,-./:=? ", ch));
}

// Reads one parameter value at *p, a token or a quoted string, into
// out[0..max] with its NUL (out null: read and dropped); *p ends behind it.
// False when it does not fit.  In a quoted string a backslash escapes '"'
// and itself only, so that a Windows path keeps its backslashes; an
// unterminated quoted string runs to the end of the text.
static bool param_value(const char **p, char *out, uint32_t max) {
    const char *q = *p;
    uint32_t n = 0;
    bool fits = true;
    auto keep = [&](char ch) {
        if (!out) return;
        if (n == max)
            fits = false;
        else
            out[n++] = ch;
    };
    if (*q == '"') {
        for (q++; *q && *q != '"'; q++) {
            if (*q == '\\' && (q[1] == '"' || q[1] == '\\')) q++;
            keep(*q);
        }
        if (*q == '"') q++;
    } else {
        for (; *q && *q != ';' && !is_space(*q); q++) keep(*q);
    }
    if (out) out[fits ? n : 0] = 0;
    *p = q;
    return fits;
}

// Calls `found` with each parameter name after the first word of a header
// value ("form-data; name=x", "multipart/form-data; boundary=y"), with *p
// at its value (after '='); `found` reads the value or leaves it.  Stops at
// text that is no parameter.  False when `found` refused.
template <class F> static bool each_param(const char *p, F found) {
    while (*p && *p != ';') p++;
    while (*p == ';') {
        p = skip_ows(p + 1);
        const char *name = p;
        while (is_token_char((uint8_t)*p) && *p != '=') p++;
        size_t name_len = (size_t)(p - name);
        p = skip_ows(p);
        if (*p == '=') {
            p = skip_ows(p + 1);
            const char *at = p;
            if (!found(name, name_len, &p)) return false;
            if (p == at) param_value(&p, nullptr, 0); // `found` left the value
        }
        p = skip_ows(p);
        if (*p && *p != ';') return true; // not a parameter: the rest is ignored
    }
    return true;
}

static bool name_is(const char *name, size_t len, const char *want) {
    return len == strlen(want) && plat_strncasecmp(name, want, len) == 0;
}

static int32_t refuse(httpd_multipart *m, int32_t error) {
    m->state = S_REFUSED;
    m->error = error;
    return HTTPD_MULTIPART_BAD;
}

int32_t httpd_multipart_init(httpd_multipart *m, const char *content_type) {
    memset(m, 0, sizeof *m);
    m->state = S_PREAMBLE;
    static const char kType[] = "multipart/form-data";
    const char *p = skip_ows(content_type ? content_type : "");
    if (plat_strncasecmp(p, kType, sizeof kType - 1) != 0) return refuse(m, HTTPD_MULTIPART_E_TYPE);
    p = skip_ows(p + sizeof kType - 1);
    if (*p != ';') return refuse(m, HTTPD_MULTIPART_E_TYPE);
    char boundary[HTTPD_BOUNDARY_MAX + 1] = "";
    bool ok = true, seen = false;
    each_param(p, [&](const char *name, size_t len, const char **v) {
        if (!name_is(name, len, "boundary") || seen) return true;
        seen = true;
        ok = param_value(v, boundary, HTTPD_BOUNDARY_MAX);
        return true;
    });
    size_t n = strlen(boundary);
    if (!ok || n == 0 || boundary[n - 1] == ' ') return refuse(m, HTTPD_MULTIPART_E_TYPE);
    for (size_t i = 0; i < n; i++)
        if (!is_boundary_char(boundary[i])) return refuse(m, HTTPD_MULTIPART_E_TYPE);
    memcpy(m->delim, "\r\n--", 4);
    memcpy(m->delim + 4, boundary, n);
    m->delim_len = (uint32_t)(4 + n);
    // The first delimiter may begin the body: as if a CR LF came before it.
    m->matched = 2;
    return 0;
}

// ---------------------------------------------------------- the headers ----

// The value of header line `line` when its name is `name` (case ignored),
// with the white space around it dropped (the end is cut in place); null
// for another header.
static char *header_value(char *line, const char *name) {
    size_t n = strlen(name);
    if (plat_strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    char *v = (char *)skip_ows(line + n + 1);
    size_t len = strlen(v);
    while (len && is_space(v[len - 1])) v[--len] = 0;
    return v;
}

// One complete header line of a part.  0, or the refusal.
static int32_t header_line(httpd_multipart *m) {
    m->line[m->line_len] = 0;
    m->line_len = 0;
    if (char *v = header_value(m->line, "Content-Type")) {
        if (strlen(v) > HTTPD_PART_TYPE_MAX) return refuse(m, HTTPD_MULTIPART_E_FIELD);
        strcpy(m->type, v);
    } else if ((v = header_value(m->line, "Content-Disposition")) != nullptr) {
        bool ok = each_param(v, [&](const char *name, size_t len, const char **p) {
            if (name_is(name, len, "name")) return param_value(p, m->name, HTTPD_PART_NAME_MAX);
            if (name_is(name, len, "filename")) {
                m->has_filename = 1;
                return param_value(p, m->filename, HTTPD_PART_FILE_MAX);
            }
            return true; // filename* and the rest: skipped
        });
        if (!ok) return refuse(m, HTTPD_MULTIPART_E_FIELD);
    }
    return 0;
}

static void begin_part(httpd_multipart *m) {
    m->name[0] = m->filename[0] = m->type[0] = 0;
    m->has_filename = 0;
    m->head_bytes = 0;
    m->line_len = 0;
    m->parts++;
    m->state = S_HEAD;
}

// One byte of the framing between parts' bytes.  HTTPD_MULTIPART_MORE, or
// the event or refusal it ends with.
static int32_t frame_byte(httpd_multipart *m, uint8_t ch) {
    switch (m->state) {
    case S_AFTER:
        if (ch == '-') {
            m->state = S_DASH;
            return HTTPD_MULTIPART_MORE;
        }
        m->state = S_PAD;
        [[fallthrough]];
    case S_PAD:
        if (is_space((char)ch)) return HTTPD_MULTIPART_MORE;
        if (ch != '\r') return refuse(m, HTTPD_MULTIPART_E_DELIM);
        m->state = S_DELIM_LF;
        return HTTPD_MULTIPART_MORE;
    case S_DASH:
        if (ch != '-') return refuse(m, HTTPD_MULTIPART_E_DELIM);
        m->state = S_EPILOGUE;
        return HTTPD_MULTIPART_DONE;
    case S_DELIM_LF:
        if (ch != '\n') return refuse(m, HTTPD_MULTIPART_E_DELIM);
        begin_part(m);
        return HTTPD_MULTIPART_MORE;
    case S_HEAD:
    case S_HEAD_LF:
        if (++m->head_bytes > HTTPD_PART_HEAD_MAX) return refuse(m, HTTPD_MULTIPART_E_HEAD);
        if (m->state == S_HEAD_LF) {
            if (ch != '\n') return refuse(m, HTTPD_MULTIPART_E_LINE);
            if (m->line_len == 0) {
                m->state = S_DATA;
                m->matched = 0;
                return HTTPD_MULTIPART_PART;
            }
            m->state = S_HEAD;
            return header_line(m) == 0 ? HTTPD_MULTIPART_MORE : HTTPD_MULTIPART_BAD;
        }
        if (ch == '\r') {
            m->state = S_HEAD_LF;
            return HTTPD_MULTIPART_MORE;
        }
        if (ch == '\n' || ch == 0 || m->line_len == HTTPD_PART_LINE_MAX) return refuse(m, HTTPD_MULTIPART_E_LINE);
        m->line[m->line_len++] = (char)ch;
        return HTTPD_MULTIPART_MORE;
    }
    return refuse(m, HTTPD_MULTIPART_E_DELIM); // not reached: the other states are the caller's
}

// ----------------------------------------------------------- the bytes ----

int32_t httpd_multipart_take(httpd_multipart *m, const uint8_t *buf, uint32_t len, uint32_t *used, const uint8_t **data,
                             uint32_t *data_len) {
    *data = buf;
    *data_len = 0;
    *used = 0;
    if (m->state == S_REFUSED) return HTTPD_MULTIPART_BAD;
    if (m->state == S_EPILOGUE) {
        *used = len;
        return HTTPD_MULTIPART_DONE;
    }
    uint32_t i = 0;
    while (i < len) {
        if (m->state != S_PREAMBLE && m->state != S_DATA) {
            int32_t r = frame_byte(m, buf[i++]);
            if (r == HTTPD_MULTIPART_MORE) continue;
            *used = r == HTTPD_MULTIPART_DONE ? len : i;
            return r;
        }
        bool keep = m->state == S_DATA;
        if (m->matched) {
            while (i < len && m->matched < m->delim_len && buf[i] == (uint8_t)m->delim[m->matched]) {
                m->matched++;
                i++;
            }
            if (m->matched == m->delim_len) {
                m->matched = 0;
                m->state = S_AFTER;
                if (!keep) continue;
                *used = i;
                return HTTPD_MULTIPART_PART_END;
            }
            if (i == len) break; // the match goes on in the next piece
            // buf[i] breaks the match: what matched was data after all.
            uint32_t held = m->matched;
            m->matched = 0;
            if (!keep) continue;
            *data = (const uint8_t *)m->delim;
            *data_len = held;
            *used = i;
            return HTTPD_MULTIPART_DATA;
        }
        // Every byte before the next CR is data.
        const uint8_t *cr = (const uint8_t *)memchr(buf + i, '\r', len - i);
        uint32_t end = cr ? (uint32_t)(cr - buf) : len;
        if (end > i) {
            if (keep) {
                *data = buf + i;
                *data_len = end - i;
                *used = end;
                return HTTPD_MULTIPART_DATA;
            }
            i = end;
            continue;
        }
        m->matched = 1; // the CR that begins a delimiter
        i++;
    }
    *used = len;
    return HTTPD_MULTIPART_MORE;
}

int32_t httpd_multipart_finish(httpd_multipart *m) {
    if (m->state == S_EPILOGUE) return HTTPD_MULTIPART_DONE;
    if (m->state != S_REFUSED) refuse(m, HTTPD_MULTIPART_E_UNCLOSED);
    return HTTPD_MULTIPART_BAD;
}
