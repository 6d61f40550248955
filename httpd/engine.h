// Internals of the HTTP engine shared by its files and by the servlet layer:
// the circular list, the connection record, the server's global state and
// the engine operations.  Everything here belongs to the server thread
// unless a comment says otherwise.  Its bounds are in limits.h; the calls
// that the server's own four files make of each other in server.h.
//
//   the list; method and status tables
//   the connection record
//   the engine's state (a run's part, the parts kept across runs)
//   connection table and loop; reception and parsing; the response header;
//   what is served; request bodies; resolution and bodies
//   the test seam; messages and the access log; embedding; counts
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "httpd/httpd.h"
#include "httpd/limits.h"
#include "platform/platform.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_map.h"

struct httpd_servlet;
struct httpd_session;
struct httpd_outblock;
struct httpd_body;

// A connection's hold on a session: the entry of the session table and the
// serial of the session it was given to.  It goes stale, never dangling,
// when that session ends; serial 0 holds none.
struct httpd_session_ref {
    uint32_t slot;
    uint32_t serial;
};

// ------------------------------------------------------------ the list ----
// Doubly linked circular list with a sentinel.  An empty list, and a node
// that is in no list, is linked to itself.

struct httpd_list {
    httpd_list *prev, *next;
};

inline void list_init(httpd_list *l) { l->prev = l->next = l; }
inline bool list_empty(const httpd_list *l) { return l->next == l; }
// Inserts `node` before the sentinel, at the tail: walks from the sentinel's
// next then visit nodes oldest first.
inline void list_append(httpd_list *list, httpd_list *node) {
    node->prev = list->prev;
    node->next = list;
    list->prev->next = node;
    list->prev = node;
}
// Inserts `node` directly after the sentinel, at the head.
inline void list_push_front(httpd_list *list, httpd_list *node) {
    node->next = list->next;
    node->prev = list;
    list->next->prev = node;
    list->next = node;
}
// Whether `node` is in a list (a node in none is linked to itself).
inline bool list_linked(const httpd_list *node) { return node->next != node; }
// The record of type `type` that holds `node` as its member `member`.
// clang-format off
#define HTTPD_CONTAINER_OF(node, type, member) ((type *)((char *)(node) - offsetof(type, member)))
// clang-format on
// Unlinks `node`; afterwards it is linked to itself.
inline void list_remove(httpd_list *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = node;
}

// httpd_conn.file of a file of a write-protected image: such a file holds
// no RAM drive handle while it is sent (its bytes are memory already), so
// slow readers cannot use the handles up.
enum : int32_t { HTTPD_FILE_CURSOR = -2 };

// How a request's body is framed (parse.cpp): none, Content-Length (above
// 0), chunked, or a transfer coding the server does not read.
enum : uint8_t { BODY_NONE = 0, BODY_LENGTH = 1, BODY_CHUNKED = 2, BODY_CODING = 3 };
// How far the servlet layer has gone with a request's servlet
// (httpd_servlet_step): found it, admitted the request and set its body up
// to be read, admitted it to run (its session attached).
enum : uint8_t { STAGE_NEW = 0, STAGE_BODY = 1, STAGE_RUNNING = 2 };

// Connection states.
enum : int32_t {
    CONN_RECEIVING = 0, // request being received, or its servlet pending
    CONN_SENDING = 2,   // response body being sent
};

// The methods the parser tells apart, each with its code and its name (the
// request line's word and the access log's), in the order of their codes.
// clang-format off
#define HTTPD_METHODS(X)     \
    X(METHOD_GET, "GET")     \
    X(METHOD_HEAD, "HEAD")   \
    X(METHOD_POST, "POST")   \
    X(METHOD_PUT, "PUT")     \
    X(METHOD_PATCH, "PATCH") \
    X(METHOD_DELETE, "DELETE") \
    X(METHOD_OPTIONS, "OPTIONS")
#define HTTPD_METHOD_CODE(code, name) code,
enum : uint32_t {
    HTTPD_METHODS(HTTPD_METHOD_CODE)
    METHOD_OTHER, // a method word of none of the above
    METHOD_NONE,  // no request line read yet
};
// clang-format on
// The name of a method code below METHOD_OTHER, "-" for any other (parse.cpp).
const char *httpd_method_name(uint32_t method);
// A method code's flag among the HTTPD_METHOD_ flags of httpd.h (0 for
// METHOD_OTHER and METHOD_NONE).
inline uint32_t httpd_method_flag(uint32_t method) { return method < METHOD_OTHER ? 1u << method : 0; }
// Writes the names of the methods in `flags`, ", " between them, into
// out[0..space) with a NUL; returns the length (parse.cpp).
uint32_t httpd_method_list(uint32_t flags, char *out, uint32_t space);

