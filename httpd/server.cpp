// The server loop: the listening socket, the connection records and their
// lists, the two socket sets, accepting (and pausing it while no record can
// be had), closing, the write-blocked retry, the deadlines, the rules for
// slow readers, the idle sweep and the stop sequence.  Everything but httpd_is_running,
// httpd_stop, httpd_port and httpd_get_counts runs on the server thread.
#include <cstdio>
#include <cstring>
#include <new>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "servlet/servlet.h"

std::atomic<int32_t> httpd_running{0};
std::atomic<int32_t> httpd_quit{0};
httpd_engine_state httpd_engine;

// Consecutive accept failures that point to a broken server socket; kept
// across server runs.
static uint32_t accept_failures;
static std::atomic<uint16_t> port_setting{80};
static std::atomic<uint32_t> header_timeout_setting{HTTPD_HEADER_TICKS};
static std::atomic<uint32_t> write_idle_setting{HTTPD_WRITE_IDLE_TICKS};
static std::atomic<uint32_t> rate_floor_setting{HTTPD_RATE_FLOOR}, rate_grace_setting{HTTPD_RATE_GRACE_TICKS};
static std::atomic<uint32_t> pressure_floor_setting{HTTPD_PRESSURE_FLOOR},
    pressure_grace_setting{HTTPD_PRESSURE_GRACE_TICKS};
// Taken by the one httpd_run that gets to run, from its first step to its
// last, so that two starts at once cannot both run a loop.
static std::atomic<int32_t> run_claimed{0};
static std::atomic<int32_t> bound_port{-1};
// The address that httpd_set_bind_address chose; changed only while the
// server is not running, so the server thread reads it without a lock.
static bool bind_given;
static net_addr bind_addr;
static uint32_t conn_idle_count, conn_created_count;

// Mirrors of the server's counts for other threads, refreshed every pass
// under a sequence count, so that a reader sees the counts of one pass.
static std::atomic<uint32_t> counts_mirror[10];
static std::atomic<uint32_t> counts_seq{0};
static uint32_t pass_count;

static_assert((int)HTTPD_MAX_CONNS < (int)NET_SET_SIZE, "every connection and the server socket fit a set");

static void print_message(const char *text) { httpd_log_line(HTTPD_LOG_ERROR, text); }

// ------------------------------------------------------------ socket sets --

static int set_find(const net_set *set, net_socket s) {
    for (uint32_t i = 0; i < set->count; i++)
        if (set->sock[i] == s) return (int)i;
    return -1;
}

static void set_remove(net_set *set, net_socket s) {
    int i = set_find(set, s);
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
    conn_idle_count++;
}

// Walks conn_list, oldest first.  The visited connection may be closed or
// moved to the front (httpd_write_blocked) by what is done to it: no action
// on one connection touches another, so the next one is taken beforehand.
#define FOR_EACH_CONN(c)                                                                                   \
    for (httpd_list *l_ = httpd_engine.conn_list.next, *n_ = l_->next; l_ != &httpd_engine.conn_list;      \
         l_ = n_, n_ = l_->next)                                                                           \
        if (httpd_conn *c = (httpd_conn *)l_; true)

// ---------------------------------------------------------- server socket --

// Why a socket for the chosen bind address could not be had, for the
// operator.
static const char *bind_failure_reason(int e) {
    switch (e) {
    case NET_EADDRNOTAVAIL:
        return "it is not an address of this machine";
    case NET_EADDRINUSE:
        return "the port is in use";
    case NET_EACCES:
        return "the port needs privileges";
    case NET_EAFNOSUPPORT:
        return "its address family is not available here";
    default:
        return "the system refused it";
    }
}

