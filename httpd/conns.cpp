// The connection table: the records (taken from the heap on first use, kept
// in the free list until the server stops), their reset and close, the two
// socket sets, the rates of responses on their way out with the rules for
// slow readers, and the reclaim of a record for a newcomer.
//
//   socket sets
//   connection record: reset, close, take, free
//   slow readers: rate samples, the rate and pressure floors
//   reclaim
#include <cstddef>
#include <cstring>
#include <new>

#include "httpd/engine.h"
#include "httpd/server.h"
#include "ramdrive/fs.h"
#include "servlet/servlet.h"

static_assert((int)HTTPD_MAX_CONNS < (int)NET_SET_SIZE, "every connection and the server socket fit a set");

// ------------------------------------------------------------ socket sets --

static void set_remove(net_set *set, net_socket s) {
    int i = httpd_set_find(set, s);
    if (i < 0) return;
    memmove(&set->sock[i], &set->sock[i + 1], (set->count - (uint32_t)i - 1) * sizeof(net_socket));
    set->count--;
}

// A socket already in the set moves to its end; a full set takes nothing.
static int set_add(net_set *set, net_socket s) {
    if (s < 0) return -1;
    set_remove(set, s);
    if (set->count < NET_SET_SIZE) set->sock[set->count++] = s;
    return 0;
}

int httpd_read_set_add(net_socket s) { return set_add(&httpd_engine.read_set, s); }
int httpd_write_set_add(net_socket s) { return set_add(&httpd_engine.write_set, s); }
void httpd_write_set_remove(net_socket s) { set_remove(&httpd_engine.write_set, s); }
void httpd_read_set_remove(net_socket s) { set_remove(&httpd_engine.read_set, s); }

void httpd_close_socket(net_socket s) {
    if (s < 0) return;
    set_remove(&httpd_engine.read_set, s);
    set_remove(&httpd_engine.write_set, s);
    net_close(s);
}

// ------------------------------------------------------ connection record --

void httpd_conn_reset(httpd_conn *c) {
    // The receive buffer survives, so that a next request that has already
    // arrived is parsed after the reset.  A request ends only at its empty
    // line, so no partial line is lost here.
    c->last_active = plat_ticks();
    c->head_since = c->last_active;
    c->head_started = 0;
    c->head_bytes = 0;
    c->line_len = 0;
    c->line_cr = c->line_ended = c->line_skip = 0;
    c->length_seen = c->coding_seen = 0;
    c->minor_version = 0;
    c->keep_alive = 1;
    c->write_blocked = 0;
    c->state = CONN_RECEIVING;
    c->line_unindented = 1;
    c->file = -1;
    c->body_copied = 0;
    c->method = METHOD_NONE;
    c->content_type = nullptr;
    c->utf8_text = 0;
    c->expect_continue = 0;
    c->req_content_length = 0;
    c->resp_length = c->resp_sent = 0;
    c->file_answer = 0;
    c->resp_offset = 0;
    c->path[0] = 0;
    c->query[0] = c->query[1] = 0;
    c->link[0] = 0;
    list_init(&c->wait_link);
    list_init(&c->ready_link);
    c->servlet = nullptr;
    c->session = {};
    c->out_head = c->out_cur = c->out_spare = nullptr;
    c->out_capacity = c->out_read_pos = c->out_fill = c->out_wanted = 0;
    c->body_unread = 0;
    list_init(&c->file_link);
    httpd_request_fields_reset(c);
}

void httpd_conn_rearm(httpd_conn *c) {
    httpd_write_set_remove(c->sock);
    httpd_conn_reset(c);
}

void httpd_conn_close(httpd_conn *c) {
    if (c->sock < 0) return;
    httpd_access_done(c);
    httpd_release_output(c);
    list_remove(&c->file_link);
    if (c->file >= 0) fs_close(c->file);
    c->file = -1;
    httpd_pipe_release(c);
    httpd_close_socket(c->sock);
    if (c->write_blocked) {
        httpd_engine.write_blocked_count--;
        c->write_blocked = 0;
    }
    list_remove(&c->node);
    list_append(&httpd_engine.conn_free_list, &c->node);
    c->sock = -1;
    httpd_engine.conn_count--;
    httpd_engine.conn_idle_count++;
}

