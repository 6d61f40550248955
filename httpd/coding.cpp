// Content codings: what a request's Accept-Encoding lines accept, read as
// a list of codings with optional weights ("gzip;q=0.5, *;q=0").  Works on
// the text alone: no connection, no drive.
#include <cstring>

#include "httpd/engine.h"
#include "platform/text.h"

static const char *skip_ows(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

static bool token_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           (ch && strchr("!#$%&'*+-.^_`|~", ch));
}

// A weight's value: "0" or "1", optionally a dot and up to three digits
// ("1" only with zeros).  Returns the text behind it, or null; *positive
// tells whether it is above 0.
static const char *qvalue(const char *p, bool *positive) {
    if (*p != '0' && *p != '1') return nullptr;
    bool one = *p++ == '1';
    bool above = one;
    if (*p == '.') {
        p++;
        for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; i++, p++) {
            if (one && *p != '0') return nullptr;
            if (*p != '0') above = true;
        }
    }
    if (*p >= '0' && *p <= '9') return nullptr;
    *positive = above;
    return p;
}

// One element of the list, from `p` up to the next ',' or the end.
// Returns the text behind the element; *named is false for an empty or
// unreadable element.
static const char *element(const char *p, const char **name, size_t *name_len, bool *named, bool *positive) {
    p = skip_ows(p);
    *name = p;
    while (token_char(*p)) p++;
    *name_len = (size_t)(p - *name);
    *named = *name_len > 0;
    *positive = true;
    p = skip_ows(p);
    while (*p == ';') {
        p = skip_ows(p + 1);
        const char *param = p;
        while (token_char(*p)) p++;
        size_t len = (size_t)(p - param);
        if (*p != '=') {
            *named = false;
        } else if (len == 1 && (*param == 'q' || *param == 'Q')) {
            const char *end = qvalue(p + 1, positive);
            if (!end) *named = false;
            p = end ? end : p + 1;
        } else {
            // Another parameter: no coding defines one here; it is passed.
            p++;
            if (*p == '"') {
                for (p++; *p && *p != '"'; p++)
                    if (*p == '\\' && p[1]) p++;
                if (*p == '"') p++;
            } else {
                while (token_char(*p)) p++;
            }
        }
        p = skip_ows(p);
    }
    if (*p && *p != ',') *named = false;
    while (*p && *p != ',') p++;
    return p;
}

void httpd_accept_encoding(const char *value, uint8_t *state) {
    const char *p = value;
    for (;;) {
        const char *name;
        size_t len;
        bool named, positive;
        p = element(p, &name, &len, &named, &positive);
        if (named) {
            uint8_t seen = 0, ok = 0;
            if ((len == 4 && plat_strncasecmp(name, "gzip", 4) == 0) ||
                (len == 6 && plat_strncasecmp(name, "x-gzip", 6) == 0)) {
                seen = CODING_GZIP_NAMED;
                ok = CODING_GZIP_OK;
            } else if (len == 1 && *name == '*') {
                seen = CODING_ANY_NAMED;
                ok = CODING_ANY_OK;
            }
            if (seen && !(*state & seen)) *state = (uint8_t)(*state | seen | (positive ? ok : 0));
        }
        if (*p != ',') return;
        p++;
    }
}