// The status table: each row's index name, its code and reason as the status
// line prints them, whether an HTML page goes with the header, and whether
// the connection closes once the header is sent (response.cpp).
// clang-format off
#define HTTPD_STATUS_ROWS(X)                                                  \
    X(ROW_100_CONTINUE, "100 Continue", 0, 0)                                 \
    X(ROW_101_SWITCHING, "101 Switching Protocols", 0, 0)                     \
    X(ROW_200_OK, "200 OK", 0, 0)                                             \
    X(ROW_200_BUSY, "200 OK (server busy)", 1, 0)                             \
    X(ROW_200_SESSION_TIMEOUT, "200 OK (session ID timed out)", 1, 0)         \
    X(ROW_201_CREATED, "201 Created", 0, 0)                                   \
    X(ROW_202_ACCEPTED, "202 Accepted", 0, 0)                                 \
    X(ROW_204_NO_CONTENT, "204 No Content", 0, 0)                             \
    X(ROW_206_PARTIAL, "206 Partial Content", 0, 0)                           \
    X(ROW_301_MOVED, "301 Moved Permanently", 1, 0)                           \
    X(ROW_302_FOUND, "302 Found", 0, 0)                                       \
    X(ROW_303_SEE_OTHER, "303 See Other", 0, 0)                               \
    X(ROW_307_TEMPORARY, "307 Temporary Redirect", 0, 0)                      \
    X(ROW_308_PERMANENT, "308 Permanent Redirect", 0, 0)                      \
    X(ROW_304_NOT_MODIFIED, "304 Not Modified", 0, 0)                         \
    X(ROW_400_BAD_REQUEST, "400 Bad Request", 1, 1)                           \
    X(ROW_401_UNAUTHORIZED, "401 Unauthorized", 1, 0)                         \
    X(ROW_403_FORBIDDEN, "403 Forbidden", 1, 1)                               \
    X(ROW_404_NOT_FOUND, "404 File Not Found", 1, 0)                          \
    X(ROW_405_NOT_ALLOWED, "405 Method Not Allowed", 1, 1)                    \
    X(ROW_409_CONFLICT, "409 Conflict", 1, 0)                                 \
    X(ROW_411_LENGTH_REQUIRED, "411 Length Required", 1, 1)                   \
    X(ROW_412_PRECONDITION, "412 Precondition Failed", 1, 0)                  \
    X(ROW_413_TOO_LARGE, "413 Request Entity Too Large", 1, 1)                \
    X(ROW_414_URI_TOO_LARGE, "414 Request-URI Too Large", 1, 1)               \
    X(ROW_415_UNSUPPORTED_TYPE, "415 Unsupported Media Type", 1, 0)           \
    X(ROW_416_RANGE, "416 Range Not Satisfiable", 1, 0)                       \
    X(ROW_417_EXPECTATION, "417 Expectation Failed", 0, 1)                    \
    X(ROW_422_UNPROCESSABLE, "422 Unprocessable Content", 1, 0)               \
    X(ROW_429_TOO_MANY, "429 Too Many Requests", 1, 0)                        \
    X(ROW_431_HEADERS_TOO_LARGE, "431 Request Header Fields Too Large", 1, 1) \
    X(ROW_500_INTERNAL, "500 Internal Server Error", 1, 1)                    \
    X(ROW_501_NOT_IMPLEMENTED, "501 Not Implemented", 1, 1)                   \
    X(ROW_503_UNAVAILABLE, "503 Service Unavailable", 1, 1)                   \
    X(ROW_507_INSUFFICIENT_STORAGE, "507 Insufficient Storage", 1, 0)
// clang-format on
#define HTTPD_STATUS_INDEX(name, text, page, close) name,
enum : int32_t { HTTPD_STATUS_ROWS(HTTPD_STATUS_INDEX) ROW_COUNT };
// The first row whose status code is `code` and whose reason is the plain
// one (no "(server busy)"), for codes from 200 up; -1 when there is none
// (response.cpp).
int32_t httpd_status_row_of_code(int32_t code);
// Whether the row's answer ends its connection, and whether it goes with a
// generated page (response.cpp).
bool httpd_status_closes(int32_t row);
bool httpd_status_has_page(int32_t row);

// Content types (response.cpp).  A response names its type by a text that
// outlives it: a row of the built-in or run-time tables, or the connection's
// own copy of what its servlet set.
extern const char *const httpd_type_html; // a servlet page's default type

// --------------------------------------------------- connection record ----