// The records of a run come from one slab of HTTPD_MAX_CONNS page-aligned
// slots of HTTPD_CONN_BYTES, taken from the heap with the first record and
// given back at the end of the run.  A slot's pages are touched only as far
// as its record is used: its scalar fields are zeroed, its buffers left as
// the heap gave them (engine.h), and the second page of a slot only holds the
// ends of the header store and the buffers that some servlets use.
static httpd_conn *record_new(void) {
    if (!httpd_engine.conn_slab) {
        size_t bytes = (size_t)HTTPD_MAX_CONNS * HTTPD_CONN_BYTES;
        httpd_engine.conn_slab = (uint8_t *)::operator new(bytes, std::align_val_t(HTTPD_CONN_ALIGN), std::nothrow);
        if (!httpd_engine.conn_slab) return nullptr;
        httpd_engine.conn_slab_used = 0;
    }
    if (httpd_engine.conn_slab_used == HTTPD_MAX_CONNS) return nullptr;
    // Each record starts HTTPD_CONN_COLOUR bytes times its slot's number
    // (modulo HTTPD_CONN_COLOURS) into its slot, so that the fields the loop
    // reads of every connection do not all fall on the same cache sets, as
    // they would at a stride of whole pages.
    uint32_t i = httpd_engine.conn_slab_used++;
    void *slot = httpd_engine.conn_slab + (size_t)i * HTTPD_CONN_BYTES + i % HTTPD_CONN_COLOURS * HTTPD_CONN_COLOUR;
    // Zeroed after the construction, which leaves the fields without an
    // initialiser undefined.
    httpd_conn *c = new (slot) httpd_conn;
    memset((void *)c, 0, offsetof(httpd_conn, recv_buf));
    c->pipe = -1;
    return c;
}

httpd_conn *httpd_conn_take(net_socket s) {
    httpd_conn *c;
    if (!list_empty(&httpd_engine.conn_free_list)) {
        c = (httpd_conn *)httpd_engine.conn_free_list.next;
        list_remove(&c->node);
        httpd_engine.conn_idle_count--;
    } else {
        c = record_new();
        if (!c) return nullptr;
        httpd_engine.conn_created_count++;
    }
    c->sock = s;
    c->recv_len = c->recv_pos = c->readable = 0;
    c->peer_done = c->read_paused = 0;
    c->link_flags = 0;
    httpd_conn_reset(c);
    httpd_read_set_add(s);
    list_append(&httpd_engine.conn_list, &c->node);
    httpd_engine.conn_count++;
    return c;
}

void httpd_conns_close_all(void) {
    while (!list_empty(&httpd_engine.conn_list)) httpd_conn_close((httpd_conn *)httpd_engine.conn_list.next);
}

void httpd_conns_free_idle(void) {
    while (!list_empty(&httpd_engine.conn_free_list)) {
        httpd_conn *c = (httpd_conn *)httpd_engine.conn_free_list.next;
        list_remove(&c->node);
        c->~httpd_conn();
    }
    httpd_engine.conn_idle_count = 0;
    if (httpd_engine.conn_slab) ::operator delete((void *)httpd_engine.conn_slab, std::align_val_t(HTTPD_CONN_ALIGN));
    httpd_engine.conn_slab = nullptr;
    httpd_engine.conn_slab_used = 0;
}

// ------------------------------------------------------ slow readers ----
// A response's progress is what its peer has taken: the bytes handed to the
// socket less those it has not acknowledged yet, so that a send buffer that
// fills at once is not taken for a fast reader.  It is sampled once a
// second of the response (by the deadline check, every retry period), into
// a ring of the last HTTPD_RATE_SLOTS seconds (httpd_rate_start, engine.h,
// begins it).

static uint32_t progress_now(const httpd_conn *c) {
    int unacked = net_unacked(c->sock);
    uint32_t sent = c->resp_sent;
    return unacked < 0 ? sent : (uint32_t)unacked >= sent ? 0 : sent - (uint32_t)unacked;
}

