// Sessions: zeroed data areas bounded by the session limit, found again by
// the 128-bit id in the "sid" query parameter or in the "sid" cookie,
// reached by connections through the session table, kept alive by use and
// ended by the servlet, by expiry, by a newer session that needs their
// memory or by the server's stop.  Server thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "servlet/header_text.h"
#include "servlet/servlet.h"

// The cookie a session travels in, when its servlet asks for one.
static const char SESSION_COOKIE[] = "sid";

enum : uint32_t {
    DEFAULT_TIMEOUT_S = 300,
    TICKS_PER_SECOND = 100,
    // Deadlines compare as signed differences, so a time-out must stay
    // below half the tick range.
    MAX_TIMEOUT_TICKS = 0x7fffffff,
    FIRST_SLOTS = 16, // entries of the session table when it is first made
    // Draws of an id that clashes with a live one before creation gives up:
    // with 128 random bits a second draw is already beyond chance, so only a
    // broken source gets here.
    ID_DRAWS = 4,
};

static httpd_session *session_of(httpd_list *l) { return HTTPD_CONTAINER_OF(l, httpd_session, node); }

// Compares every byte whatever the first difference, so that the time an
// answer takes tells nothing about how much of a guessed id was right.
static bool same_id(const uint8_t *a, const uint8_t *b) {
    uint8_t diff = 0;
    for (int i = 0; i < SESSION_ID_BYTES; i++) diff |= (uint8_t)(a[i] ^ b[i]);
    return diff == 0;
}

static httpd_session *find_id(const uint8_t *id) {
    for (httpd_list *l = httpd_servlets.session_list.next; l != &httpd_servlets.session_list; l = l->next)
        if (same_id(session_of(l)->id, id)) return session_of(l);
    return nullptr;
}

static int digit_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1; // upper case too: ids are written in lower case only
}

// 0 and the id in `id` when `text` is exactly the text of one; -1 otherwise.
static int parse_id(const char *text, uint8_t *id) {
    if (!text) return -1;
    for (int i = 0; i < SESSION_ID_BYTES; i++) {
        int hi = digit_value(text[2 * i]);
        if (hi < 0) return -1;
        int lo = digit_value(text[2 * i + 1]);
        if (lo < 0) return -1;
        id[i] = (uint8_t)(hi << 4 | lo);
    }
    return text[SESSION_ID_DIGITS] == 0 ? 0 : -1;
}

void httpd_session_id_text(const httpd_session *s, char text[SESSION_ID_DIGITS + 1]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < SESSION_ID_BYTES; i++) {
        text[2 * i] = digits[s->id[i] >> 4];
        text[2 * i + 1] = digits[s->id[i] & 15];
    }
    text[SESSION_ID_DIGITS] = 0;
}

// ------------------------------------------------------------- the table --

// Gives `s` a free entry of the table, growing the table when none is free.
// Returns 0, or -1 without memory for a larger table.
static int take_slot(httpd_session *s) {
    httpd_servlet_state &st = httpd_servlets;
    if (st.session_free_slot == 0) {
        uint32_t old = st.session_slot_count;
        if (old > UINT32_MAX / 2 / sizeof(httpd_session_slot)) return -1;
        uint32_t count = old ? old * 2 : (uint32_t)FIRST_SLOTS;
        httpd_session_slot *grown = (httpd_session_slot *)realloc(st.session_slots, (size_t)count * sizeof *grown);
        if (!grown) return -1;
        // The new entries are chained in order, the last one ending the chain.
        for (uint32_t i = old; i < count; i++) grown[i] = {nullptr, 0, i + 1 < count ? i + 2 : 0};
        st.session_slots = grown;
        st.session_slot_count = count;
        st.session_free_slot = old + 1;
    }
    uint32_t slot = st.session_free_slot - 1;
    httpd_session_slot &e = st.session_slots[slot];
    st.session_free_slot = e.next_free;
    if (++st.session_serial == 0) st.session_serial = 1; // 0 holds no session
    e = {s, st.session_serial, 0};
    s->slot = slot;
    return 0;
}