struct httpd_conn {
    httpd_list node;       // in conn_list while active, conn_free_list while idle
    httpd_list wait_link;  // in wait_queue; self-linked when not waiting
    httpd_list ready_link; // in ready_list: granted its blocks, not run since
    int32_t minor_version; // 1 for HTTP/x.y with both numbers non-zero
    int32_t keep_alive;    // 0 close, 1 persistent, 2 asked "Keep-Alive"
    uint32_t method;       // METHOD_*
    uint32_t expect_continue;
    const char *content_type; // Content-Type text of the response, null none
    int32_t state;            // CONN_*
    uint32_t readable;        // reported readable: allows one recv
    uint32_t write_blocked;   // the last send would have blocked
    net_socket sock;          // -1 while the record is idle
    int32_t file;             // RAM drive handle being sent, -1 none, or
                              // HTTPD_FILE_CURSOR: read through `cursor`
    fs_cursor cursor;         // the body's position in a write-protected image
    int32_t pipe = -1;        // pipe lent to the body (net_pipe_take), -1 none
    uint32_t pipe_bytes;      // body bytes in the pipe, taken from the file
                              // but not yet in the socket
    uint8_t body_copied;      // the file cannot be lent (a writable drive) or
                              // its pieces are too small: gather sends carry it
    uint32_t resp_length;     // body length
    uint32_t resp_sent;       // body bytes sent
    uint32_t recv_len, recv_pos;
    uint32_t line_len;
    uint32_t line_unindented;  // the line being collected began unindented
    httpd_servlet *servlet;    // servlet of the request, null for files
    httpd_session_ref session; // session of the request, if any
    httpd_outblock *out_head;  // first block of the page
    httpd_outblock *out_cur;   // block being written, the last of the chain
    httpd_outblock *out_spare; // granted blocks not yet written
    uint32_t out_capacity;     // bytes of all granted blocks
    uint32_t out_read_pos;     // read offset in out_head while sending
    uint32_t out_fill;         // bytes written into out_cur
    uint32_t out_wanted;       // blocks still wanted
    uint32_t link_flags;
    uint32_t last_active;                // plat_ticks at the last activity
    uint32_t head_since;                 // tick of the header's first byte, or since when
                                         // the connection waits for one (head_started 0)
    uint32_t head_bytes;                 // bytes of the request header taken so far
    uint8_t head_started;                // a byte of the current request has been taken
    uint8_t line_cr;                     // the last byte was a CR, not yet stored
    uint8_t line_ended;                  // the line has its CR LF; the next line's first
                                         // character decides whether it is folded on
    uint8_t line_skip;                   // the line does not fit: skipped up to its end
    uint8_t length_seen;                 // a Content-Length line was read
    uint8_t coding_seen;                 // a Transfer-Encoding line was read
    uint8_t body_unread;                 // the request announced a body that is never read
    uint8_t read_paused;                 // the receive buffer is full: out of the read set
    uint8_t peer_done;                   // the client has finished sending (half-close)
    httpd_list file_link;                // in file_queue while the file waits for a handle
    uint8_t utf8_text;                   // the servlet's type says charset=utf-8
    uint16_t log_status;                 // status code owed to the access log; 0 none
    uint16_t log_page_bytes;             // bytes of the error page sent with the header
    uint32_t resp_began;                 // tick at which the response began to be sent
    uint32_t rate_sec;                   // the latest second of it that has its sample
    uint32_t progress[HTTPD_RATE_SLOTS]; // bytes taken by the peer at the
                                         // start of each second, a ring
    // The request's header lines for the servlet (parse.cpp): head_used
    // bytes of head_store; head_over once a line found no room in it (or
    // did not fit the line buffer), which the new-style servlets answer 431.
    uint16_t head_used;
    uint8_t head_over;
    uint8_t allow_answer;      // the answer names allow_methods in an Allow header
    uint32_t allow_methods;    // HTTPD_METHOD_ flags of the servlet, for Allow
    int32_t resp_row;          // the status row a servlet set for its page, -1 none
    uint16_t resp_headers_len; // bytes of resp_headers in use
    // What the request accepts and what its answer is (reset with the
    // request fields): the CODING_ bits of its Accept-Encoding lines
    // (parse.cpp), and the choice of what is served (resolution).
    uint8_t accept_coding;
    uint8_t resp_gzip;   // the body is NAME.gz of the file asked for
    uint8_t resp_vary;   // the file has a NAME.gz: the answer varies
    uint8_t resp_folder; // the path names a folder without its slash: 301
    uint8_t resp_mapped; // the body is the site's page for the error resp_row
    // The request body (httpd/body_read.cpp reads it from the socket,
    // servlet/request_body.cpp gives it to the servlet).
    uint32_t req_content_length;
    httpd_body *body;      // its buffer while a body is read, null without
    uint32_t body_avail;   // a streamed body's bytes at recv_buf + recv_pos,
                           // its framing taken off, not yet taken by the servlet
    uint8_t body_framing;  // BODY_NONE, BODY_LENGTH, BODY_CHUNKED, BODY_CODING
    uint8_t servlet_stage; // STAGE_*: how far the servlet's first checks went
    uint8_t body_keep;     // keep_alive as the headers ask, were the body read
    // A file's answer (file_answer.cpp): its header carries the file's
    // lines (validators, Date, Cache-Control, Accept-Ranges, a range).
    uint8_t file_answer;
    fs_version version;        // the file's, from its open handle
    uint32_t resp_offset;      // the body's first byte in its file (a range)
    uint32_t file_size;        // the whole file's bytes, for Content-Range
    const char *cache_control; // the policy's value for it, null: no line

