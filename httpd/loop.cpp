// The server loop: one pass after another until httpd_stop, each with the
// ready servlets, the wait, the timers (the write-blocked retry, the
// deadlines, the idle sweep), the write pass, the read pass and the accept;
// and the counts that each pass publishes for other threads.
//
//   walking the connections
//   housekeeping: sweep, deadlines, the write-blocked retry
//   counts mirror
//   the loop: ready maps, pending servlets, the pass
#include <cstdint>

#include "httpd/engine.h"
#include "httpd/server.h"
#include "servlet/servlet.h"

// The counts' mirror is httpd_engine.counts, the ready maps httpd_engine.ready_read and ready_write.

static void print_message(const char *text) { httpd_log_line(HTTPD_LOG_ERROR, text); }

// Walks conn_list, oldest first.  The visited connection may be closed or
// moved to the front (httpd_write_blocked) by what is done to it: no action
// on one connection touches another, so the next one is taken beforehand.
#define FOR_EACH_CONN(c)                                                                                               \
    for (httpd_list *l_ = httpd_engine.conn_list.next, *n_ = l_->next; l_ != &httpd_engine.conn_list;                  \
         l_ = n_, n_ = l_->next)                                                                                       \
        if (httpd_conn *c = (httpd_conn *)l_; true)

// ------------------------------------------------------------ housekeeping --

void httpd_sweep(void) {
    uint32_t now = plat_ticks();
    FOR_EACH_CONN(c) {
        uint32_t limit = c->state == CONN_RECEIVING ? HTTPD_IDLE_RECV_TICKS : httpd_engine.write_idle;
        if (tick_due(c->last_active + limit, now)) httpd_conn_close(c);
    }
    httpd_expire_sessions();
}

