// Request parameters and link building for servlets: lookup in the decoded
// query, links back to the servlet (or another target) with escaped
// parameters and the session id, and the hidden "sid" form input (neither
// for a session that travels in its cookie).
// Everything is written to the page through httpd_printf.
#include <cstdio>
#include <cstring>

#include "platform/text.h"
#include "servlet/servlet.h"

// Set by httpd_link_begin when no "?sid=" part was written: the next
// parameter is preceded by '?' instead of '&'.
static const uint32_t LINK_FIRST_PARAM = 0x80000000u;

// Room that httpd_link_begin keeps free behind its target: for "?sid=", the
// id's digits (37) and the terminator when the link carries the id; 14
// otherwise, the room of the eight-digit ids before, so that every target
// that fitted then still does.
enum { SID_PART_ROOM = 5 + SESSION_ID_DIGITS + 1, PLAIN_LINK_ROOM = 14 };

// Printable characters that parameter values carry escaped, besides the
// bytes below 32 and from 127 up.
static const char escaped_chars[] = " ;/?:@&=+$,<>#%\"{}|\\^[]`";
static_assert(sizeof escaped_chars == 24 + 1, "24 escaped printable characters");

static bool must_escape(uint8_t ch) { return ch < 32 || ch >= 127 || strchr(escaped_chars, ch) != nullptr; }

// The first item of the list items[0..end) (each NUL-ended, an empty one
// ending the list) that begins with `name`, letter case ignored (the
// prefix lookup); its value, or null.  *ended is set when one was found,
// with or without a value.
static const char *prefix_lookup(const char *items, const char *end, const char *name, bool *ended) {
    size_t n = strlen(name);
    for (const char *entry = items; entry < end && *entry;) {
        size_t len = strnlen(entry, (size_t)(end - entry));
        // The first entry that begins with the name ends the search, even
        // without a value.
        if (len >= n && plat_strncasecmp(entry, name, n) == 0) {
            *ended = true;
            const char *eq = (const char *)memchr(entry, '=', len);
            return eq ? eq + 1 : nullptr;
        }
        entry += len + 1;
    }
    return nullptr;
}

// The value of the first item of the list named exactly `name`, or null.
static const char *exact_lookup(const char *items, const char *end, const char *name) {
    size_t n = strlen(name);
    for (const char *entry = items; entry < end && *entry;) {
        size_t len = strnlen(entry, (size_t)(end - entry));
        if (len >= n && memcmp(entry, name, n) == 0) {
            if (entry[n] == '=') return entry + n + 1;
            if (entry[n] == 0) return entry + n; // a bare name: an empty value
        }
        entry += len + 1;
    }
    return nullptr;
}

// The form items of a whole form body and their end, or null.
static const char *form_items(const httpd_conn *c, const char **end) {
    const char *items = httpd_body_form_items(c);
    if (items) *end = items + BODY_FORM_SPACE;
    return items;
}

const char *httpd_get_param(httpd_conn *c, const char *name) {
    if (!c || !name) return nullptr;
    bool ended = false;
    const char *v = prefix_lookup(c->query, c->query + sizeof c->query, name, &ended);
    const char *end;
    const char *form = ended ? nullptr : form_items(c, &end);
    return form ? prefix_lookup(form, end, name, &ended) : v;
}

const char *httpd_get_param_exact(httpd_conn *c, const char *name) {
    if (!c || !name || !*name) return nullptr;
    const char *v = exact_lookup(c->query, c->query + sizeof c->query, name);
    const char *end;
    const char *form = v ? nullptr : form_items(c, &end);
    return form ? exact_lookup(form, end, name) : v;
}

const char *httpd_get_form_field(httpd_conn *c, const char *name) {
    const char *end;
    const char *form = c && name && *name ? form_items(c, &end) : nullptr;
    return form ? exact_lookup(form, end, name) : nullptr;
}

const char *httpd_param_at(httpd_conn *c, uint32_t from, uint32_t index) {
    if (!c) return nullptr;
    const char *items = nullptr, *end = nullptr;
    if (from == HTTPD_FROM_QUERY) {
        items = c->query;
        end = c->query + sizeof c->query;
    } else if (from == HTTPD_FROM_FORM) {
        items = form_items(c, &end);
    }
    if (!items) return nullptr;
    for (const char *entry = items; entry < end && *entry;) {
        if (index-- == 0) return entry;
        entry += strnlen(entry, (size_t)(end - entry)) + 1;
    }
    return nullptr;
}