    // ---- Scalars above, buffers below.  A new record is zeroed up to
    // recv_buf, not beyond: a buffer is read only as far as its length (or
    // its terminator, set by httpd_conn_reset) says, so its pages stay
    // untouched until a request uses them (docs/DESIGN.md, memory budget).
    // The buffers most requests use come first, so that they share the
    // record's first page; a long header store and what only some servlets
    // set reach into the second.
    uint8_t recv_buf[HTTPD_BUF_SIZE];
    char path[266];  // decoded path; room for an appended "index.html"
    char query[513]; // decoded items, each NUL-ended, a second NUL at the end
    // The header line being collected and the servlet's link share their
    // bytes: a line is collected only until the header is complete (the next
    // request's header is read only once no response is owed), a link only
    // from then on, while the servlet runs (answer_parse empties it).
    union {
        char line[HTTPD_LINE_MAX + 1]; // parse.cpp
        char link[513];                // servlet/params.cpp
    };
    char head_store[HTTPD_HEAD_STORE];
    char type_text[HTTPD_TYPE_MAX + 1];        // the type a servlet set
    char resp_headers[HTTPD_RESP_HEADERS_MAX]; // lines a servlet added, CR LF ended
};
// Every field that a new record must find zeroed lies before recv_buf: the
// buffers end the record.
static_assert(sizeof(httpd_conn) - (offsetof(httpd_conn, resp_headers) + sizeof(httpd_conn::resp_headers)) <
                      alignof(httpd_conn) &&
                  offsetof(httpd_conn, recv_buf) + HTTPD_BUF_SIZE == offsetof(httpd_conn, path),
              "the buffers end the record, after every scalar field");
static_assert(sizeof(httpd_conn) + (HTTPD_CONN_COLOURS - 1) * HTTPD_CONN_COLOUR <= HTTPD_CONN_BYTES,
              "a record fits its slot at every offset");
// Puts the request fields of the servlet calls back for the next request
// (parse.cpp; called by httpd_conn_reset).
void httpd_request_fields_reset(httpd_conn *c);
// The value of the first kept header line named `name` (letter case
// ignored), or null (parse.cpp).
const char *httpd_kept_header(const httpd_conn *c, const char *name);


// ------------------------------------------------ global server state ----

// ----------------------------------------- state kept across server runs --
// The parts of the engine's state that its host sets while the server is
// stopped, or that outlive a run; each file's part under its own name.

// A content type mapping added at run time (content_type.cpp).
struct httpd_extra_type {
    char ext[HTTPD_EXT_MAX + 1];
    char type[HTTPD_TYPE_MAX + 1];
};

// The site's pages for error statuses (choice.cpp, httpd_set_error_page);
// HTTPD_ERROR_PAGES of them (limits.h).
struct httpd_error_page {
    int32_t row;                   // the status row it answers
    char name[HTTPD_PATH_MAX + 1]; // its cleaned name under the root directory
};

// A Cache-Control rule of file answers (file_answer.cpp): files whose path
// (`match` begins with '/') or content type begins with `match` get
// `value`, or no line when it is empty.
enum { HTTPD_CACHE_RULES = 16, HTTPD_CACHE_TEXT_MAX = 127 };
struct httpd_cache_rule {
    char match[HTTPD_CACHE_TEXT_MAX + 1];
    char value[HTTPD_CACHE_TEXT_MAX + 1];
};

// The log callbacks (log.cpp); the access log's callback is read on every
// request, so it is the flag that the access log is on.
struct httpd_log_state {
    std::atomic<httpd_log_fn> log_fn{nullptr};
    std::atomic<void *> log_user{nullptr};
    std::atomic<httpd_access_fn> access_fn{nullptr};
    std::atomic<void *> access_user{nullptr};
};

// The embedding calls (embed.cpp): one starting or stopping caller at a
// time; the threads report through the flags.
struct httpd_embed_state {
    std::atomic<int32_t> busy{0};        // a start or shutdown is under way
    std::atomic<int32_t> started{0};     // httpd_start succeeded, no shutdown yet
    std::atomic<int32_t> tick_stop{0};   // asks the tick thread to return
    std::atomic<int32_t> tick_done{1};   // the tick thread has returned
    std::atomic<int32_t> server_done{1}; // the server thread has returned
    std::atomic<int32_t> run_result{0};  // what its httpd_run returned
    std::atomic<uint32_t> out_limit{32768};
    std::atomic<uint32_t> session_limit{2048};
    char root[HTTPD_ROOT_MAX];
};

// The lasting registrations (lasting.cpp): handlers registered for good,
// put into the registry by every start.
struct httpd_lasting_entry {
    servlet_fn handler; // null: the slot is free
    uint32_t methods;   // of httpd_register_servlet_methods; 0: httpd_register_servlet
    char name[HTTPD_NAME_MAX + 1];
};
struct httpd_lasting_state {
    httpd_lasting_entry entries[HTTPD_LASTING_MAX];
    // The table's lock exists from its first use to the end of the program,
    // so that registration never depends on a server being there.
    std::atomic<plat_sem *> lock{nullptr};
};