// The deadlines checked every retry period.  A request header must arrive
// whole within header_timeout ticks of its first byte, however slowly its
// bytes trickle in; a request body must keep to the body rate floor.  A
// response is sampled once a second and closed below the rate floor.  While requests wait for a RAM drive handle, the slowest
// response below the pressure floor that holds one gives it up.
static void check_deadlines(uint32_t now) {
    bool handles_wanted = !list_empty(&httpd_engine.file_queue);
    httpd_conn *holder = nullptr;
    uint32_t slowest = UINT32_MAX;
    FOR_EACH_CONN(c) {
        if (c->state == CONN_SENDING) {
            uint32_t sec = c->rate_sec;
            httpd_rate_sample(c, now);
            if (sec == c->rate_sec) continue;
            if (httpd_below_rate_floor(c, now)) {
                httpd_conn_close(c);
                continue;
            }
            if (handles_wanted && c->file >= 0) {
                uint32_t r = httpd_pressure_rate(c, now);
                if (r < slowest) {
                    slowest = r;
                    holder = c;
                }
            }
        } else if (c->head_started && !httpd_response_owed(c) &&
                   tick_due(c->head_since + httpd_engine.header_timeout, now)) {
            httpd_conn_close(c);
        } else if (httpd_body_too_slow(c, now)) {
            httpd_conn_close(c); // its servlet, if it began, gets its last run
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

void httpd_publish_counts(void) {
    const uint32_t v[10] = {
        httpd_engine.conn_count,         httpd_engine.conn_idle_count,
        httpd_engine.conn_created_count, httpd_servlets.out_used / OUTBLOCK_COST,
        httpd_servlets.blocks_in_pool,   httpd_wait_queue_length(),
        httpd_session_count(),           httpd_servlets.session_used,
        httpd_servlet_count(),           ++httpd_engine.counts.passes,
    };
    // Odd while the counts are written.  A reader that sees any count of
    // this round synchronises with its release store, and so sees the odd
    // sequence number afterwards and tries again.
    uint32_t seq = httpd_engine.counts.seq.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < 10; i++) httpd_engine.counts.value[i].store(v[i], std::memory_order_release);
    httpd_engine.counts.seq.store(seq + 2, std::memory_order_release);
}

httpd_counts httpd_get_counts(void) {
    httpd_counts k;
    uint32_t *f[10] = {&k.conns_active,   &k.conns_idle, &k.conns_created, &k.blocks_created, &k.blocks_in_pool,
                       &k.blocks_waiting, &k.sessions,   &k.session_used,  &k.servlets,       &k.passes};
    for (;;) {
        uint32_t before = httpd_engine.counts.seq.load(std::memory_order_acquire);
        for (int i = 0; i < 10; i++) *f[i] = httpd_engine.counts.value[i].load(std::memory_order_acquire);
        if (!(before & 1) && httpd_engine.counts.seq.load(std::memory_order_relaxed) == before) return k;
    }
}

// ------------------------------------------------------------- the loop ----

static void ready_mark(httpd_ready_map *m, const net_set *set) {
    m->set = set;
    for (uint32_t i = 0; i < set->count; i++) {
        net_socket s = set->sock[i];
        if (s >= 0 && s < HTTPD_READY_MAP_BITS) m->bits[s / 64] |= 1ull << (s % 64);
    }
}

// Clears what ready_mark set, so that the map is empty again for the next
// pass without clearing all of it.
static void ready_clear(httpd_ready_map *m) {
    for (uint32_t i = 0; i < m->set->count; i++) {
        net_socket s = m->set->sock[i];
        if (s >= 0 && s < HTTPD_READY_MAP_BITS) m->bits[s / 64] = 0;
    }
}

static bool ready(const httpd_ready_map *m, net_socket s) {
    if (s >= 0 && s < HTTPD_READY_MAP_BITS) return (m->bits[s / 64] >> (s % 64)) & 1;
    return httpd_set_find(m->set, s) >= 0;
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

void httpd_run_loop(void) {
    uint32_t retry_deadline = plat_ticks() + HTTPD_RETRY_TICKS;
    uint32_t sweep_deadline = plat_ticks() + HTTPD_SWEEP_TICKS;
    net_set rc, wc;
    httpd_ready_map &rmap = httpd_engine.ready_read, &wmap = httpd_engine.ready_write; // empty between passes
    for (;;) {
        run_ready();
        httpd_publish_counts();
        rc = httpd_engine.read_set;
        wc = httpd_engine.write_set;
        if (httpd_engine.accept_paused && httpd_engine.conn_count < HTTPD_MAX_CONNS) httpd_engine.accept_paused = false;
        // Listening in this pass: the server socket is in the read set, and
        // a pass that finds it not ready finds the listen queue empty.
        bool listening = !httpd_engine.accept_paused && httpd_engine.server_socket >= 0;
        if (listening && httpd_set_find(&rc, httpd_engine.server_socket) < 0 && rc.count < NET_SET_SIZE)
            rc.sock[rc.count++] = httpd_engine.server_socket;
        const net_timeout slow = {1, 100000}, fast = {0, 100000};
        const net_timeout *timeout =
            httpd_engine.write_blocked_count == 0 && !httpd_engine.accept_paused && !httpd_engine.servlet_again ? &slow
                                                                                                                : &fast;
        httpd_engine.servlet_again = false; // set again by each servlet that defers once more
        int n = net_select(&rc, &wc, timeout);
        if (httpd_engine.run.quit.load()) return;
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
            if (httpd_engine.accept_paused && httpd_engine.server_socket >= 0) httpd_retry_paused_accept(now);
        }
        if (tick_due(sweep_deadline, now)) {
            sweep_deadline += HTTPD_SWEEP_TICKS;
            httpd_sweep();
        }
        if (n == 0) {
            if (listening) httpd_queue_seen(false, now);
            run_pending();
            continue;
        }
        ready_mark(&rmap, &rc);
        ready_mark(&wmap, &wc);
        bool accept_now = httpd_engine.server_socket >= 0 && ready(&rmap, httpd_engine.server_socket);
        if (listening) httpd_queue_seen(accept_now, now);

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
