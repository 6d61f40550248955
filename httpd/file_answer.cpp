// The answer of a file: its validators (an entity tag and a modification
// time from the version of the open file), the request's conditions judged
// against them (304, 412), one byte range (206, 416), the Cache-Control
// policy by path prefix or content type, and the header lines that every
// file answer carries.  The judging itself is validators.cpp's.
//
//   the policy
//   validators of a file
//   the answer
//   header lines
#include <cstring>

#include "httpd/engine.h"
#include "httpd/validators.h"
#include "platform/text.h"

// ------------------------------------------------------------ the policy --

// A text of printable ASCII, without CR, LF or other controls, that fits.
static bool text_ok(const char *t) {
    size_t n = strlen(t);
    if (n > HTTPD_CACHE_TEXT_MAX) return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)t[i] < 0x20 || (unsigned char)t[i] > 0x7e) return false;
    return true;
}

int32_t httpd_set_cache_control(const char *match, const char *value) {
    if (httpd_engine.run.running.load()) return -1;
    if (!match) {
        httpd_engine.cache_count = 0;
        return 0;
    }
    if (!*match || !text_ok(match) || (value && !text_ok(value))) return -1;
    uint32_t i = 0;
    while (i < httpd_engine.cache_count && strcmp(httpd_engine.cache_rules[i].match, match) != 0) i++;
    if (i == httpd_engine.cache_count) {
        if (i == HTTPD_CACHE_RULES) return -1;
        httpd_engine.cache_count++;
        memcpy(httpd_engine.cache_rules[i].match, match, strlen(match) + 1);
    }
    const char *v = value ? value : "";
    memcpy(httpd_engine.cache_rules[i].value, v, strlen(v) + 1);
    httpd_engine.lines_shown = -1; // made again with the new value
    return 0;
}

// The Cache-Control value of c's file: the first rule that matches its path
// (letter case ignored, as the drive ignores it) or its content type, else
// "no-cache"; null for a rule without a value.
static const char *cache_value(const httpd_conn *c) {
    for (uint32_t i = 0; i < httpd_engine.cache_count; i++) {
        const httpd_cache_rule &r = httpd_engine.cache_rules[i];
        size_t n = strlen(r.match);
        const char *subject = r.match[0] == '/' ? c->path : c->content_type;
        if (subject && plat_strncasecmp(subject, r.match, n) == 0) return r.value[0] ? r.value : nullptr;
    }
    return "no-cache";
}

// ------------------------------------------------- validators of a file --

