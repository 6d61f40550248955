// Internals of the servlet layer shared with the engine: the registry entry,
// output blocks with their pool and wait queue, sessions, and the calls the
// engine makes into the layer.  Server-thread state unless said otherwise.
//
//   registry; output blocks; request bodies; sessions; the layer's state;
//   set-up
#pragma once

#include <cstddef>
#include <cstdint>

#include "httpd/chunked.h"
#include "httpd/engine.h"
#include "servlet/multipart.h"

// ------------------------------------------------------------ registry ----

enum { SERVLET_NAME_MAX = HTTPD_NAME_MAX }; // characters of a registered name

struct httpd_servlet {
    httpd_list node; // in servlet_list; self-linked once unregistered
    servlet_fn handler;
    uint32_t refs;                   // requests that refer to the entry
    uint32_t removed;                // unregistered; freed when refs drops to 0
    uint32_t methods;                // HTTPD_METHOD_ flags taken, GET and HEAD among
                                     // them; 0: registered by httpd_add_servlet
    char name[SERVLET_NAME_MAX + 1]; // without leading '/'
};

// What one run of a request's servlet asks of the engine.  The servlet layer
// sends nothing, ends nothing and touches no socket set: the engine acts on
// the step (request.cpp, httpd_serve_servlet).  A new kind of answer (a body
// to read first, a streamed page, an upgraded connection) is a new step
// here and one case there.
enum : int32_t {
    STEP_NONE = 0,        // nothing to run: no servlet, or its response has begun
    STEP_PAGE = 1,        // the page is complete: resp_length bytes in the blocks
    STEP_STATUS = 2,      // answer with status row `row` alone and end the request
    STEP_WAIT_OUTPUT = 3, // queued for output blocks; handed back by
                          // httpd_take_ready once it has them all
    STEP_AGAIN = 4,       // the servlet deferred its page (HTTPD_LATER) and holds
                          // its blocks: run it again in the next pass
    STEP_READ_BODY = 5,   // read the request's body into c->body (set up): run
                          // again once it is whole, or, streamed, once bytes
                          // of it are there (httpd_body_runnable)
    STEP_WAIT_BODY = 6,   // the streaming servlet took every body byte there
                          // was: run it again once more have arrived
};
struct httpd_step {
    int32_t kind; // STEP_*
    int32_t row;  // the status row of STEP_STATUS
};
// Runs the servlet of a request once, under registry_lock, and says what
// the engine is to do.  A request without a servlet yet looks its path up
// first (c->servlet set, a reference taken) and attaches the session that
// its "sid" names ("200 OK (session ID timed out)" when that is gone).
// STEP_NONE when no servlet has the path's name, or the response has begun.
httpd_step httpd_servlet_step(httpd_conn *c);
// Drops the connection's reference to its servlet (c->servlet becomes null);
// an unregistered entry is freed with its last reference.
void httpd_servlet_unref(httpd_conn *c);
// Empties the registry and opens it for registration calls (server start,
// before the loop runs).
void httpd_registry_open(void);
// Closes the registry, so that registration calls fail from now on, then
// unregisters every servlet, one per holding of registry_lock (server stop).
void httpd_remove_all_servlets(void);
// Registered servlets; safe to read from any thread.
uint32_t httpd_servlet_count(void);

// ------------------------------------------------------- output blocks ----

// Sizes: OUTBLOCK_DATA, OUTBLOCK_COST (httpd/limits.h).
struct httpd_outblock {
    httpd_outblock *next;
    uint8_t data[OUTBLOCK_DATA];
};

