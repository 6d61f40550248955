// Sessions: zeroed data areas bounded by the session limit, found again by
// the "sid" query parameter, kept alive by use and ended by the servlet, by
// expiry or by the server's stop; and the generator of their ids.
// Server thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "servlet/servlet.h"


int (*httpd_sid_random)(void *buf, size_t len) = plat_random;

enum : uint32_t {
    DEFAULT_TIMEOUT_S = 300,
    TICKS_PER_SECOND = 100,
    // Deadlines compare as signed differences, so a time-out must stay
    // below half the tick range.
    MAX_TIMEOUT_TICKS = 0x7fffffff,
};

static httpd_session *session_of(httpd_list *l) {
    return (httpd_session *)((char *)l - offsetof(httpd_session, node));
}

static httpd_conn *conn_of(httpd_list *l) {
    return (httpd_conn *)((char *)l - offsetof(httpd_conn, node));
}

static httpd_session *find_id(uint32_t id) {
    for (httpd_list *l = httpd_servlets.session_list.next; l != &httpd_servlets.session_list; l = l->next)
        if (session_of(l)->id == id) return session_of(l);
    return nullptr;
}

// Unlinks and frees a session.  Every connection that still refers to it
// loses the reference, so a pending request never reaches freed memory: its
// next run finds no session.
static void end_session(httpd_session *s) {
    list_remove(&s->node);
    httpd_servlets.sessions--;
    httpd_servlets.session_used -= s->size + SESSION_OVERHEAD;
    for (httpd_list *l = httpd_engine.conn_list.next; l != &httpd_engine.conn_list; l = l->next)
        if (conn_of(l)->session == s) conn_of(l)->session = nullptr;
    free(s);
}

void *httpd_session_create(httpd_conn *c, uint32_t size, uint32_t timeout_s) {
    if (!c) return nullptr;
    if (timeout_s == 0) timeout_s = DEFAULT_TIMEOUT_S;
    uint64_t cost = (uint64_t)size + SESSION_OVERHEAD;
    if (httpd_servlets.session_used + cost > httpd_servlets.session_limit) return nullptr;
    httpd_session *s = (httpd_session *)malloc(sizeof *s + size);
    if (!s) return nullptr;
    httpd_servlets.session_used += (uint32_t)cost;
    memset(session_data_of(s), 0, size);

    uint32_t id;
    do
        id = httpd_make_session_id(0);
    while (find_id(id));

    uint64_t ticks = (uint64_t)timeout_s * TICKS_PER_SECOND;
    s->id = id;
    s->size = size;
    s->start_tick = plat_ticks();
    s->timeout_ticks = ticks > MAX_TIMEOUT_TICKS ? MAX_TIMEOUT_TICKS : (uint32_t)ticks;
    list_append(&httpd_servlets.session_list, &s->node);
    httpd_servlets.sessions++;
    // A session the request had before lives on, merely detached.
    c->session = s;
    return session_data_of(s);
}

void *httpd_session_data(httpd_conn *c) {
    if (!c || !c->session) return nullptr;
    c->session->start_tick = plat_ticks();
    return session_data_of(c->session);
}

int32_t httpd_session_size(httpd_conn *c) {
    if (!c || !c->session) return -1;
    return (int32_t)c->session->size;
}

int32_t httpd_session_destroy(httpd_conn *c) {
    if (!c || !c->session) return -1;
    end_session(c->session);
    c->session = nullptr;
    return 0;
}

int httpd_attach_session(httpd_conn *c) {
    const char *value = httpd_get_param(c, "sid");
    unsigned id;
    if (!value || sscanf(value, "%08x", &id) != 1) return 0;
    c->session = find_id(id);
    return c->session ? 0 : -1;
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
}

uint32_t httpd_session_count(void) { return httpd_servlets.sessions; }

// One step of register a: shift right, bit 15 the inverse of bits 0, 3, 12.
static uint16_t step_a(uint16_t r) {
    uint16_t in = (uint16_t)(~(r ^ (r >> 3) ^ (r >> 12)) & 1);
    return (uint16_t)((r >> 1) | (in << 15));
}

// One step of register b: shift right, bit 15 the inverse of bits 0, 5, 12.
static uint16_t step_b(uint16_t r) {
    uint16_t in = (uint16_t)(~(r ^ (r >> 5) ^ (r >> 12)) & 1);
    return (uint16_t)((r >> 1) | (in << 15));
}

// The register generator; it moves on every call so that it is ready as
// the fallback at any time.
static uint32_t register_id(int stir) {
    uint16_t t = (uint16_t)plat_ticks();
    if (stir) {
        httpd_servlets.sid_reg_a = (uint16_t)(httpd_servlets.sid_reg_a + (t & 0x55AA));
        httpd_servlets.sid_reg_b = (uint16_t)(httpd_servlets.sid_reg_b + (t & 0xAA55));
        if (httpd_servlets.sid_reg_a == 0xAAAA) httpd_servlets.sid_reg_a = 0xAAAB;
        if (httpd_servlets.sid_reg_b == 0xAAAA) httpd_servlets.sid_reg_b = 0xAAA9;
    }
    httpd_servlets.sid_reg_a = step_a(httpd_servlets.sid_reg_a);
    if (t & 1) httpd_servlets.sid_reg_a = step_a(httpd_servlets.sid_reg_a);
    httpd_servlets.sid_reg_b = step_b(httpd_servlets.sid_reg_b);
    if ((httpd_servlets.sid_reg_a & 3) == 0) httpd_servlets.sid_reg_b = step_b(httpd_servlets.sid_reg_b);
    return (uint32_t)httpd_servlets.sid_reg_a + (uint32_t)httpd_servlets.sid_reg_b * 65536u + t;
}

uint32_t httpd_make_session_id(int stir) {
    uint32_t fallback = register_id(stir);
    // Ids guard logins, so they come from the system's random source; the
    // registers alone would make them predictable from the clock.
    uint32_t id;
    if (httpd_sid_random(&id, sizeof id) == 0) return id;
    return fallback;
}