// The listener's settings and what it found (listener.cpp).
struct httpd_listen_state {
    std::atomic<uint16_t> port{80};      // httpd_set_port
    std::atomic<int32_t> bound_port{-1}; // the port bound, -1 none (httpd_port reads it from any thread)
    // The address that httpd_set_bind_address chose; changed only while the
    // server is not running, so the server thread reads it without a lock.
    bool bind_given;
    net_addr bind_addr;
    // Consecutive accept failures that point to a broken server socket.
    uint32_t accept_failures;
    // Why the latest httpd_open_server_socket failed: an HTTPD_START_ reason.
    std::atomic<int32_t> open_error{0};
};

// A run's flags and the settings a start reads (run.cpp).
struct httpd_run_state {
    std::atomic<int32_t> running{0}; // 1 while the loop runs
    std::atomic<int32_t> quit{0};    // set by httpd_stop
    // Taken by the one httpd_run that gets to run, from its first step to its
    // last, so that two starts at once cannot both run a loop.
    std::atomic<int32_t> claimed{0};
    std::atomic<uint32_t> header_timeout{HTTPD_HEADER_TICKS};
    std::atomic<uint32_t> write_idle{HTTPD_WRITE_IDLE_TICKS};
    std::atomic<uint32_t> rate_floor{HTTPD_RATE_FLOOR}, rate_grace{HTTPD_RATE_GRACE_TICKS};
    std::atomic<uint32_t> pressure_floor{HTTPD_PRESSURE_FLOOR}, pressure_grace{HTTPD_PRESSURE_GRACE_TICKS};
};

// Mirrors of the server's counts for other threads (loop.cpp), refreshed
// every pass under a sequence count, so that a reader sees the counts of one
// pass.
struct httpd_counts_mirror {
    std::atomic<uint32_t> value[10];
    std::atomic<uint32_t> seq{0};
    uint32_t passes; // loop passes so far, over all runs
};

// The sockets a wait reported ready (loop.cpp), for lookups without
// searching the sets: one bit per socket number below HTTPD_READY_MAP_BITS;
// larger numbers (rare) are looked up in the set itself.
struct httpd_ready_map {
    uint64_t bits[HTTPD_READY_MAP_BITS / 64];
    const net_set *set;
};

// The console writer's state (console.cpp), made with the first text of the
// process: phase 0 before, 1 while one thread makes it, 2 once made (state is
// null when it could not be had).
struct httpd_console_state;
struct httpd_console_hold {
    std::atomic<int32_t> phase{0};
    httpd_console_state *state;
};

// The engine's state in one place: what the server thread owns while the
// loop runs, and the settings a start reads.  httpd_engine_reset puts it
// back as it is before the first start.
struct httpd_engine_state {
    httpd_list conn_list = {&conn_list, &conn_list};                // active, write-blocked ones at the front
    httpd_list conn_free_list = {&conn_free_list, &conn_free_list}; // idle records
    uint32_t conn_count;
    uint32_t conn_idle_count;    // records in conn_free_list
    uint32_t conn_created_count; // records taken from the heap in this run
    // The slab the records come from (conns.cpp) and its slots in use.
    uint8_t *conn_slab;
    uint32_t conn_slab_used;
    uint32_t write_blocked_count;
    net_set read_set;  // every active connection's socket
    net_set write_set; // connections with a body to send
    net_socket server_socket = -1;
    char root_dir[HTTPD_ROOT_MAX];
    // Requests whose file exists but found no free RAM drive handle, first
    // come first served: only the head tries again, so a new request never
    // takes a handle that an older one waits for.
    httpd_list file_queue = {&file_queue, &file_queue};
    // Deadline of a request header in ticks, counted from its first byte;
    // read by the server loop (set by httpd_set_header_timeout before a
    // start).
    uint32_t header_timeout = HTTPD_HEADER_TICKS;
    // The rules for slow readers (httpd_set_write_idle_timeout,
    // httpd_set_rate_floor, httpd_set_pressure_floor, before a start).
    uint32_t write_idle = HTTPD_WRITE_IDLE_TICKS;
    uint32_t rate_floor = HTTPD_RATE_FLOOR, rate_grace = HTTPD_RATE_GRACE_TICKS;
    uint32_t pressure_floor = HTTPD_PRESSURE_FLOOR, pressure_grace = HTTPD_PRESSURE_GRACE_TICKS;
    // The server socket is out of the read set: every record is in use and
    // none can be taken now, so newcomers wait in the listen queue.
    bool accept_paused;
    // Newcomers wait in the listen queue: every answer then ends its
    // connection, so that the records go round (httpd_compose_header).
    bool newcomers_wait;
    // A servlet deferred its page (STEP_AGAIN) since the last wait: the next
    // wait is the short one, after which the loop runs it again.
    bool servlet_again;
    uint32_t waited_at; // tick at which newcomers were last seen waiting
    // Shared scratch buffers of the server thread: the header and page
    // being composed, lent out for path joins and printf formatting.  No two
    // uses overlap in time.
    char header_buf[HTTPD_BUF_SIZE + HTTPD_RESP_HEADERS_MAX]; // a servlet's lines too
    char page_buf[HTTPD_BUF_SIZE];
    // The ready sockets of the latest wait (loop.cpp); empty between passes.
    httpd_ready_map ready_read, ready_write;
    // A body on its way out (body.cpp): one share of a file of a writable
    // drive, read for one gather send, and the position of a body's cursor
    // before its latest mapping, so that a short send can go back to where
    // its bytes ended.  One body at a time.
    uint8_t stage_buf[HTTPD_SEND_SHARE];
    fs_cursor body_mark;
    // The texts of file answers (file_answer.cpp), each made again only when
    // its second changes: the Date of this second, the latest file's
    // Last-Modified.  -1: none made yet.
    int64_t date_shown = -1, modified_shown = -1;
    char date_text[32], modified_text[32];
    // The lines of a file answer with validators up to its Date, made for
    // the second `lines_shown` and the Cache-Control value `lines_cache`
    // (-1: none made; each run starts without, as the rules may change
    // between runs).
    int64_t lines_shown = -1;
    const char *lines_cache = nullptr;
    int lines_len = 0;
    char lines_text[96 + HTTPD_CACHE_TEXT_MAX];
    // The ETag line of the version `etag_of` (etag_len 0: none made).
    fs_version etag_of = {};
    int etag_len = 0;
    char etag_line[64];