// Names the bind address when one was given, else the port alone.
static void print_bind_failure(uint16_t port, int e) {
    char text[NET_ADDR_TEXT], where[NET_ADDR_TEXT + 4] = "", line[160];
    if (bind_given) {
        if (net_addr_format(&bind_addr, text, sizeof text) < 0) return;
        bool v6 = bind_addr.family == NET_INET6;
        snprintf(where, sizeof where, "%s%s%s ", v6 ? "[" : "", text, v6 ? "]" : "");
    }
    snprintf(line, sizeof line, "HTTPD: Cannot listen on %sport %u: %s.\n", where, (unsigned)port,
             bind_failure_reason(e));
    print_message(line);
}

// Without a bind address one IPv6 socket takes both families (IPv4 clients
// arrive as IPv4-mapped addresses); where the host has no IPv6, or cannot
// take IPv4 on an IPv6 socket, an IPv4 socket serves alone.  A bind
// address restricts the socket to that address and its family.
static net_socket server_socket_create(void) {
    if (bind_given) {
        net_socket s = net_socket_tcp(bind_addr.family);
        if (s >= 0 && bind_addr.family == NET_INET6) net_set_v6only(s, 1);
        return s;
    }
    net_socket s = net_socket_tcp(NET_INET6);
    if (s >= 0 && net_set_v6only(s, 0) != 0) {
        net_close(s);
        s = -1;
    }
    return s >= 0 ? s : net_socket_tcp(NET_INET);
}

std::atomic<int32_t> httpd_open_error{0};

static int32_t bind_error_reason(int e) {
    switch (e) {
    case NET_EADDRINUSE: return HTTPD_START_IN_USE;
    case NET_EACCES: return HTTPD_START_DENIED;
    case NET_EADDRNOTAVAIL:
    case NET_EAFNOSUPPORT: return HTTPD_START_BAD_ADDRESS;
    default: return HTTPD_START_FAILED;
    }
}

int httpd_open_server_socket(void) {
    uint16_t port = port_setting.load();
    net_socket s = server_socket_create();
    if (s < 0) {
        int e = net_last_error();
        httpd_open_error = bind_given && e == NET_EAFNOSUPPORT ? HTTPD_START_BAD_ADDRESS : HTTPD_START_FAILED;
        print_message("HTTPD: Failed to create server socket!\n");
        if (bind_given) print_bind_failure(port, e);
        return -1;
    }
    net_set_reuseaddr(s, 1);
    net_set_nonblocking(s, 1);
    const net_addr *addr = bind_given ? &bind_addr : nullptr;
    if (net_bind(s, addr, port) != 0) {
        int e = net_last_error();
        bool bound = false;
        if (e == NET_ENOBUFS || e == NET_EADDRINUSE) {
            plat_sleep_ms(500);
            bound = net_bind(s, addr, port) == 0;
            if (!bound) e = net_last_error();
        }
        if (!bound) {
            httpd_open_error = bind_error_reason(e);
            net_close(s);
            print_message("HTTPD: Failed to bind server socket!\n");
            print_bind_failure(port, e);
            return -1;
        }
    }
    net_listen(s, HTTPD_BACKLOG);
    httpd_open_error = 0;
    httpd_engine.server_socket = s;
    bound_port = net_local_port(s);
    return 0;
}

// ------------------------------------------------------ slow readers ----
// A response's progress is what its peer has taken: the bytes handed to the
// socket less those it has not acknowledged yet, so that a send buffer that
// fills at once is not taken for a fast reader.  It is sampled once a
// second of the response (by the deadline check, every retry period), into
// a ring of the last HTTPD_RATE_SLOTS seconds.

void httpd_rate_start(httpd_conn *c) {
    c->resp_began = plat_ticks();
    c->rate_sec = 0;
    c->progress[0] = 0;
}

static uint32_t progress_now(const httpd_conn *c) {
    int unacked = net_unacked(c->sock);
    uint32_t sent = c->resp_sent;
    return unacked < 0 ? sent : (uint32_t)unacked >= sent ? 0 : sent - (uint32_t)unacked;
}