// 0 when the connection has every block it wants, -1 when it waits in the
// queue.  Only the head of the queue is granted blocks; a head other than `c`
// that now has all it wanted leaves the queue for the ready list.
int httpd_acquire_blocks(httpd_conn *c);
// Puts a block into the pool and offers blocks to the head of the queue,
// which goes to the ready list once it has all it wanted.  Runs nothing.
void httpd_release_block(httpd_outblock *b);
// The connection that has waited longest for blocks and has them all now,
// taken off the ready list; null when there is none.  The engine runs its
// servlet (httpd_servlet_step).
httpd_conn *httpd_take_ready(void);
// Describes the page's unsent bytes, at most `budget` of them in at most
// `max` pieces (one per block), without taking them; *bytes gets their sum.
// Returns the number of pieces.  Reads the chain alone, so the body code
// describes a page without a call into the servlet layer.
inline uint32_t httpd_chain_iov(httpd_conn *c, net_iov *iov, uint32_t max, uint32_t budget, uint32_t *bytes) {
    uint32_t k = 0, total = 0, pos = c->out_read_pos;
    for (httpd_outblock *b = c->out_head; b && k < max && total < budget; b = b->next, pos = 0) {
        uint32_t end = b->next ? (uint32_t)OUTBLOCK_DATA : c->out_fill;
        uint32_t n = end > pos ? end - pos : 0;
        if (n > budget - total) n = budget - total;
        if (n == 0) continue;
        iov[k].base = b->data + pos;
        iov[k].len = n;
        k++;
        total += n;
    }
    *bytes = total;
    return k;
}
// Takes the next `n` bytes of the page as sent: each block whose bytes have
// all gone out goes back to the pool at once.  `whole`: they were the page's
// last bytes, and the request's output is given back as httpd_release_output
// does, so that its end has nothing of the servlet layer left to do.
void httpd_page_sent(httpd_conn *c, uint32_t n, bool whole);
// Gives back every block of a servlet request, leaves the queue or the ready
// list, drops the servlet; nothing for a file request.
void httpd_release_output(httpd_conn *c);
// A request that waits behind another one and has printed nothing gives its
// blocks back to the one at the head, and wants them again for its turn:
// waiting requests holding blocks could otherwise starve each other for
// good.  Called after a run that returned HTTPD_LATER, outside the lock.
void httpd_yield_blocks(httpd_conn *c);
// The storage rules (store.cpp): stores `n` bytes of page text at the end of
// the page, LF as CR LF, control and high bytes dropped, while the granted
// space lasts.  `readable` (at least n) bytes at `text` may be read, so that
// a text with slack behind it is tested in whole windows.  Returns the bytes
// of `text` taken; resp_length counts the bytes stored.
uint32_t httpd_store_text(httpd_conn *c, const uint8_t *text, uint32_t n, uint32_t readable);
// The same under charset=utf-8: a valid UTF-8 sequence goes in whole or not
// at all, any other byte of 128 and above is dropped.  Returns the bytes
// of `text` taken.
int32_t httpd_store_utf8_text(httpd_conn *c, const int8_t *text, uint32_t len);
// Frees every block of the pool, and the body buffers (server stop).
void httpd_free_block_pool(void);
// Connections in wait_queue.
uint32_t httpd_wait_queue_length(void);

// ------------------------------------------------------- request bodies ----
// A request body's buffer, one of a pool of HTTPD_BODY_BUFFERS: the
// reading state that the engine keeps while the body arrives
// (httpd/body_read.cpp), and what the servlet layer hands to the servlet
// (servlet/request_body.cpp): the whole body and its form items, or the streamed
// body's multipart state, and the servlet's own store.

// A whole form's items: at most its bytes and two NULs.
enum : uint32_t { BODY_FORM_SPACE = HTTPD_BODY_WHOLE_MAX + 2 };

struct httpd_body {
    httpd_body *next;      // in the pool
    httpd_chunked chunked; // the decoder of a chunked body
    uint64_t limit;        // the servlet's body limit
    uint64_t received;     // body bytes taken from the socket, framing taken off
    uint32_t left;         // a Content-Length body: bytes still to take
    uint32_t len;          // a whole body: its bytes in data
    uint32_t given;        // bytes of a whole body that httpd_body_read gave
    uint32_t form_len;     // bytes of form items (0: not a form, or not whole)
    uint8_t stream;        // streamed; else read whole before the servlet runs
    uint8_t ended;         // every byte of the body was taken from the socket
    uint8_t waiting;       // the streaming servlet took all there was and waits
    uint8_t ran;           // the servlet has run for the request
    uint8_t answered;      // it has given its answer (or refused it: no run owed)
    uint8_t gone;          // the request ends before its answer: the last run
    uint8_t parts;         // 0 multipart not begun, 1 under way, 2 done, 3 broken
    // The body rate: bytes received at the start of each second since
    // rate_began, for the seconds in which the servlet waited for bytes.
    uint32_t rate_began; // tick
    uint32_t rate_sec;
    uint64_t rate_progress[HTTPD_BODY_RATE_SLOTS];
    httpd_multipart multipart;
    alignas(8) uint8_t store[HTTPD_BODY_STORE_MAX];
    uint8_t data[HTTPD_BODY_WHOLE_MAX];
    char form[BODY_FORM_SPACE];
};

// Decides what becomes of the body of a request that servlet `s` takes
// (c->servlet), once its method is admitted: BODY_NOT_READ when there is
// none to read for it; BODY_READ with c->body set up (the engine then reads
// it: STEP_READ_BODY); else the status row that refuses it (411, 413, 501,
// 503).  The caller holds registry_lock.
enum : int32_t { BODY_NOT_READ = -1, BODY_READ = -2 };
int32_t httpd_body_begin(httpd_conn *c, const httpd_servlet *s);
// Whether the servlet of a request whose body is read may run now: a whole
// body has ended, a streamed one has bytes for it or ended, or the servlet
// did not wait for bytes.  True for a request without a body buffer.
bool httpd_body_runnable(const httpd_conn *c);
// After a whole body ended: its form items decoded when it is a form.  -1,
// or the status row that refuses it (400 for a form with %00).
int32_t httpd_body_whole(httpd_conn *c);
// The items of the request's whole form body, in the layout of the query,
// or null (params.cpp looks there after the query).
const char *httpd_body_form_items(const httpd_conn *c);
// Gives the request's body buffer back to the pool, after the last run of
// a streaming servlet that had not answered (HTTPD_BODY_GONE).  Called
// where a request ends or its connection closes (httpd_release_output).
void httpd_body_release(httpd_conn *c);
// Frees the pool's buffers (server stop).
void httpd_body_free_pool(void);