static char *dec(char *p, uint32_t v) {
    char d[10];
    int k = 0;
    do {
        d[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (k) *p++ = d[--k];
    return p;
}

static char *hex(char *p, uint64_t v) {
    char d[16];
    int k = 0;
    do {
        d[k++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (k) *p++ = d[--k];
    return p;
}

// The stamp of the version in seconds since 1970, -1 when there is none:
// the files of a writable drive are stamped at their creation, in local
// time, so their stamp says nothing of their last change.
static int64_t stamp_seconds(const fs_version &v) {
    if (v.kind == FS_VERSION_CHANGES) return -1;
    int year = (int)(v.date & 0xffff), month = (int)(v.date >> 16 & 0xff), day = (int)(v.date >> 24);
    int hour = (int)(v.time & 0xff), minute = (int)(v.time >> 8 & 0xff), second = (int)(v.time >> 16 & 0xff);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;
    return httpd_date_seconds(year, month, day, hour, minute, second);
}

// The modification time that the answer names: the stamp, but never later
// than `now`, the answer's Date (a stamp of another host's clock that lies
// ahead of this one's says the file changed now).
static int64_t modified(const fs_version &v, int64_t now) {
    int64_t t = stamp_seconds(v);
    return t >= 0 && now >= 0 && t > now ? now : t;
}

// The entity tag of the version, with its NUL, into out (at least 48
// bytes): the content tag and size of a packed file (the same content in a
// rebuilt image keeps it), the change tag of a writable drive's file, and
// for an image without tags a weak tag of its stamp and size.
static void etag_text(const fs_version &v, char *out) {
    char *p = out;
    if (v.kind == FS_VERSION_STAMP) {
        memcpy(p, "W/\"", 3);
        p = hex(p + 3, (uint64_t)(stamp_seconds(v) < 0 ? 0 : stamp_seconds(v)));
        *p++ = '-';
        p = hex(p, v.size);
    } else if (v.kind == FS_VERSION_CHANGES) {
        memcpy(p, "\"w", 2);
        p = hex(p + 2, v.tag);
        *p++ = '-';
        p = hex(p, v.size);
    } else {
        *p++ = '"';
        p = hex(p, v.size);
        *p++ = '-';
        p = hex(p, v.tag);
    }
    *p++ = '"';
    *p = 0;
}

// The answer's Date: the text of the current second, formatted once a
// second (server thread); null when the host has no clock.
static const char *date_now(int64_t *now) {
    *now = plat_utc_seconds();
    if (*now < 0) return nullptr;
    if (*now != httpd_engine.date_shown) {
        httpd_date_format(*now, httpd_engine.date_text);
        httpd_engine.date_shown = *now;
    }
    return httpd_engine.date_text;
}

static_assert(sizeof httpd_engine.date_text > HTTPD_DATE_LEN, "room for a date");

// ------------------------------------------------------------- the answer --

// A header alone, the file's bytes not sent.
static void header_only(httpd_conn *c, int32_t row) {
    c->resp_length = 0;
    if (httpd_send_header(c, row) == 0) httpd_end_request(c);
}

void httpd_send_file(httpd_conn *c) {
    c->file_answer = 1;
    c->resp_offset = 0;
    c->file_size = c->resp_length;
    // c->version is the open file's, taken by httpd_resolve.
    c->cache_control = cache_value(c);
    httpd_conditions cond = {};
    if (c->head_used != 0 && httpd_conditions_gather(&cond, c->head_store, c->head_used)) {
        char etag[48];
        etag_text(c->version, etag);
        int64_t now;
        date_now(&now);
        httpd_validators v = {etag, modified(c->version, now), now};
        httpd_verdict verdict = httpd_conditions_judge(&cond, &v, true);
        if (verdict == HTTPD_VERDICT_NOT_MODIFIED) {
            header_only(c, ROW_304_NOT_MODIFIED);
            return;
        }
        if (verdict == HTTPD_VERDICT_FAILED) {
            header_only(c, ROW_412_PRECONDITION);
            return;
        }
        // Ranges are defined for GET alone; an empty file is answered as
        // it always was.
        if (cond.range_lines == 1 && c->method == METHOD_GET && c->resp_length > 0 && httpd_if_range_holds(&cond, &v)) {
            uint64_t first, last;
            httpd_range_kind k = httpd_range_parse(cond.range, c->resp_length, &first, &last);
            if (k == HTTPD_RANGE_UNSATISFIABLE) {
                header_only(c, ROW_416_RANGE);
                return;
            }
            if (k == HTTPD_RANGE_ONE && fs_seek(c->file, (int32_t)first, 0) == (int32_t)first) {
                c->resp_offset = (uint32_t)first;
                c->resp_length = (uint32_t)(last - first + 1);
                c->resp_row = ROW_206_PARTIAL;
            }
        }
    }
    httpd_send_resource(c);
}

// ----------------------------------------------------------- header lines --

// Appends the `len` bytes of `text` at out[n], within `cap` bytes (the NUL
// included).
static int put_n(char *out, int n, int cap, const char *text, size_t len) {
    if (len > (size_t)(cap - 1 - n)) len = (size_t)(cap - 1 - n);
    memcpy(out + n, text, len);
    n += (int)len;
    out[n] = 0;
    return n;
}

static int put(char *out, int n, int cap, const char *text) { return put_n(out, n, cap, text, strlen(text)); }

// Accept-Ranges, Cache-Control (unless `cache` is null) and Date, at out[n].
static int fixed_lines(char *out, int n, int cap, const char *cache, const char *date) {
    n = put(out, n, cap, "Accept-Ranges: bytes\r\n");
    if (cache) {
        n = put(out, n, cap, "Cache-Control: ");
        n = put(out, n, cap, cache);
        n = put(out, n, cap, "\r\n");
    }
    if (date) {
        n = put(out, n, cap, "Date: ");
        n = put(out, n, cap, date);
        n = put(out, n, cap, "\r\n");
    }
    return n;
}

static_assert(sizeof httpd_engine.etag_line > 6 + 48 + 2, "room for an ETag line");
static_assert(sizeof httpd_engine.lines_text > 22 + 15 + HTTPD_CACHE_TEXT_MAX + 2 + 6 + HTTPD_DATE_LEN + 2,
              "room for the fixed lines");

int httpd_file_lines(const httpd_conn *c, int32_t row, char *out, int n, int cap) {
    char line[64];
    if (row == ROW_206_PARTIAL || row == ROW_416_RANGE) {
        char *p = line;
        memcpy(p, "Content-Range: bytes ", 21);
        p += 21;
        if (row == ROW_206_PARTIAL) {
            p = dec(p, c->resp_offset);
            *p++ = '-';
            p = dec(p, c->resp_offset + c->resp_length - 1);
        } else {
            *p++ = '*';
        }
        *p++ = '/';
        p = dec(p, c->file_size);
        memcpy(p, "\r\n", 3);
        n = put(out, n, cap, line);
    }
    bool validators =
        row == ROW_200_OK || row == ROW_204_NO_CONTENT || row == ROW_206_PARTIAL || row == ROW_304_NOT_MODIFIED;
    int64_t now;
    const char *date = date_now(&now);
    if (!validators) {
        if (row != ROW_412_PRECONDITION) n = put(out, n, cap, "Accept-Ranges: bytes\r\n");
        if (date) {
            n = put(out, n, cap, "Date: ");
            n = put(out, n, cap, date);
            n = put(out, n, cap, "\r\n");
        }
        return n;
    }
    // The lines before the ETag are the same for every file of a second
    // that has the same policy: made once, copied after.
    if (!date) {
        n = fixed_lines(out, n, cap, c->cache_control, nullptr);
    } else {
        if (httpd_engine.lines_shown != now || httpd_engine.lines_cache != c->cache_control) {
            httpd_engine.lines_len =
                fixed_lines(httpd_engine.lines_text, 0, (int)sizeof httpd_engine.lines_text, c->cache_control, date);
            httpd_engine.lines_shown = now;
            httpd_engine.lines_cache = c->cache_control;
        }
        n = put_n(out, n, cap, httpd_engine.lines_text, (size_t)httpd_engine.lines_len);
    }
    // The ETag line of the latest version, made again for another.
    const fs_version &v = c->version, &w = httpd_engine.etag_of;
    if (httpd_engine.etag_len == 0 || v.kind != w.kind || v.tag != w.tag || v.size != w.size || v.date != w.date ||
        v.time != w.time) {
        char etag[48];
        etag_text(v, etag);
        int k = put(httpd_engine.etag_line, 0, (int)sizeof httpd_engine.etag_line, "ETag: ");
        k = put(httpd_engine.etag_line, k, (int)sizeof httpd_engine.etag_line, etag);
        httpd_engine.etag_len = put(httpd_engine.etag_line, k, (int)sizeof httpd_engine.etag_line, "\r\n");
        httpd_engine.etag_of = v;
    }
    n = put_n(out, n, cap, httpd_engine.etag_line, (size_t)httpd_engine.etag_len);
    int64_t lm = modified(c->version, now);
    if (lm >= 0) {
        if (lm != httpd_engine.modified_shown) {
            httpd_date_format(lm, httpd_engine.modified_text);
            httpd_engine.modified_shown = lm;
        }
        n = put(out, n, cap, "Last-Modified: ");
        n = put(out, n, cap, httpd_engine.modified_text);
        n = put(out, n, cap, "\r\n");
    }
    return n;
}
