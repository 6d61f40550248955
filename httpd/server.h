// Internals shared by the four files of the server: the listener
// (listener.cpp), the connection table (conns.cpp), the loop (loop.cpp) and a
// run (run.cpp).  The rest of the engine reaches them through engine.h.
#pragma once

#include <cstdint>

#include "httpd/engine.h"

// ------------------------------------------------ listener (listener.cpp) --
// Forgets the bound port, so that httpd_port says -1 (the end of a run).
void httpd_forget_bound_port(void);
// Notes whether newcomers were seen waiting in the listen queue now: while
// they were seen within the claim grace, every answer ends its connection.
// Inline: the loop calls it in every pass.
inline void httpd_queue_seen(bool waiting, uint32_t now) {
    if (!httpd_engine.newcomers_wait) return;
    if (waiting)
        httpd_engine.waited_at = now;
    else if (now - httpd_engine.waited_at >= HTTPD_CLAIM_GRACE_TICKS)
        httpd_engine.newcomers_wait = false;
}
// Tries a paused accept again: it resumes when a record is free, when the
// listen queue is empty, or when a record can be taken for the newcomer.
void httpd_retry_paused_accept(uint32_t now);

// -------------------------------------------- connection table (conns.cpp) --
// The index of `s` in `set`, or -1.  Inline: the loop looks for the server
// socket in every pass.
inline int httpd_set_find(const net_set *set, net_socket s) {
    for (uint32_t i = 0; i < set->count; i++)
        if (set->sock[i] == s) return (int)i;
    return -1;
}
// Takes a record for the accepted socket `s` (from the free list, else the
// heap), resets it, puts the socket into the read set and the record at the
// end of conn_list.  Null when the heap has none; nothing changed then.
httpd_conn *httpd_conn_take(net_socket s);
// Closes every active connection (the end of a run).
void httpd_conns_close_all(void);
// Gives every idle record back to the heap (the end of a run).
void httpd_conns_free_idle(void);
// Brings a sending connection's progress ring up to the current second.
void httpd_rate_sample(httpd_conn *c, uint32_t now);
// A response past the pressure grace below the pressure floor: its rate in
// bytes a second, else UINT32_MAX.
uint32_t httpd_pressure_rate(const httpd_conn *c, uint32_t now);
// A response past the rate grace below the rate floor.
bool httpd_below_rate_floor(const httpd_conn *c, uint32_t now);
// Makes room for a newcomer when every record is in use (the rules are at
// its definition).  False when no record can be had now.  May read or close
// an idle connection.
bool httpd_reclaim_record(uint32_t now);

// ---------------------------------------------------------- loop (loop.cpp) --
// Runs passes until httpd_stop asks the loop to end, or the wait fails for
// good.
void httpd_run_loop(void);
// Publishes the counts of this pass for httpd_get_counts.
void httpd_publish_counts(void);