// ------------------------------------------------------------ sessions ----

enum {
    SESSION_ID_BYTES = 16,  // 128 bits of the system's random source
    SESSION_ID_DIGITS = 32, // its text: lower-case hexadecimal digits
};

struct httpd_session {
    httpd_list node;     // in session_list, least recently used first
    uint32_t start_tick; // time-out runs from here: the last use
    uint32_t timeout_ticks;
    uint32_t size; // data bytes, which follow the record
    uint32_t slot; // its entry of the session table
    uint8_t id[SESSION_ID_BYTES];
    uint8_t in_cookie; // travels in the "sid" cookie, never in URLs
};

// An entry of the session table, through which connections reach their
// session: the session and its serial, or a free entry (serial 0) with the
// next free one (index + 1, 0 ending the chain).
struct httpd_session_slot {
    httpd_session *session;
    uint32_t serial;
    uint32_t next_free;
};

inline uint8_t *session_data_of(httpd_session *s) { return (uint8_t *)(s + 1); }

// The session the request refers to, or null: none named, or it has ended
// since (by expiry, destruction or another session taking its memory).
httpd_session *httpd_conn_session(httpd_conn *c);
// Writes the id of `s` as its text, 32 digits and a terminator.
void httpd_session_id_text(const httpd_session *s, char text[SESSION_ID_DIGITS + 1]);
// 0 when the servlet may run: c->session refers to the live session that
// the "sid" parameter names, or to none when "sid" is missing or not an id
// (exactly 32 lower-case hexadecimal digits); -1 when "sid" is an id of no
// live session that travels in URLs.  Without such an id, a "sid" cookie
// naming a live session that travels in cookies attaches it; a cookie of
// any other value attaches none and still lets the servlet run.
int httpd_attach_session(httpd_conn *c);
// Frees every session whose time-out has run out.
void httpd_expire_sessions(void);
// Fills `id` with a fresh session id from httpd_test.sid_random.  Returns 0, or
// -1 when the random source fails (no session can be made then).
int httpd_make_session_id(uint8_t id[SESSION_ID_BYTES]);
// Frees every session and the session table (server stop).
void httpd_free_all_sessions(void);
uint32_t httpd_session_count(void);

// -------------------------------------------------------------- state ----

// The servlet layer's state in one place: the registry, the output blocks
// with their pool and wait queue, the sessions and their table.
struct httpd_servlet_state {
    httpd_list servlet_list = {&servlet_list, &servlet_list}; // newest first; guarded by registry_lock
    // Guards the servlet registry and every servlet run.  Made at program
    // start and never closed, so that a registration call from another
    // thread never meets a lock that a stopping server has closed; null only
    // when it could not be made.
    plat_sem *registry_lock = plat_sem_create();
    uint32_t out_limit;
    uint32_t out_used;                                  // bytes counted for blocks allocated so far
    httpd_outblock *block_pool;                         // free blocks, last in first out
    httpd_list wait_queue = {&wait_queue, &wait_queue}; // connections waiting for blocks, FIFO
    // Connections that left wait_queue with every block they wanted and
    // whose servlet has not run since, in the order of their grants.
    httpd_list ready_list = {&ready_list, &ready_list};
    uint32_t blocks_in_pool;
    httpd_list session_list = {&session_list, &session_list}; // least recently used first
    uint32_t session_limit;
    uint32_t session_used;
    // The session table: grown by doubling when no entry is free, freed with
    // the last session at the stop.
    httpd_session_slot *session_slots;
    uint32_t session_slot_count;
    uint32_t session_free_slot; // first free entry + 1, 0: none
    uint32_t session_serial;    // serial of the newest session; never 0 in use
    uint32_t waiting;           // connections in wait_queue
    uint32_t sessions;          // entries of session_list
    // Whether registration calls may change the list: from the start of the
    // server loop until its stop begins.  Guarded by registry_lock.
    bool registry_open;
    // Registered servlets; changed under registry_lock by the registering
    // thread and the server thread, read without it by the counters.
    std::atomic<uint32_t> servlet_entries{0};
    // Body buffers (servlet/request_body.cpp): the free ones, and how many exist.
    httpd_body *body_pool;
    uint32_t body_buffers;
    // The global body limit (httpd_set_body_limit, while stopped) and the
    // handlers' own (httpd_set_servlet_body_limit, under registry_lock);
    // both kept across runs.
    uint64_t body_limit = HTTPD_BODY_WHOLE_MAX;
    struct {
        servlet_fn handler; // null: a free entry
        uint64_t limit;
    } body_limits[HTTPD_BODY_LIMITS];
    // httpd_printf's text of one call and the 16 bytes behind it that its
    // storing may read (printf.cpp); server thread only.
    uint8_t print_stage[HTTPD_BUF_SIZE + 16];
};
extern httpd_servlet_state httpd_servlets;

// ------------------------------------------------------------- set-up ----
// Empties the pool, queue and session list and stores the limits; called by
// httpd_run before its loop (the registry is emptied by httpd_registry_open).
void httpd_servlet_layer_init(uint32_t out_limit, uint32_t session_limit);