static void give_slot(httpd_session *s) {
    httpd_session_slot &e = httpd_servlets.session_slots[s->slot];
    e = {nullptr, 0, httpd_servlets.session_free_slot};
    httpd_servlets.session_free_slot = s->slot + 1;
}

static httpd_session_ref ref_of(const httpd_session *s) {
    return {s->slot, httpd_servlets.session_slots[s->slot].serial};
}

httpd_session *httpd_conn_session(httpd_conn *c) {
    httpd_session_ref r = c->session;
    if (r.serial == 0 || r.slot >= httpd_servlets.session_slot_count) return nullptr;
    const httpd_session_slot &e = httpd_servlets.session_slots[r.slot];
    if (e.serial == r.serial) return e.session;
    c->session = {}; // the session has ended; its entry may hold another one
    return nullptr;
}

// Unlinks and frees a session and frees its entry of the table.  Whoever
// still refers to it holds a stale serial from now on and finds no session.
static void end_session(httpd_session *s) {
    list_remove(&s->node);
    httpd_servlets.sessions--;
    httpd_servlets.session_used -= s->size + SESSION_OVERHEAD;
    give_slot(s);
    free(s);
}

// ------------------------------------------------------- servlet calls ----

// Creates the session of httpd_session_create; null where it returns null.
static httpd_session *create(httpd_conn *c, uint32_t size, uint32_t timeout_s) {
    if (!c) return nullptr;
    if (timeout_s == 0) timeout_s = DEFAULT_TIMEOUT_S;
    uint64_t cost = (uint64_t)size + SESSION_OVERHEAD;
    if (cost > httpd_servlets.session_limit) return nullptr;
    httpd_session *s = (httpd_session *)malloc(sizeof *s + size);
    if (!s) return nullptr;
    uint32_t draws = 0;
    do
        if (++draws > ID_DRAWS || httpd_make_session_id(s->id) != 0) {
            free(s);
            return nullptr;
        }
    while (find_id(s->id));
    if (take_slot(s) != 0) {
        free(s);
        return nullptr;
    }
    // Memory that is taken goes to the new session from those unused
    // longest, so that visitors who never come back cannot keep others out.
    while (httpd_servlets.session_used + cost > httpd_servlets.session_limit)
        end_session(session_of(httpd_servlets.session_list.next));

    httpd_servlets.session_used += (uint32_t)cost;
    memset(session_data_of(s), 0, size);
    uint64_t ticks = (uint64_t)timeout_s * TICKS_PER_SECOND;
    s->size = size;
    s->start_tick = plat_ticks();
    s->timeout_ticks = ticks > MAX_TIMEOUT_TICKS ? MAX_TIMEOUT_TICKS : (uint32_t)ticks;
    list_append(&httpd_servlets.session_list, &s->node);
    httpd_servlets.sessions++;
    s->in_cookie = 0;
    // A session the request had before lives on, merely detached.
    c->session = ref_of(s);
    return s;
}

void *httpd_session_create(httpd_conn *c, uint32_t size, uint32_t timeout_s) {
    httpd_session *s = create(c, size, timeout_s);
    return s ? session_data_of(s) : nullptr;
}

// The "sid" cookie line for session `s` (its id, or an empty value that
// deletes it with Max-Age 0), scoped to the servlet's own path.
static int32_t session_cookie(httpd_conn *c, const httpd_session *s) {
    if (!c->servlet) return -1;
    char path[1 + SERVLET_NAME_MAX + 1];
    snprintf(path, sizeof path, "/%s", c->servlet->name);
    char id[SESSION_ID_DIGITS + 1] = "";
    if (s) httpd_session_id_text(s, id);
    uint32_t room = (uint32_t)HTTPD_RESP_HEADERS_MAX - c->resp_headers_len;
    int32_t n = httpd_set_cookie_line(c->resp_headers + c->resp_headers_len, room, SESSION_COOKIE, id, path,
                                      s ? HTTPD_COOKIE_SESSION : 0, HTTPD_COOKIE_HTTPONLY | HTTPD_COOKIE_LAX);
    if (n < 0) return -1;
    c->resp_headers_len = (uint16_t)(c->resp_headers_len + (uint32_t)n);
    return 0;
}

