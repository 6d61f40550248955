// Every bound of the HTTP engine and its servlet layer in one place, each with
// its unit and the reason for its value.  Times are in ticks of plat_ticks
// (10 ms); sizes in bytes unless a limit says characters (bytes without a
// terminator).  The framing bounds of the body parsers stay with those pure
// modules (httpd/chunked.h, servlet/multipart.h), which are used without the
// engine.
//
//   connections and the listen queue
//   request header and its parts; responses and bodies on their way out
//   times and deadlines
//   slow readers
//   the servlet layer
//   tables kept across runs, and the console
#pragma once

#include <cstdint>

// ---------------------------------------- connections and the listen queue --
enum {
    // Active connections (records in use), count.  Beyond them newcomers wait
    // in the listen queue; 48 records of httpd_conn keep the demo's resident
    // set within its target (docs/DESIGN.md, memory budget).
    HTTPD_MAX_CONNS = 48,
    // Listen backlog asked for, connections.  Large so that a burst waits
    // rather than being refused; the host caps it at its own maximum (Linux:
    // somaxconn).
    HTTPD_BACKLOG = 4096,
    // Connections one pass of the loop accepts at most, count: a burst that
    // waited in the listen queue is taken in a few passes, while the
    // connections already served get their turn in between.
    HTTPD_ACCEPT_PER_PASS = 8,
    // Bytes of a connection record's slot in the records' slab, aligned to
    // HTTPD_CONN_ALIGN (a page).  The record (4,608 bytes) reaches into the
    // slot's second page only with the end of its header store and the
    // buffers that some servlets use, so a plain request keeps one page of
    // the slot resident, not the 1.25 that records packed back to back cost
    // (docs/DESIGN.md, memory budget).
    HTTPD_CONN_BYTES = 8192,
    HTTPD_CONN_ALIGN = 4096,
    // The offsets of records in their slots: 16 cache lines of 64 bytes, so
    // that 48 records spread over 16 sets of the cache; at 960 bytes at most
    // the buffers a plain request uses still end within the first page.
    HTTPD_CONN_COLOUR = 64,
    HTTPD_CONN_COLOURS = 16,
    // Socket numbers that the loop's ready maps hold as bits (2 x 128 bytes);
    // a larger number, rare with 48 connections, is looked up in its set.
    HTTPD_READY_MAP_BITS = 1024,
};

// ------------------------------------------- request header and its parts --
enum {
    // Bytes of the receive buffer and of the engine's header and page
    // buffers; a longer request header is taken in several receives, and a
    // drive name (FS_PATH_MAX) fits the header and page buffers.
    HTTPD_BUF_SIZE = 1024,
    HTTPD_LINE_MAX = 511,  // characters of a header line without its CR LF
    HTTPD_HEAD_MAX = 8192, // bytes of a whole request header, line ends included
    HTTPD_PATH_MAX = 255,  // characters of a decoded path
    HTTPD_QUERY_MAX = 511, // characters of a decoded query
    HTTPD_LINK_MAX = 512,  // characters of a link text
    HTTPD_ROOT_MAX = 256,  // bytes of the root directory with its terminator
    // Characters of a servlet's name, which a path of HTTPD_PATH_MAX can
    // still match once cleaned.
    HTTPD_NAME_MAX = 259,
    // Bytes of the request's header lines that a servlet may read, kept as
    // "name\0value\0" (the value without the white space around it): the
    // per-connection budget; a request beyond it gets 431 from new-style
    // servlets.
    HTTPD_HEAD_STORE = 1536,

    // ------------------------------------ responses and bodies on their way --
    // (in the same enumeration as the buffer size, as the header buffer is
    // sized by their sum)
    // Bytes of the header lines a servlet adds (httpd_add_header); they are
    // sent in the one header buffer, behind the server's own lines.
    HTTPD_RESP_HEADERS_MAX = 256,
    // Characters of the Location of a folder's redirect (its path and query
    // percent-encoded), within the header buffer beside a short page; a
    // longer one is answered 414.
    HTTPD_LOCATION_MAX = 700,
    // Characters of a content type text, and of an extension without its dot.
    HTTPD_TYPE_MAX = 127,
    HTTPD_EXT_MAX = 15,
};
// Body bytes one connection may send in one pass of the loop, so that one
// large body cannot hold the others up.  64 KB: smaller shares cost the
// loopback far more per byte (a 1 MB file took 1.6 times the CPU with
// 16 KB), larger ones gain nothing measurable.
enum { HTTPD_SEND_SHARE = 65536 };
// Bytes still to send from which a file of a write-protected image goes out
// by reference through a pipe of the host (where it has them, and one is
// free), not through a gather send, which copies.  Below it the one gather
// send of header and body costs less than the pipe's three calls.  The
// default of httpd_test.pipe_min_body.
enum : uint32_t { HTTPD_PIPE_MIN_BODY = 32768 };
// Bytes of the share of a body sent by reference.  A share bounds the time a
// pass spends on one body, and lending 256 KB takes less than twice what
// copying 64 KB does, while shares of 64 KB cost the 1 MB file some 1.6 times
// the server CPU of shares of 256 KB (128 KB: 1.3 times; 512 KB gained little
// more, within the noise).  lighttpd's sendfile calls carry some 200 KB each
// on the same load.
enum : uint32_t { HTTPD_PIPE_SHARE = 262144 };

