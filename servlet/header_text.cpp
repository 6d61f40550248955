// Header texts of the servlet layer: which names and values a response
// header may have, the Set-Cookie line built from a cookie's attributes,
// and one cookie found by its exact name in a Cookie request header.
#include <cstdio>
#include <cstring>

#include "servlet/header_text.h"

static bool is_token_char(uint8_t ch) {
    // strchr also finds the NUL that ends its string, so without the test of ch a zero byte would
    // count as a token character.
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           (ch && strchr("!#$%&'*+-.^_`|~", ch));
}

bool httpd_header_name_ok(const char *name, uint32_t len) {
    if (!name || len == 0) return false;
    for (uint32_t i = 0; i < len; i++)
        if (!is_token_char((uint8_t)name[i])) return false;
    return true;
}

bool httpd_header_value_ok(const char *value, uint32_t len) {
    if (!value) return len == 0;
    for (uint32_t i = 0; i < len; i++)
        if (value[i] == '\r' || value[i] == '\n' || value[i] == 0) return false;
    return true;
}

// ---------------------------------------------------------- Set-Cookie ----

// A character a cookie value may hold outside its quotes.
static bool is_cookie_char(uint8_t ch) {
    // ch is unsigned, so bytes from 128 up fail the test against 127.
    return ch > 32 && ch < 127 && ch != '"' && ch != ',' && ch != ';' && ch != '\\';
}

static bool cookie_value_ok(const char *v) {
    size_t n = strlen(v);
    // The length of at least 2 keeps a lone quote from serving as both ends; it stays in the text
    // and fails in the loop. A pair of quotes with nothing between them passes.
    if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
        v++;
        n -= 2;
    }
    for (size_t i = 0; i < n; i++)
        if (!is_cookie_char((uint8_t)v[i])) return false;
    return true;
}

static bool path_ok(const char *p) {
    // Bytes above 127 are refused whether char is signed or not: they are either negative, and so
    // below 32, or at least 127.
    for (; *p; p++)
        if (*p < 32 || *p >= 127 || *p == ';') return false;
    return true;
}

int32_t httpd_set_cookie_line(char *out, uint32_t space, const char *name, const char *value, const char *path,
                              int32_t max_age, uint32_t flags) {
    if (out && space) out[0] = 0;
    if (!out || !name || !value || !httpd_header_name_ok(name, (uint32_t)strlen(name)) || !cookie_value_ok(value) ||
        (path && !path_ok(path)) || max_age < HTTPD_COOKIE_SESSION)
        return -1;
    uint32_t same = flags & (HTTPD_COOKIE_LAX | HTTPD_COOKIE_STRICT | HTTPD_COOKIE_NONE);
    // Taking away the lowest set bit leaves something only when two flags are given: bits 4 and 8
    // make 12, and 12 & 11 is 8. No flag at all gives 0 and passes.
    if (same & (same - 1)) return -1;
    if ((same & HTTPD_COOKIE_NONE) && !(flags & HTTPD_COOKIE_SECURE)) return -1;
    // The longest text is 10 characters of "; Max-Age=", 10 digits and the NUL, 21 bytes in all.
    // It stays empty for a session cookie.
    char age[24] = "";
    if (max_age >= 0) snprintf(age, sizeof age, "; Max-Age=%d", (int)max_age);
    const char *site = same == HTTPD_COOKIE_LAX      ? "; SameSite=Lax"
                       : same == HTTPD_COOKIE_STRICT ? "; SameSite=Strict"
                       : same == HTTPD_COOKIE_NONE   ? "; SameSite=None"
                                                     : "";
    int n = snprintf(out, space, "Set-Cookie: %s=%s%s%s%s%s%s%s\r\n", name, value, path ? "; Path=" : "",
                     path ? path : "", age, (flags & HTTPD_COOKIE_HTTPONLY) ? "; HttpOnly" : "", site,
                     (flags & HTTPD_COOKIE_SECURE) ? "; Secure" : "");
    // snprintf returns the length the whole line needs without its NUL, so n equal to space
    // already means a cut line: 40 characters need 41 bytes.
    if (n < 0 || (uint32_t)n >= space) {
        if (space) out[0] = 0;
        return -2;
    }
    return n;
}

// -------------------------------------------------------------- Cookie ----

static bool is_ows(char ch) { return ch == ' ' || ch == '\t'; }

bool httpd_cookie_find(const char *header, uint32_t len, const char *name, const char **value, uint32_t *value_len) {
    if (!header || !name || !*name) return false;
    size_t want = strlen(name);
    uint32_t i = 0;
    while (i < len) {
        // One pair: from here to the next ';'.
        uint32_t end = i;
        while (end < len && header[end] != ';') end++;
        uint32_t a = i, b = end;
        while (a < b && is_ows(header[a])) a++;
        while (b > a && is_ows(header[b - 1])) b--;
        // The first '=' splits the pair, so "a=b=c" is the name a with the value "b=c". A pair
        // without one is skipped.
        const char *eq = (const char *)memchr(header + a, '=', b - a);
        if (eq) {
            uint32_t name_end = (uint32_t)(eq - header);
            uint32_t k = name_end;
            while (k > a && is_ows(header[k - 1])) k--;
            // The lengths are compared first, so a search for "id" passes over "idx=1" and memcmp
            // stays inside the pair.
            if (k - a == want && memcmp(header + a, name, want) == 0) {
                uint32_t v = name_end + 1;
                while (v < b && is_ows(header[v])) v++;
                // Two characters at least, so that a lone quote is kept as the value. The split at
                // ';' came before this, so quotes do not protect a semicolon.
                if (b - v >= 2 && header[v] == '"' && header[b - 1] == '"') {
                    v++;
                    b--;
                }
                *value = header + v;
                *value_len = b - v;
                return true;
            }
        }
        i = end + 1;
    }
    return false;
}