void *httpd_session_create_cookie(httpd_conn *c, uint32_t size, uint32_t timeout_s) {
    if (!c || !c->servlet || c->state != CONN_RECEIVING) return nullptr;
    httpd_session *s = create(c, size, timeout_s);
    if (!s) return nullptr;
    if (session_cookie(c, s) != 0) {
        end_session(s); // a session nobody could name again
        c->session = {};
        return nullptr;
    }
    s->in_cookie = 1;
    return session_data_of(s);
}

void *httpd_session_data(httpd_conn *c) {
    httpd_session *s = c ? httpd_conn_session(c) : nullptr;
    if (!s) return nullptr;
    s->start_tick = plat_ticks();
    // The most recently used goes last, where a newcomer's need for memory
    // reaches it last.
    list_remove(&s->node);
    list_append(&httpd_servlets.session_list, &s->node);
    return session_data_of(s);
}

int32_t httpd_session_size(httpd_conn *c) {
    httpd_session *s = c ? httpd_conn_session(c) : nullptr;
    return s ? (int32_t)s->size : -1;
}

int32_t httpd_session_destroy(httpd_conn *c) {
    httpd_session *s = c ? httpd_conn_session(c) : nullptr;
    if (!s) return -1;
    // The browser forgets the cookie with the session; without room for
    // that line the cookie names no session from now on all the same.
    if (s->in_cookie && c->state == CONN_RECEIVING) session_cookie(c, nullptr);
    end_session(s);
    c->session = {};
    return 0;
}

// ---------------------------------------------------------- the engine ----

int httpd_attach_session(httpd_conn *c) {
    c->session = {};
    uint8_t id[SESSION_ID_BYTES];
    if (parse_id(httpd_get_param(c, "sid"), id) == 0) {
        // The id of a session that travels in a cookie never names it in a
        // URL, where it would go on with every copy of the link.
        httpd_session *s = find_id(id);
        if (!s || s->in_cookie) return -1;
        c->session = ref_of(s);
        return 0;
    }
    char text[SESSION_ID_DIGITS + 1];
    if (httpd_get_cookie(c, SESSION_COOKIE, text, sizeof text) != SESSION_ID_DIGITS || parse_id(text, id) != 0)
        return 0;
    // A cookie outlives its session in the browser: one that names none,
    // or a session of the URL form, is no session.
    httpd_session *s = find_id(id);
    if (s && s->in_cookie) c->session = ref_of(s);
    return 0;
}

void httpd_expire_sessions(void) {
    uint32_t now = plat_ticks();
    for (httpd_list *l = httpd_servlets.session_list.next, *next; l != &httpd_servlets.session_list; l = next) {
        next = l->next;
        httpd_session *s = session_of(l);
        if (tick_due(s->start_tick + s->timeout_ticks, now)) end_session(s);
    }
}

void httpd_free_all_sessions(void) {
    while (!list_empty(&httpd_servlets.session_list)) end_session(session_of(httpd_servlets.session_list.next));
    free(httpd_servlets.session_slots);
    httpd_servlets.session_slots = nullptr;
    httpd_servlets.session_slot_count = 0;
    httpd_servlets.session_free_slot = 0;
}

uint32_t httpd_session_count(void) { return httpd_servlets.sessions; }

int httpd_make_session_id(uint8_t id[SESSION_ID_BYTES]) {
    // Ids guard logins: all their bits come from the system's random
    // source, and without it there is no id rather than a guessable one.
    return httpd_test.sid_random(id, SESSION_ID_BYTES) == 0 ? 0 : -1;
}