    // Kept across runs; not touched by httpd_engine_reset.
    // The body rate floor (httpd_set_body_rate_floor, while stopped).
    uint32_t body_rate_floor = HTTPD_BODY_RATE_FLOOR, body_rate_grace = HTTPD_RATE_GRACE_TICKS;
    httpd_listen_state listen;
    httpd_run_state run;
    httpd_counts_mirror counts;
    httpd_console_hold console;
    httpd_extra_type extra_types[HTTPD_EXTRA_TYPES]; // written only while stopped
    uint32_t extra_count;
    httpd_error_page error_pages[HTTPD_ERROR_PAGES]; // written only while stopped
    uint32_t error_page_count;
    httpd_cache_rule cache_rules[HTTPD_CACHE_RULES]; // written only while stopped
    uint32_t cache_count;
    httpd_log_state log;
    httpd_embed_state embed;
    httpd_lasting_state lasting;
};
extern httpd_engine_state httpd_engine;
// Whether the access log is on (a callback is set).
inline bool httpd_access_on(void) { return httpd_engine.log.access_fn.load(std::memory_order_relaxed) != nullptr; }
// Empties the connection lists and sets, forgets the server socket and the
// root directory and puts the header deadline back to its default.  For a
// stopped server only (tests, and httpd_run before its start).
void httpd_engine_reset(void);

// ------------------------------------------------ connection table, loop --
// The connection table (conns.cpp).
void httpd_conn_reset(httpd_conn *c);
void httpd_conn_close(httpd_conn *c);
// A request ended on a persistent connection: out of the write set, and the
// record reset for the next request.
void httpd_conn_rearm(httpd_conn *c);
int httpd_read_set_add(net_socket s);
int httpd_write_set_add(net_socket s);
void httpd_write_set_remove(net_socket s);
void httpd_close_socket(net_socket s);
void httpd_read_set_remove(net_socket s);
// The listener (listener.cpp).
int httpd_open_server_socket(void);
void httpd_accept(void);
// The idle sweep of the loop (loop.cpp).
void httpd_sweep(void);
// Marks the start of a response's body on its way out: its rate is
// measured from now (the rules are in conns.cpp).
inline void httpd_rate_start(httpd_conn *c) {
    c->resp_began = plat_ticks();
    c->rate_sec = 0;
    c->progress[0] = 0;
}

// ------------------------------------------------- reception and parsing --
// Handles what the connection has to read now: one receive when the socket
// was reported readable, then every whole request that is buffered while
// no response is owed.  May close the connection.  Called by the loop only,
// never from inside a response: a request that ends (httpd_end_request)
// leaves the next one to the receive that is running, or to httpd_read_on.
void httpd_receive(httpd_conn *c);
// For the loop, after an action that may have ended c's request outside a
// receive: takes up what is buffered behind it (httpd_receive) when no
// response is owed any more.
void httpd_read_on(httpd_conn *c);
// Acts on one run of c's servlet (httpd_servlet_step): sends its page or its
// status, or leaves it waiting.  Called where a request is answered and by
// the loop for pending and ready servlets.
void httpd_serve_servlet(httpd_conn *c);
// Whether the connection owes a response: its body is being sent, or its
// servlet or its file handle is pending.  Bytes that arrive meanwhile wait.
inline bool httpd_response_owed(const httpd_conn *c);