int32_t httpd_link_begin(httpd_conn *c, const char *target, uint32_t flags) {
    if (!c || !c->servlet) return -1;
    const char *text = target ? target : c->servlet->name;
    size_t len = strlen(text);
    httpd_session *s = (flags & HTTPD_LINK_SID) ? httpd_conn_session(c) : nullptr;
    if (s && s->in_cookie) s = nullptr; // its cookie goes with the link
    if (len + (s ? SID_PART_ROOM : PLAIN_LINK_ROOM) > HTTPD_LINK_MAX) return -1;
    if (target)
        memcpy(c->link, target, len + 1);
    else
        snprintf(c->link, sizeof c->link, "/%s", text);
    c->link_flags = flags & ~LINK_FIRST_PARAM;
    if (s) {
        size_t l = strlen(c->link);
        memcpy(c->link + l, "?sid=", 5);
        httpd_session_id_text(s, c->link + l + 5);
    } else {
        c->link_flags |= LINK_FIRST_PARAM;
    }
    return 0;
}

// Appends the separator (none after a trailing '&'), the name and '=';
// returns the new link length.  The caller has checked the room.
static size_t begin_param(httpd_conn *c, size_t l, const char *name) {
    if (c->link[l - 1] != '&') {
        c->link[l++] = (c->link_flags & LINK_FIRST_PARAM) ? '?' : '&';
        c->link_flags &= ~LINK_FIRST_PARAM;
    }
    size_t n = strlen(name);
    memcpy(c->link + l, name, n);
    l += n;
    c->link[l++] = '=';
    c->link[l] = 0;
    return l;
}

int32_t httpd_link_add_str(httpd_conn *c, const char *name, const char *value) {
    if (!c || !name || !value) return -1;
    size_t l = strlen(c->link);
    // The check counts the value unescaped; escaping may cut it.
    if (l + strlen(name) + strlen(value) + 2 > HTTPD_LINK_MAX) return -1;
    if (l == 0) return -1;
    l = begin_param(c, l, name);
    httpd_url_encode(value, c->link + l, (uint32_t)(HTTPD_LINK_MAX - l));
    return 0;
}

int32_t httpd_link_add_num(httpd_conn *c, const char *name, uint32_t number) {
    if (!c || !name) return -1;
    size_t l = strlen(c->link);
    // 12: separator, '=' and ten digits.
    if (l + strlen(name) + 12 > HTTPD_LINK_MAX) return -1;
    if (l == 0) return -1;
    l = begin_param(c, l, name);
    snprintf(c->link + l, sizeof c->link - l, "%u", number);
    return 0;
}

int32_t httpd_url_encode(const char *src, char *dst, uint32_t space) {
    if (!dst) return -1;
    uint32_t w = 0;
    for (const uint8_t *p = (const uint8_t *)(src ? src : ""); *p && w < space; p++) {
        if (!must_escape(*p)) {
            dst[w++] = (char)*p;
            continue;
        }
        if (w + 3 >= space) break;
        snprintf(dst + w, 4, "%%%02X", *p);
        w += 3;
    }
    dst[w] = 0;
    return (int32_t)w;
}

int32_t httpd_link_print(httpd_conn *c, const char *text) {
    if (!c) return -1;
    if (c->link_flags & HTTPD_LINK_BARE) {
        httpd_printf(c, "%s", c->link);
        return 0;
    }
    if (!text) return -1;
    httpd_printf(c, "<a href=\"%s\">%s</a>", c->link, text);
    return 0;
}

const char *httpd_servlet_path(httpd_conn *c) {
    if (!c || !c->servlet) return nullptr;
    return c->servlet->name;
}

// The hidden "sid" input of the request's session, followed by `end`.
static int32_t print_sid_input(httpd_conn *c, const char *end) {
    httpd_session *s = httpd_conn_session(c);
    if (!s) return -1;
    if (s->in_cookie) return 0; // its cookie goes with the form
    char id[SESSION_ID_DIGITS + 1];
    httpd_session_id_text(s, id);
    httpd_printf(c, "<input type=\"hidden\" name=\"sid\" value=\"%s\">%s", id, end);
    return 0;
}

int32_t httpd_print_sid_field(httpd_conn *c) {
    if (!c || !c->servlet) return -1;
    return print_sid_input(c, "\n");
}

int32_t httpd_print_sid_tag(httpd_conn *c) {
    if (!c) return -1;
    return print_sid_input(c, "");
}