// ---------------------------------------------------- times and deadlines --
enum : uint32_t {
    HTTPD_RETRY_TICKS = 10,        // period of the write-blocked retry and the deadline check: 0.1 s
    HTTPD_SWEEP_TICKS = 500,       // period of the idle sweep: 5 s
    HTTPD_IDLE_RECV_TICKS = 3000,  // idle limit while a request is received: 30 s
    HTTPD_WRITE_IDLE_TICKS = 6000, // default limit of a response without progress: 60 s (as nginx's send_timeout)
    HTTPD_HEADER_TICKS = 1000,     // default deadline of a request header, from its first byte: 10 s
    // A connection that has had a response and waits for its next request,
    // one that was accepted and has not sent a byte, and one whose header is
    // unfinished are taken for a newcomer only once they are this old (0.5 s):
    // a request on its way is not cut off.
    HTTPD_CLAIM_GRACE_TICKS = 50,
};

// ------------------------------------------------------------ slow readers --
// Default floors of a response's data rate, in bytes a second: below the
// rate floor a response is closed; below the pressure floor it gives its
// record to a newcomer when the table is full.  0 turns a rule off.  240 B/s
// is a reader slower than any real client; 4 KB/s one that a full table
// should not wait for.
enum : uint32_t {
    HTTPD_RATE_FLOOR = 240,
    HTTPD_PRESSURE_FLOOR = 4096,
    HTTPD_RATE_GRACE_TICKS = 500,     // default grace of the rate floor, from the response's start: 5 s
    HTTPD_PRESSURE_GRACE_TICKS = 200, // default grace of the pressure floor: 2 s
    // The default floor of a request body's rate, in bytes a second after
    // HTTPD_RATE_GRACE_TICKS, as a Kestrel server's minimum request body
    // data rate: a client slower than that holds a body buffer for nothing.
    HTTPD_BODY_RATE_FLOOR = 240,
};
// A sending connection's progress (bytes its peer has taken) is sampled at
// the start of each second of its response; the last HTTPD_RATE_SLOTS
// samples (seconds) are kept.  The rate floor judges the last
// HTTPD_RATE_WINDOW seconds, the pressure floor the last
// HTTPD_PRESSURE_WINDOW: long enough to ride out a stall of the network,
// short enough to free a record soon.
enum : uint32_t {
    HTTPD_RATE_SLOTS = 16,
    HTTPD_RATE_WINDOW = 10,
    HTTPD_PRESSURE_WINDOW = 3,
    // Seconds of a request body's rate that are kept: the window and now.
    HTTPD_BODY_RATE_SLOTS = HTTPD_RATE_WINDOW + 1,
};

// ------------------------------------------------------- the servlet layer --
enum {
    // Handlers with a body limit of their own (httpd_set_servlet_body_limit),
    // count: as many as the lasting registrations.
    HTTPD_BODY_LIMITS = 32,
    // Bytes of page text in an output block, the unit in which pages are
    // granted and sent.
    OUTBLOCK_DATA = 1024,
    // Bytes a block counts against the output limit: its text and its link.
    OUTBLOCK_COST = 1028,
    // Bytes a session counts against the session limit besides its data (as
    // documented in httpd.h; the record itself is larger).
    SESSION_OVERHEAD = 28,
};

// ------------------------------------- tables kept across runs, console --
enum {
    HTTPD_EXTRA_TYPES = 32, // content type mappings added at run time, count
    HTTPD_LASTING_MAX = 32, // lasting registrations (httpd_register_servlet), count
    // Error statuses that httpd_set_error_page maps to pages of the site,
    // count: a fixed table, written only while the server is stopped.
    HTTPD_ERROR_PAGES = 8,
    // Bytes waiting for the console at most (some 200 lines); beyond them
    // text is dropped and counted, never waited for.
    CONSOLE_BUF_SIZE = 16384,
};