// Results of httpd_parse.
enum : int32_t {
    PARSE_MORE = 0,  // every byte was taken; the header is not complete yet
    PARSE_DONE = 1,  // the header is complete; the bytes behind it are left
    PARSE_ERROR = 2, // the request is refused with the status row in *row
};
// The request parser: takes request header bytes from `buf` (`len` bytes),
// the next part of what the connection received, and fills the request
// fields of `c` (method, version, keep_alive, Content-Length, Expect, path,
// query).  Its line state lives in `c` between calls, so the bytes may
// come in pieces of any size.  Touches nothing but `c` and sends nothing.
// *used is the number of bytes taken.  The request's fields and line state
// must have been reset (httpd_conn_reset) before its first byte.
int32_t httpd_parse(httpd_conn *c, const uint8_t *buf, uint32_t len, uint32_t *used, int32_t *row);
// Splits and decodes the URI that begins at `text`, up to the end of the
// text or a space, into c->path and c->query.  0, or the status row that
// refuses it.
int32_t httpd_parse_uri(httpd_conn *c, const char *text);
// The inverse of httpd_parse_uri: the decoded `path` (with a '/' appended
// when `slash`) and the decoded `query` items (NUL-ended, a second NUL at
// the end) written as a URI that names them again, every byte that could be
// read otherwise percent-encoded, into out[0..space) with a NUL.  Returns
// its length, or -1 when it does not fit.
int32_t httpd_encode_uri(const char *path, bool slash, const char *query, char *out, uint32_t space);

// Content codings a request accepts (coding.cpp).  Its Accept-Encoding
// lines are folded into a byte of these bits, one line at a time, the
// first mention of a coding deciding for it.
enum : uint8_t {
    CODING_GZIP_NAMED = 1, // "gzip" or "x-gzip" named...
    CODING_GZIP_OK = 2,    // ...with a weight above 0
    CODING_ANY_NAMED = 4,  // "*" named...
    CODING_ANY_OK = 8,     // ...with a weight above 0
};
// Folds the value of one Accept-Encoding line into *state.  An element
// whose weight cannot be read counts as not named.
void httpd_accept_encoding(const char *value, uint8_t *state);
// Whether a request of these bits takes a gzip body: gzip named with a
// weight above 0, or not named and "*" named so.  No line at all takes none.
inline bool httpd_gzip_accepted(uint8_t state) {
    return (state & CODING_GZIP_NAMED) ? (state & CODING_GZIP_OK) != 0 : (state & CODING_ANY_OK) != 0;
}


// ---------------------------------------------------- response header ----
// Composes the response header of status row `row` (with its error page, if
// any) in header_buf and returns its length; sends nothing.
int httpd_compose_header(httpd_conn *c, int32_t row);
// Composes and sends it with one send; -1 when the connection was closed
// (the send failed or came up short, or the row closes).
int httpd_send_header(httpd_conn *c, int32_t row);
// Sets the response's type to that of its path's name (httpd_type_of).
void httpd_content_type(httpd_conn *c);
// The content type of a file named `path`, by its extension (content_type.cpp).
const char *httpd_type_of(const char *path);

// ------------------------------------------------- what is served ----
// (choice.cpp)  Opens the file of the drive name in `name` (a buffer of
// FS_PATH_MAX bytes, which it uses and gives back unchanged) or, for a
// request that accepts gzip, NAME.gz when that is a file and NAME is one
// too; sets resp_gzip for the sibling and resp_vary whenever NAME has one.
// `likely`: NAME is expected to exist, so it is opened at once (else looked
// up first).  Returns the handle, -1 when NAME is no file, -2 when it exists
// but no handle is free, -3 when it is a folder.
int32_t httpd_open_choice(httpd_conn *c, char *name, uint32_t flags, bool likely);
// Answers the request with status row `row`: with the site's page for it
// when httpd_set_error_page mapped one and it can be opened now (the file
// sent with that status, its own type, as HEAD or GET asks), else with the
// generated header and page.  Ends the request, or leaves the file on its
// way out.  A servlet's request leaves its servlet first.
void httpd_answer_status(httpd_conn *c, int32_t row);

// ------------------------------------------------------- request bodies ----
// The engine's side of a request body (httpd/body_read.cpp): its bytes taken from
// the receive buffer into c->body as the servlet layer set it up, the
// framing taken off, and its rate.
// Starts reading: the chunked decoder set up, the rate measured from now.
void httpd_body_start(httpd_conn *c);
// Takes the body bytes in the receive buffer: a whole body's into its
// buffer, a streamed one's left in place without their framing (counted in
// c->body_avail).  -1, or the status row that refuses the body (400 broken
// chunked framing, 413 a chunk beyond the limit).
int32_t httpd_body_take(httpd_conn *c);
// Whether the body's client sends below the body rate floor (checked every
// retry period); the time in which the servlet leaves bytes untaken does not
// count.
bool httpd_body_too_slow(httpd_conn *c, uint32_t now);
// Whether the connection reads a body that has not ended.
bool httpd_body_reading(const httpd_conn *c);