// Brings the ring up to the current second: each second begun since the
// last sample gets the progress now.
void httpd_rate_sample(httpd_conn *c, uint32_t now) {
    uint32_t sec = (now - c->resp_began) / 100;
    if (sec == c->rate_sec) return;
    uint32_t p = progress_now(c);
    uint32_t from = sec - c->rate_sec > HTTPD_RATE_SLOTS ? sec - HTTPD_RATE_SLOTS : c->rate_sec;
    for (uint32_t k = from + 1; k <= sec; k++) c->progress[k % HTTPD_RATE_SLOTS] = p;
    c->rate_sec = sec;
}

// Bytes a second the peer has taken over the last `window` seconds of the
// response (over all of it while it is younger).
static uint32_t rate_over(const httpd_conn *c, uint32_t now, uint32_t window) {
    uint32_t from = c->rate_sec > window ? c->rate_sec - window : 0;
    uint32_t ticks = now - (c->resp_began + from * 100);
    if (ticks == 0) return UINT32_MAX;
    uint64_t bytes = progress_now(c) - c->progress[from % HTTPD_RATE_SLOTS];
    uint64_t rate = bytes * 100 / ticks;
    return rate > UINT32_MAX ? UINT32_MAX : (uint32_t)rate;
}

// A response past the pressure grace whose rate over the last seconds is
// below the pressure floor: its rate, else UINT32_MAX.
uint32_t httpd_pressure_rate(const httpd_conn *c, uint32_t now) {
    if (c->state != CONN_SENDING || httpd_engine.pressure_floor == 0 ||
        now - c->resp_began < httpd_engine.pressure_grace)
        return UINT32_MAX;
    uint32_t r = rate_over(c, now, HTTPD_PRESSURE_WINDOW);
    return r < httpd_engine.pressure_floor ? r : UINT32_MAX;
}

// A response past the rate grace whose peer took less than the rate floor
// over the last HTTPD_RATE_WINDOW seconds.
bool httpd_below_rate_floor(const httpd_conn *c, uint32_t now) {
    if (httpd_engine.rate_floor == 0 || now - c->resp_began < httpd_engine.rate_grace) return false;
    return rate_over(c, now, HTTPD_RATE_WINDOW) < httpd_engine.rate_floor;
}

// ----------------------------------------------------------------- reclaim --

// Makes room for a newcomer when every record is in use, as a server that
// runs out of connections reuses its idle ones: the connection that has
// waited longest for a next request without a byte of it, else the one whose
// unfinished header began longest ago, else the slowest response below the
// pressure floor.  Idle and unfinished ones are taken only once they are
// HTTPD_CLAIM_GRACE_TICKS old, so that a connection accepted a moment ago,
// or one whose next request is on its way, keeps its record.  A connection
// whose servlet or file handle is pending is never taken.  A waiting
// connection whose request has arrived since the last wait is read first
// rather than taken.  False when no record can be had now.
bool httpd_reclaim_record(uint32_t now) {
    for (int tries = 0; tries <= HTTPD_MAX_CONNS; tries++) {
        if (httpd_engine.conn_count < HTTPD_MAX_CONNS) return true;
        httpd_conn *idle = nullptr, *slow = nullptr, *sending = nullptr;
        uint32_t slowest = UINT32_MAX;
        for (httpd_list *l = httpd_engine.conn_list.next; l != &httpd_engine.conn_list; l = l->next) {
            httpd_conn *c = (httpd_conn *)l;
            if (c->state == CONN_SENDING) {
                uint32_t r = httpd_pressure_rate(c, now);
                if (r < slowest) {
                    slowest = r;
                    sending = c;
                }
                continue;
            }
            if (httpd_response_owed(c) || now - c->head_since < HTTPD_CLAIM_GRACE_TICKS) continue;
            httpd_conn **best = c->head_started ? &slow : &idle;
            if (!*best || (int32_t)(c->head_since - (*best)->head_since) < 0) *best = c;
        }
        httpd_conn *victim = idle ? idle : slow ? slow : sending;
        if (!victim) return false;
        if (victim == idle && !victim->peer_done && !victim->read_paused && net_readable_now(victim->sock) == 1) {
            victim->readable = 1;
            httpd_receive(victim); // its bytes make it busy, or its close frees its record
            continue;
        }
        httpd_conn_close(victim);
        return true;
    }
    return httpd_engine.conn_count < HTTPD_MAX_CONNS;
}