// Brings the ring up to the current second: each second begun since the
// last sample gets the progress now.
static void rate_sample(httpd_conn *c, uint32_t now) {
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
static uint32_t pressure_rate(const httpd_conn *c, uint32_t now) {
    if (c->state != CONN_SENDING || httpd_engine.pressure_floor == 0 ||
        now - c->resp_began < httpd_engine.pressure_grace)
        return UINT32_MAX;
    uint32_t r = rate_over(c, now, HTTPD_PRESSURE_WINDOW);
    return r < httpd_engine.pressure_floor ? r : UINT32_MAX;
}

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
static bool reclaim_record(uint32_t now) {
    for (int tries = 0; tries <= HTTPD_MAX_CONNS; tries++) {
        if (httpd_engine.conn_count < HTTPD_MAX_CONNS) return true;
        httpd_conn *idle = nullptr, *slow = nullptr, *sending = nullptr;
        uint32_t slowest = UINT32_MAX;
        for (httpd_list *l = httpd_engine.conn_list.next; l != &httpd_engine.conn_list; l = l->next) {
            httpd_conn *c = (httpd_conn *)l;
            if (c->state == CONN_SENDING) {
                uint32_t r = pressure_rate(c, now);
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

// Accepting stops while every record is in use and none can be taken: the
// server socket leaves the read set, and newcomers wait in the listen queue
// in their order of arrival.  It resumes as soon as a record is free, or
// when a retry finds one to take for a connection that waits.
// Newcomers count as waiting from the pause until the listen queue has been
// found empty for the claim grace, also across the moments in which a freed
// record lets one in: a connection answered meanwhile ends, rather than
// staying idle and being taken later while its client still runs.
static void pause_accept(uint32_t now) {
    httpd_engine.accept_paused = httpd_engine.newcomers_wait = true;
    httpd_engine.waited_at = now;
}

static void queue_seen(bool waiting, uint32_t now) {
    if (!httpd_engine.newcomers_wait) return;
    if (waiting)
        httpd_engine.waited_at = now;
    else if (now - httpd_engine.waited_at >= HTTPD_CLAIM_GRACE_TICKS)
        httpd_engine.newcomers_wait = false;
}

static void retry_paused_accept(uint32_t now) {
    int waiting = net_readable_now(httpd_engine.server_socket);
    queue_seen(waiting == 1, now);
    if (httpd_engine.conn_count < HTTPD_MAX_CONNS || waiting != 1 || reclaim_record(now))
        httpd_engine.accept_paused = false;
}

// Connections one pass accepts at most: a burst that waited in the listen
// queue is taken in a few passes, while the connections already served get
// their turn in between.
enum { ACCEPT_PER_PASS = 8 };

// Accepts one connection; false when none was taken (the queue is empty, no
// record can be had, or the accept failed).  Only the first accept of a pass,
// which the wait reported, may take a record for its newcomer: a further
// one may find the queue empty.
static bool accept_one(uint32_t now, bool first) {
    if (httpd_engine.conn_count >= HTTPD_MAX_CONNS && (!first || !reclaim_record(now))) {
        if (first) pause_accept(now);
        return false;
    }
    net_socket s = net_accept(httpd_engine.server_socket);
    if (s < 0) {
        int e = net_last_error();
        if (e != NET_EBADF && e != NET_ENETDOWN) return false;
        if (++accept_failures <= 2) return false;
        // The third failure in a row: the server socket is broken.
        net_close(httpd_engine.server_socket);
        httpd_engine.server_socket = -1;
        bound_port = -1;
        int attempt;
        for (attempt = 0; attempt < 10; attempt++) {
            if (httpd_open_server_socket() == 0) break;
            if (attempt < 9) plat_sleep_ms(500);
        }
        if (attempt == 10) print_message("HTTPD: Failed to create server socket! Server is unusable.\n");
        accept_failures = 0;
        return false;
    }
    net_set_nonblocking(s, 1);
    httpd_conn *c;
    if (!list_empty(&httpd_engine.conn_free_list)) {
        c = (httpd_conn *)httpd_engine.conn_free_list.next;
        list_remove(&c->node);
        conn_idle_count--;
    } else {
        c = new (std::nothrow) httpd_conn();
        if (!c) {
            net_close(s);
            accept_failures = 0;
            return false;
        }
        conn_created_count++;
    }
    c->sock = s;
    c->recv_len = c->recv_pos = c->readable = 0;
    c->peer_done = c->read_paused = 0;
    c->link_flags = 0;
    httpd_conn_reset(c);
    httpd_read_set_add(s);
    list_append(&httpd_engine.conn_list, &c->node);
    httpd_engine.conn_count++;
    accept_failures = 0;
    return true;
}

void httpd_accept(void) {
    uint32_t now = plat_ticks();
    for (int i = 0; i < ACCEPT_PER_PASS && httpd_engine.server_socket >= 0; i++)
        if (!accept_one(now, i == 0)) return;
}

// ------------------------------------------------------------ housekeeping --

void httpd_sweep(void) {
    uint32_t now = plat_ticks();
    FOR_EACH_CONN(c) {
        uint32_t limit = c->state == CONN_RECEIVING ? HTTPD_IDLE_RECV_TICKS : httpd_engine.write_idle;
        if (tick_due(c->last_active + limit, now)) httpd_conn_close(c);
    }
    httpd_expire_sessions();
}

// A response past the rate grace whose peer took less than the rate floor
// over the last HTTPD_RATE_WINDOW seconds.
static bool below_rate_floor(const httpd_conn *c, uint32_t now) {
    if (httpd_engine.rate_floor == 0 || now - c->resp_began < httpd_engine.rate_grace) return false;
    return rate_over(c, now, HTTPD_RATE_WINDOW) < httpd_engine.rate_floor;
}

// The deadlines checked every retry period.  A request header must arrive
// whole within header_timeout ticks of its first byte, however slowly its
// bytes trickle in.  A response is sampled once a second and closed below
// the rate floor.  While requests wait for a RAM drive handle, the slowest
// response below the pressure floor that holds one gives it up.
static void check_deadlines(uint32_t now) {
    bool handles_wanted = !list_empty(&httpd_engine.file_queue);
    httpd_conn *holder = nullptr;
    uint32_t slowest = UINT32_MAX;
    FOR_EACH_CONN(c) {
        if (c->state == CONN_SENDING) {
            uint32_t sec = c->rate_sec;
            rate_sample(c, now);
            if (sec == c->rate_sec) continue;
            if (below_rate_floor(c, now)) {
                httpd_conn_close(c);
                continue;
            }
            if (handles_wanted && c->file >= 0) {
                uint32_t r = pressure_rate(c, now);
                if (r < slowest) {
                    slowest = r;
                    holder = c;
                }
            }
        } else if (c->head_started && !httpd_response_owed(c) &&
                   tick_due(c->head_since + httpd_engine.header_timeout, now)) {
            httpd_conn_close(c);
        }
    }
    if (holder) {
        httpd_conn_close(holder);
        httpd_resume_files();
    }
}

// Write-blocked connections stand at the front of conn_list, so visiting
// write_blocked_count connections from the front visits exactly them.
static void retry_write_blocked(void) {
    httpd_list *l = httpd_engine.conn_list.next;
    while (httpd_engine.write_blocked_count > 0 && l != &httpd_engine.conn_list) {
        httpd_conn *c = (httpd_conn *)l;
        l = l->next;
        if (c->write_blocked) {
            httpd_write_set_add(c->sock);
            c->write_blocked = 0;
        }
        httpd_engine.write_blocked_count--;
    }
    httpd_engine.write_blocked_count = 0;
}

static void publish_counts(void) {
    const uint32_t v[10] = {
        httpd_engine.conn_count,           conn_idle_count,          conn_created_count,
        httpd_servlets.out_used / OUTBLOCK_COST, httpd_servlets.blocks_in_pool,       httpd_wait_queue_length(),
        httpd_session_count(), httpd_servlets.session_used,            httpd_servlet_count(),
        ++pass_count,
    };
    // Odd while the counts are written.  A reader that sees any count of
    // this round synchronises with its release store, and so sees the odd
    // sequence number afterwards and tries again.
    uint32_t seq = counts_seq.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < 10; i++) counts_mirror[i].store(v[i], std::memory_order_release);
    counts_seq.store(seq + 2, std::memory_order_release);
}

httpd_counts httpd_get_counts(void) {
    httpd_counts k;
    uint32_t *f[10] = {&k.conns_active,   &k.conns_idle,     &k.conns_created,
                       &k.blocks_created, &k.blocks_in_pool, &k.blocks_waiting,
                       &k.sessions,       &k.session_used,   &k.servlets,
                       &k.passes};
    for (;;) {
        uint32_t before = counts_seq.load(std::memory_order_acquire);
        for (int i = 0; i < 10; i++) *f[i] = counts_mirror[i].load(std::memory_order_acquire);
        if (!(before & 1) && counts_seq.load(std::memory_order_relaxed) == before) return k;
    }
}

// ------------------------------------------------------------- the loop ----

// The sockets a wait reported ready, for lookups without searching the sets:
// one bit per socket number below READY_MAP_BITS; larger numbers (rare) are
// looked up in the set itself.
enum { READY_MAP_BITS = 1024 };
struct ready_map {
    uint64_t bits[READY_MAP_BITS / 64];
    const net_set *set;
};

static void ready_mark(ready_map *m, const net_set *set) {
    m->set = set;
    for (uint32_t i = 0; i < set->count; i++) {
        net_socket s = set->sock[i];
        if (s >= 0 && s < READY_MAP_BITS) m->bits[s / 64] |= 1ull << (s % 64);
    }
}

// Clears what ready_mark set, so that the map is empty again for the next
// pass without clearing all of it.
static void ready_clear(ready_map *m) {
    for (uint32_t i = 0; i < m->set->count; i++) {
        net_socket s = m->set->sock[i];
        if (s >= 0 && s < READY_MAP_BITS) m->bits[s / 64] = 0;
    }
}

static bool ready(const ready_map *m, net_socket s) {
    if (s >= 0 && s < READY_MAP_BITS) return (m->bits[s / 64] >> (s % 64)) & 1;
    return set_find(m->set, s) >= 0;
}

// A pending servlet runs, and a request that ended there reads on.
static void serve_pending(httpd_conn *c) {
    httpd_serve_servlet(c);
    httpd_read_on(c);
}

// Servlets granted their blocks since they last ran, in the order of the
// grants.  What they free on the way may make others ready: those run too.
static void run_ready(void) {
    while (httpd_conn *c = httpd_take_ready()) serve_pending(c);
}

// Requests that wait for something other than their socket, a servlet for
// output blocks or a file for a RAM drive handle, try again also in a pass in
// which no socket was ready.
static void run_pending(void) {
    FOR_EACH_CONN(c) {
        if (c->servlet) serve_pending(c);
    }
    httpd_resume_files();
}

static void run_loop(void) {
    uint32_t retry_deadline = plat_ticks() + HTTPD_RETRY_TICKS;
    uint32_t sweep_deadline = plat_ticks() + HTTPD_SWEEP_TICKS;
    net_set rc, wc;
    static ready_map rmap, wmap; // empty between passes
    for (;;) {
        run_ready();
        publish_counts();
        rc = httpd_engine.read_set;
        wc = httpd_engine.write_set;
        if (httpd_engine.accept_paused && httpd_engine.conn_count < HTTPD_MAX_CONNS) httpd_engine.accept_paused = false;
        // Listening in this pass: the server socket is in the read set, and
        // a pass that finds it not ready finds the listen queue empty.
        bool listening = !httpd_engine.accept_paused && httpd_engine.server_socket >= 0;
        if (listening && set_find(&rc, httpd_engine.server_socket) < 0 && rc.count < NET_SET_SIZE)
            rc.sock[rc.count++] = httpd_engine.server_socket;
        const net_timeout slow = {1, 100000}, fast = {0, 100000};
        const net_timeout *timeout =
            httpd_engine.write_blocked_count == 0 && !httpd_engine.accept_paused ? &slow : &fast;
        int n = net_select(&rc, &wc, timeout);
        if (httpd_quit.load()) return;
        if (n < 0) {
            int e = net_last_error();
            if (e == NET_EBADF) {
                print_message("HTTPD: select() failed, have bad file descriptor!\n");
                return;
            }
            if (e == NET_EINTR) continue;
            print_message("HTTPD: select() failed\n");
            // A wait that fails at once (no server socket left) must not turn
            // the loop into a spin: wait out the time-out instead.
            plat_sleep_ms((uint32_t)(timeout->sec * 1000 + timeout->usec / 1000));
            continue;
        }
        uint32_t now = plat_ticks();
        if (tick_due(retry_deadline, now)) {
            retry_deadline += HTTPD_RETRY_TICKS;
            if (httpd_engine.write_blocked_count > 0) retry_write_blocked();
            check_deadlines(now);
            if (httpd_engine.accept_paused && httpd_engine.server_socket >= 0) retry_paused_accept(now);
        }
        if (tick_due(sweep_deadline, now)) {
            sweep_deadline += HTTPD_SWEEP_TICKS;
            httpd_sweep();
        }
        if (n == 0) {
            if (listening) queue_seen(false, now);
            run_pending();
            continue;
        }
        ready_mark(&rmap, &rc);
        ready_mark(&wmap, &wc);
        bool accept_now = httpd_engine.server_socket >= 0 && ready(&rmap, httpd_engine.server_socket);
        if (listening) queue_seen(accept_now, now);

        FOR_EACH_CONN(c) {
            if (n <= 0) break;
            if (ready(&wmap, c->sock)) {
                n--;
                httpd_send_body(c);
                httpd_read_on(c);
            }
        }
        // Handles freed by the bodies that ended above go to the requests
        // that waited longest, before new requests are read.
        httpd_resume_files();
        // Every connection is visited, not only while ready sockets are left
        // to count: a pending servlet is re-run also in a pass in which its
        // socket was counted by the write pass above.
        FOR_EACH_CONN(c) {
            if (c->servlet) serve_pending(c);
            if (n > 0 && c->sock >= 0 && ready(&rmap, c->sock)) {
                n--;
                c->readable = 1;
                httpd_receive(c);
            }
        }
        ready_clear(&rmap);
        ready_clear(&wmap);
        if (accept_now) httpd_accept();
    }
}

void httpd_set_port(uint16_t port) { port_setting = port; }
int32_t httpd_port(void) { return httpd_running.load() ? bound_port.load() : -1; }

int32_t httpd_set_bind_address(const char *address) {
    if (httpd_running.load()) return -1;
    if (!address) {
        bind_given = false;
        return 0;
    }
    net_addr a;
    if (net_addr_parse(address, &a) != 0) return -1;
    bind_addr = a;
    bind_given = true;
    return 0;
}
int32_t httpd_is_running(void) { return httpd_running.load(); }

int httpd_set_header_timeout(uint32_t ticks) {
    if (ticks == 0 || run_claimed.load()) return -1;
    header_timeout_setting = ticks;
    return 0;
}

int httpd_set_write_idle_timeout(uint32_t ticks) {
    if (ticks == 0 || run_claimed.load()) return -1;
    write_idle_setting = ticks;
    return 0;
}

int httpd_set_rate_floor(uint32_t bytes_per_second, uint32_t grace_ticks) {
    if (run_claimed.load()) return -1;
    rate_floor_setting = bytes_per_second;
    rate_grace_setting = grace_ticks;
    return 0;
}

int httpd_set_pressure_floor(uint32_t bytes_per_second, uint32_t grace_ticks) {
    if (run_claimed.load()) return -1;
    pressure_floor_setting = bytes_per_second;
    pressure_grace_setting = grace_ticks;
    return 0;
}

static int32_t run_server(const char *root, uint32_t out_lim, uint32_t session_lim);

int32_t httpd_run(const char *root, uint32_t out_lim, uint32_t session_lim) {
    if (run_claimed.exchange(1)) return 0;
    int32_t r = run_server(root, out_lim, session_lim);
    run_claimed = 0;
    return r;
}

void httpd_engine_reset(void) {
    httpd_engine.conn_count = httpd_engine.write_blocked_count = 0;
    list_init(&httpd_engine.conn_free_list);
    list_init(&httpd_engine.conn_list);
    list_init(&httpd_engine.file_queue);
    httpd_engine.read_set.count = httpd_engine.write_set.count = 0;
    httpd_engine.server_socket = -1;
    httpd_engine.root_dir[0] = 0;
    httpd_engine.header_timeout = HTTPD_HEADER_TICKS;
    httpd_engine.write_idle = HTTPD_WRITE_IDLE_TICKS;
    httpd_engine.rate_floor = HTTPD_RATE_FLOOR;
    httpd_engine.rate_grace = HTTPD_RATE_GRACE_TICKS;
    httpd_engine.pressure_floor = HTTPD_PRESSURE_FLOOR;
    httpd_engine.pressure_grace = HTTPD_PRESSURE_GRACE_TICKS;
    httpd_engine.accept_paused = httpd_engine.newcomers_wait = false;
    conn_idle_count = conn_created_count = 0;
}

static int32_t run_server(const char *root, uint32_t out_lim, uint32_t session_lim) {
    httpd_engine_reset();
    httpd_engine.header_timeout = header_timeout_setting.load();
    httpd_engine.write_idle = write_idle_setting.load();
    httpd_engine.rate_floor = rate_floor_setting.load();
    httpd_engine.rate_grace = rate_grace_setting.load();
    httpd_engine.pressure_floor = pressure_floor_setting.load();
    httpd_engine.pressure_grace = pressure_grace_setting.load();
    snprintf(httpd_engine.root_dir, sizeof httpd_engine.root_dir - 1, "%s", root ? root : "");
    size_t len = strlen(httpd_engine.root_dir);
    if (len > 0 && httpd_engine.root_dir[len - 1] != '/') {
        httpd_engine.root_dir[len] = '/';
        httpd_engine.root_dir[len + 1] = 0;
    }
    httpd_quit = 0;
    httpd_servlet_layer_init(out_lim, session_lim);
    if (httpd_open_server_socket() != 0) return -1;
    if (!httpd_servlets.registry_lock) {
        httpd_open_error = HTTPD_START_FAILED;
        net_close(httpd_engine.server_socket);
        httpd_engine.server_socket = -1;
        return -1;
    }
    httpd_registry_open();
    httpd_running = 1;
    httpd_install_registered();

    run_loop();

    net_close(httpd_engine.server_socket);
    httpd_engine.server_socket = -1;
    while (!list_empty(&httpd_engine.conn_list)) httpd_conn_close((httpd_conn *)httpd_engine.conn_list.next);
    net_pipe_close_idle();
    while (!list_empty(&httpd_engine.conn_free_list)) {
        httpd_conn *c = (httpd_conn *)httpd_engine.conn_free_list.next;
        list_remove(&c->node);
        delete c;
    }
    conn_idle_count = 0;
    httpd_free_all_sessions();
    httpd_remove_all_servlets();
    httpd_free_block_pool();
    publish_counts();
    bound_port = -1;
    httpd_running = 0;
    return 0;
}

int32_t httpd_stop(void) {
    if (!httpd_running.load()) return 0;
    httpd_quit = 1;
    net_select_wake();
    for (int i = 0; i < 22; i++) {
        plat_sleep_ms(100);
        if (!httpd_running.load()) return 0;
    }
    return -1;
}