// ----------------------------------------------- resolution and bodies ----
// The file that a request path names, once no servlet has the name: 0 with
// c->file open, c->version its version (fs_version_of) and *length its
// size; -1: nothing to serve; -2: the file exists but no handle is free
// now, or other requests wait for one already;
// -3: a folder named without its trailing slash (c->path then holds its
// cleaned name, and resp_folder is set when its redirect fits).
int httpd_resolve(httpd_conn *c, uint32_t flags, uint32_t *length);

inline bool conn_waits_for_file(const httpd_conn *c) { return list_linked(&c->file_link); }
inline bool httpd_response_owed(const httpd_conn *c) {
    return c->state != CONN_RECEIVING || c->servlet || conn_waits_for_file(c);
}
// Lets the waiting requests at the head of file_queue try again, in order,
// until one still finds no handle; each answered one reads on.
void httpd_resume_files(void);
// Answers a request whose body of resp_length bytes is ready (a file or a
// servlet page): "204 No Content" for none, else "200 OK" and then the
// body, which a HEAD request does not get.  The header and the body's first
// share leave at once in one gather send; a body that went out whole ends
// the request here.
void httpd_send_resource(httpd_conn *c);
// Answers a request for the file that c->file holds open, resp_length its
// size and c->version its version, as httpd_resolve leaves them
// (file_answer.cpp): 304 or 412 as its conditions say, 206 for one
// range that holds, 416 for one that cannot, else the whole file as
// httpd_send_resource sends it.  Marks the answer a file's.
void httpd_send_file(httpd_conn *c);
// Appends the header lines of a file's answer of status row `row` (its
// validators, Date, Cache-Control, Accept-Ranges and Content-Range, as the
// row has them) at out[n] within `cap` bytes; returns the new length
// (file_answer.cpp).
int httpd_file_lines(const httpd_conn *c, int32_t row, char *out, int n, int cap);
// The next share of the body of a writable connection, in one gather send;
// the request ends in the pass in which its last byte went out.
void httpd_send_body(httpd_conn *c);
// Gives the connection's pipe back to the pool: emptied, for the next body;
// with bytes still in it (a connection closed mid-body), to be discarded.
void httpd_pipe_release(httpd_conn *c);
void httpd_write_blocked(httpd_conn *c);
// Ends the connection's request: closes it when it is not persistent or its
// body did not go out whole, else resets it for the next request.  Reads
// nothing: the receive that runs, or the loop (httpd_read_on), takes up
// what is buffered behind it.
void httpd_end_request(httpd_conn *c);

// ------------------------------------------------------- the test seam ----
// The one place where a test changes how the library behaves: each knob with
// its default and who reads it.  Production code never writes it.  Set only
// while the server is stopped (the server thread reads it without a lock).
// Defined beside the servlet layer's state (servlet/registry.cpp), which
// both layers may read.  The socket calls have a seam of their own, the
// net_sys table of platform/platform.h.
struct httpd_test_seam {
    // Bodies of at least this many bytes still to send may go through a
    // pipe (httpd/pipe.cpp); 0 sends every file body of a write-protected
    // image that way.
    uint32_t pipe_min_body = HTTPD_PIPE_MIN_BODY;
    // The random source of session ids (servlet/session.cpp); its failure
    // means that no session can be made.
    int (*sid_random)(void *buf, size_t len) = plat_random;
};
extern httpd_test_seam httpd_test;

// ------------------------------------------------ messages, access log ----

// Hands a console line ("HTTPD: ...\n") to the embedder's log callback, or
// prints it on standard output when there is none.
void httpd_log_line(int32_t level, const char *line);

inline bool httpd_access_on(void);
// Hands the record of c's answered request to the access log.  Called while
// c's socket is still open.
void httpd_access_emit(httpd_conn *c);
// Called where a request ends (httpd_end_request) or its connection closes:
// a record is owed only after a header went out with the access log on.
inline void httpd_access_done(httpd_conn *c) {
    if (c->log_status) httpd_access_emit(c);
}

// ------------------------------------------------------------- embedding --

// Called by httpd_run once the server counts as running, before its loop:
// puts the lasting registrations (httpd_register_servlet) in place.
void httpd_install_registered(void);

// ------------------------------------------------------- counts for tests --
struct httpd_counts {
    uint32_t conns_active;   // records in conn_list
    uint32_t conns_idle;     // records in conn_free_list
    uint32_t conns_created;  // records taken from the heap
    uint32_t blocks_created; // output blocks taken from the heap
    uint32_t blocks_in_pool; // output blocks in the pool
    uint32_t blocks_waiting; // connections in the wait queue
    uint32_t sessions;       // live sessions
    uint32_t session_used;   // bytes counted for them
    uint32_t servlets;       // registered servlets
    uint32_t passes;         // loop passes so far
};
// A snapshot taken on the server thread at the end of its latest pass (or
// at its end).  Safe to call from any thread.
httpd_counts httpd_get_counts(void);
