// SPDX-License-Identifier: MIT
// The public API of the HTTP server: starting and stopping the server loop,
// registering servlets, and the calls a servlet makes while it runs (page
// output, parameters, links, sessions).  Everything here but the server
// control, registration and embedding calls runs on the server thread
// only.  The header is plain C11 as well as C++.
#pragma once

#include <stdint.h>

// Marks a printf-style function (format text at `fmt`, values from `first`)
// so that compilers that can check the values against the format do so;
// elsewhere it is empty.
#ifndef HTTPD_PRINTF_FORMAT
#if defined(__GNUC__) || defined(__clang__)
#define HTTPD_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define HTTPD_PRINTF_FORMAT(fmt, first)
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct httpd_conn httpd_conn; // one request on one connection; opaque to servlets

// A servlet handler.  It runs on the server thread with the registry locked,
// gets the request's connection and returns one of the result codes below.
typedef int32_t (*servlet_fn)(httpd_conn *conn);

// Servlet result codes and the response each selects.
enum {
    HTTPD_OK = 0,            // "200 OK" with the page, "204 No Content" without
    HTTPD_ERROR = -1,        // "500 Internal Server Error"
    HTTPD_LATER = -2,        // run again later for the same request
    HTTPD_BAD_REQUEST = -3,  // "400 Bad Request"
    HTTPD_NOT_FOUND = -4,    // "404 File Not Found"
    HTTPD_CREATED = -6,      // "201 Created"
    HTTPD_ACCEPTED = -7,     // "202 Accepted"
    HTTPD_PARTIAL = -8,      // "206 Partial Content"
    HTTPD_FORBIDDEN = -9,    // "403 Forbidden"
    HTTPD_TOO_LARGE = -10,   // "413 Request Entity Too Large"
    HTTPD_UNAVAILABLE = -11, // "503 Service Unavailable"
    HTTPD_BUSY = -12,        // "200 OK (server busy)"
};                           // any other value: "500 Internal Server Error"

// Methods a servlet takes (httpd_add_servlet_methods), as flags; GET and
// HEAD are taken by every servlet.
enum {
    HTTPD_METHOD_GET = 1,
    HTTPD_METHOD_HEAD = 2,
    HTTPD_METHOD_POST = 4,
    HTTPD_METHOD_PUT = 8,
    HTTPD_METHOD_PATCH = 16,
    HTTPD_METHOD_DELETE = 32,
    HTTPD_METHOD_OPTIONS = 64,
    // No method: among the flags of httpd_add_servlet_methods, the servlet
    // answers the paths below its name, a folder, instead of the name.
    HTTPD_SERVLET_FOLDER = 0x10000,
};

// Link flags of httpd_link_begin.
enum {
    HTTPD_LINK_BARE = 1, // httpd_link_print writes the bare link, no anchor
    HTTPD_LINK_SID = 2,  // the link carries "sid" of the request's session,
                         // unless the session travels in its cookie
};

// ------------------------------------------------------- server control --

// TCP port that the next httpd_run listens on: 80 unless set; 0 picks any
// free port.
void httpd_set_port(uint16_t port);
// The port the running server listens on, or -1 while it is not running.
int32_t httpd_port(void);
// Deadline of a request header, in 10 ms ticks counted from its first byte
// (1000, 10 s, unless set): a connection whose header has not arrived whole
// by then is closed.  Read when the server starts.  Returns 0, or -1 (0
// ticks, or the server is running).
int httpd_set_header_timeout(uint32_t ticks);
// The rules for clients that read slowly, each read when the server starts
// (all times in 10 ms ticks).  A response's progress is what its client has
// taken (acknowledged, where the host tells; else what its socket took).
//
// Limit of a response that makes no progress at all (6000, 60 s, unless
// set): it is closed then.  Returns 0, or -1 (0 ticks, or the server is
// running).
int httpd_set_write_idle_timeout(uint32_t ticks);
// The rate floor (240 bytes a second after a grace of 500 ticks, 5 s,
// unless set): a response older than the grace whose client took less than
// `bytes_per_second` on average over the last 10 s (over all of it while it
// is younger) is closed.  0 bytes turns the rule off.  Returns 0, or -1 (the
// server is running).
int httpd_set_rate_floor(uint32_t bytes_per_second, uint32_t grace_ticks);
// The pressure floor (4096 bytes a second after a grace of 200 ticks, 2 s,
// unless set): while every connection record is in use and none waits idle,
// a newcomer takes the record of the slowest response older than the grace
// whose client took less than `bytes_per_second` over the last 3 s; while
// requests wait for a RAM drive file handle, such a response that holds one
// is closed to free it.  0 bytes turns the rule off.  Returns 0, or -1 (the
// server is running).
int httpd_set_pressure_floor(uint32_t bytes_per_second, uint32_t grace_ticks);
// The local address that the next httpd_run listens on: a numeric IPv4 or
// IPv6 address ("127.0.0.1", "::1", "0.0.0.0" for every IPv4 address, "::"
// for every IPv6 address), or null for the default, every address of both
// families where the host has both.  Returns 0, or -1 (not a numeric
// address, or the server is running).  An address that cannot be used makes
// httpd_run fail with a message naming it and the reason.
int32_t httpd_set_bind_address(const char *address);

// Maps files whose name ends in ".`extension`" (letter case ignored; a
// leading '.' is skipped) to the content type `type`, ahead of the built-in
// table, or with a null `type` removes such a mapping again.  Call before
// httpd_run, on one thread.  Returns 0, or -1 (server running, extension
// empty, above 15 characters or holding '.', '/', '?', '\\', a space or a
// control character, type empty, above 127 characters, without a '/' or
// holding bytes outside printable ASCII, 32 mappings already added).
int32_t httpd_add_content_type(const char *extension, const char *type);

// The Cache-Control of file answers.  A file whose request path begins with
// `match` (when `match` begins with '/', letter case ignored: "/assets/")
// or whose content type begins with `match` (otherwise: "image/",
// "text/css") gets `value` ("max-age=31536000, immutable"), or no
// Cache-Control line when `value` is null or empty.  Rules are tried in the
// order they were first set, and the first that matches decides; setting a
// `match` again changes its value.  A file no rule matches gets "no-cache":
// caches keep it but ask each time, which costs a 304 when it has not
// changed.  A null `match` removes every rule.  Call before httpd_run, on
// one thread.  Returns 0, or -1 (server running, `match` empty, either text
// above 127 characters or holding bytes outside printable ASCII, 16 rules
// already set).
int32_t httpd_set_cache_control(const char *match, const char *value);

// Runs the server loop on the calling thread until httpd_stop.  `root_dir`
// (at most 254 characters) is the RAM drive directory of the served files;
// `out_limit` bounds servlet output memory, `session_limit` session memory
// (bytes).  Returns 0 at once when the server already runs, -1 when the
// server socket cannot be created or bound (a failed bind is printed with
// the port, the bind address when one was set, and the reason: the port in
// use, the port needing privileges, an address of no interface), 0 when the
// loop has ended.
int32_t httpd_run(const char *root_dir, uint32_t out_limit, uint32_t session_limit);
// Non-zero while the server loop runs.
int32_t httpd_is_running(void);
// Asks the loop to end and waits up to 2.2 s.  Returns 0 when it has ended
// (or was not running), -1 when it still runs.
int32_t httpd_stop(void);
// Maps the error status `code` to the file `path` of the site (a name
// under the root directory of httpd_run; a leading '/' is optional, the
// name is cleaned as request paths are), or with a null `path` removes the
// mapping again.  The answers of that status that the server makes itself
// then carry that file instead of the generated page: a path that names
// no file or servlet (404), a method that files do not take (501), a
// refused request (400, 414, 431, ...), the status a servlet returns
// (HTTPD_NOT_FOUND, HTTPD_ERROR, ...).  The status stays, the type is the
// file's (its gzip form goes to a client that takes it, as for any file),
// HEAD gets the header alone, and a status that ends its connection still
// ends it.  A servlet's own page (httpd_set_status) is never replaced.
// When the file is missing, a folder, or no file handle is free at that
// moment, the generated page goes out as before.  Call before httpd_run,
// on one thread.  Returns 0, or -1 (server running; a code that is not
// one of 400, 401, 403, 404, 405, 409, 413, 414, 415, 422, 429, 431, 500,
// 501, 503, 507; a path empty, above 255 characters, ending in '/' or
// holding '*' or '?'; 8 statuses mapped already).
int32_t httpd_set_error_page(int32_t code, const char *path);

// ------------------------------------------------------------ registry --
// Neither call may be made from inside a servlet.

// Registers `handler` under `name` (leading '/' dropped; the empty name
// answers "/").  A handler that is already registered moves to the new
// name.  Returns 0, or -1 (server not running, null handler, empty name,
// name above 259 characters, no memory).
int32_t httpd_add_servlet(servlet_fn handler, const char *name);
// Registers `handler` under `name` as httpd_add_servlet does, taking the
// methods of `methods` (HTTPD_METHOD_ flags; GET and HEAD always) besides.
// A request with a method it does not take gets "405 Method Not Allowed"
// with an Allow header naming those it takes, and OPTIONS, unless taken,
// "204 No Content" with that Allow header; a request whose header lines
// pass the request header budget (see httpd_get_header) gets "431 Request
// Header Fields Too Large".  (A servlet of httpd_add_servlet answers every
// method beyond GET and HEAD with "501 Not Implemented", as files do.)
// With HTTPD_SERVLET_FOLDER among `methods`, `name` is a folder: the
// servlet runs for the requests of any path below it ("name/..." as the
// request wrote it, "." and ".." segments included, so that the servlet
// can refuse them; httpd_get_path tells which) whose method it takes
// besides GET and HEAD, and for no other request: GET, HEAD and every
// other method of those paths go to the files as if it were not there,
// and the name itself is no servlet.  A servlet of the exact name goes
// first.  Returns 0, or -1 (as httpd_add_servlet, or a flag that names no
// method).
int32_t httpd_add_servlet_methods(servlet_fn handler, const char *name, uint32_t methods);
// Unregisters `handler`.  A request that is still using it finishes safely.
// Returns 0, or -1 (server not running, handler not registered).
int32_t httpd_remove_servlet(servlet_fn handler);

// ----------------------------------------------------------- page output --
// Valid only while a servlet runs, with the connection it was given.

// Appends formatted text (at most 1023 characters) to the page; "\n" becomes
// "\r\n", other bytes below 32 are dropped, and so are bytes of 128 and
// above, except that under a content type with charset=utf-8, and under
// "application/json" or any "+json" type that names no charset, each complete,
// valid UTF-8 sequence of the text passes whole (a sequence split over two
// calls is not complete).  Returns the characters taken (fewer when the
// reserved space ran out; a sequence is never cut), 0 for empty text, -1
// when no output is possible.
int32_t httpd_printf(httpd_conn *conn, const char *format, ...) HTTPD_PRINTF_FORMAT(2, 3);
// Sets the Content-Type of the page (default "text/html"), e.g.
// "application/json" or "text/html; charset=utf-8"; set it before printing
// UTF-8 text.  The text is copied.  Returns 0, or -1 (not a servlet run,
// type empty, above 127 characters, without a '/' or holding bytes outside
// printable ASCII).
int32_t httpd_set_content_type(httpd_conn *conn, const char *type);
// Makes sure the page can hold `bytes` bytes in all.  Returns 0 when the
// space is there, HTTPD_LATER when the request has to wait for it (return
// that from the servlet), -1 when it can never be had or output has begun.
int32_t httpd_reserve_output(httpd_conn *conn, uint32_t bytes);

// ---------------------------------------------------------- the request --
// Valid only while a servlet runs, with the connection it was given.  The
// request header lines a servlet can read are kept in a fixed store of
// 1536 bytes per connection (each line counts its name, its value and 2);
// a line beyond it, or one above 511 characters, is not kept, and a
// servlet of httpd_add_servlet_methods never runs for such a request (431).

// The request's method as its HTTPD_METHOD_ flag, or -1 (not a servlet run).
int32_t httpd_get_method(httpd_conn *conn);
// The request's path, percent-decoded, from its first '/' and without the
// query ("/uploads/a b.txt"), as the request wrote it ("." and ".."
// segments are left in); null (not a servlet run).
const char *httpd_get_path(httpd_conn *conn);
// The kept header line `index` (from 0, in the order they came; each of
// repeated headers is a line of its own): its name and value as
// texts in the connection's store, valid until the servlet returns.
// Returns 0, or -1 (past the last line, not a servlet run, null argument).
// For listing every header; httpd_get_header finds one by name.
int32_t httpd_get_header_at(httpd_conn *conn, uint32_t index, const char **name, const char **value);
// The value of the request header `name` (letter case ignored), without the
// white space around it; repeated headers joined with ", " in their order.
// Copied into buf[0..space) with a NUL.  Returns its length, -1 (no such
// header, not a servlet run, null argument) or -2 (space too small; buf
// then holds an empty text when space > 0).
int32_t httpd_get_header(httpd_conn *conn, const char *name, char *buf, uint32_t space);
// The value of the cookie `name` (exact name: letter case counts, no
// prefix) of the request's Cookie headers, the first of that name, without
// its double quotes, copied as httpd_get_header copies.  Returns its length,
// -1 (no such cookie, not a servlet run, null argument) or -2 (space too
// small).
int32_t httpd_get_cookie(httpd_conn *conn, const char *name, char *buf, uint32_t space);
// The client's address ("127.0.0.1", "::1") into buf[0..space) with a NUL,
// and its port into *port unless null.  Returns the address's length, or -1
// (not a servlet run, null buf, space too small, the socket cannot tell).
int32_t httpd_get_peer(httpd_conn *conn, char *buf, uint32_t space, uint16_t *port);

// ------------------------------------------------------------ the answer --
// Valid only while a servlet runs, with the connection it was given, until
// its response begins.  Header lines added stay for the request, also over
// runs that return HTTPD_LATER; at most 256 bytes of them in all.

// The status the page goes with when the servlet returns HTTPD_OK, instead
// of "200 OK" (or "204 No Content" for an empty page): a code of the
// server's table (200, 201, 202, 204, 206, 301, 302, 303, 307, 308, 400,
// 401, 403, 404, 405, 409, 411, 413, 414, 415, 417, 422, 429, 431, 500, 501,
// 503, 507).
// The page is sent as printed, with its Content-Length (0 when empty, but
// for 204), and no error page replaces it.  Returns 0, or -1 (not a
// servlet run, response begun, a code not in the table).
int32_t httpd_set_status(httpd_conn *conn, int32_t code);
// Adds the response header line "name: value".  The name must be a token
// (letters, digits, !#$%&'*+-.^_`|~) and not one the server writes itself
// (Content-Length, Content-Type, Transfer-Encoding, Connection; letter case
// ignored), the value free of CR, LF and NUL.  Returns 0, -1 (refused: not
// a servlet run, response begun, null argument, a name or value not
// allowed) or -2 (no room left).
int32_t httpd_add_header(httpd_conn *conn, const char *name, const char *value);

// Judges the request's conditions against the validators of the servlet's
// page, as files are judged: `etag` a whole entity tag ("\"v7\"", weak:
// "W/\"v7\""; null: none) and `last_modified` in seconds since 1970, UTC
// (-1: none).  The answer carries them as ETag and Last-Modified.  Returns
// 200 when the page is to be made as usual; 304 (GET and HEAD) or 412 when
// the servlet is to print nothing and return HTTPD_OK, which then answers
// "304 Not Modified" or "412 Precondition Failed" without a body; -1 (not
// a servlet run, response begun, `etag` no entity tag, no room for the
// lines: nothing is added then).
int32_t httpd_check_conditions(httpd_conn *conn, const char *etag, int64_t last_modified);

// Attribute flags of httpd_set_cookie; at most one SameSite flag.
enum {
    HTTPD_COOKIE_HTTPONLY = 1,
    HTTPD_COOKIE_SECURE = 2,
    HTTPD_COOKIE_LAX = 4,    // SameSite=Lax
    HTTPD_COOKIE_STRICT = 8, // SameSite=Strict
    HTTPD_COOKIE_NONE = 16,  // SameSite=None; browsers take it only with Secure
};
// Max-Age of a cookie that lasts as long as the browser's session.
enum { HTTPD_COOKIE_SESSION = -1 };
// Adds "Set-Cookie: name=value" with "; Path=path" (unless null),
// "; Max-Age=max_age" (0 deletes the cookie; HTTPD_COOKIE_SESSION: none),
// "; HttpOnly", "; SameSite=..." and "; Secure" as `flags` ask.  The name
// must be a token, the value cookie characters (printable ASCII but space,
// '"', ',', ';' and '\'), the path printable ASCII but ';'.  Returns 0, -1
// (refused: not a servlet run, response begun, a text not allowed, two
// SameSite flags, SameSite=None without Secure, max_age below -1) or -2 (no
// room left).
int32_t httpd_set_cookie(httpd_conn *conn, const char *name, const char *value, const char *path, int32_t max_age,
                         uint32_t flags);
// Sets the status `code` (301, 302, 303, 307 or 308) and the Location
// header `location` in one call; the servlet then returns HTTPD_OK (with
// an empty page, or a short one for old clients).  Returns 0, -1 (not a
// servlet run, response begun, another code, an empty location or one with
// CR, LF or NUL) or -2 (no room left).
int32_t httpd_redirect(httpd_conn *conn, int32_t code, const char *location);

// ------------------------------------------------------ the request body --
// A servlet of httpd_add_servlet_methods that takes POST, PUT, PATCH or
// DELETE receives the body of its requests of those methods (and of any
// other method it takes but GET and HEAD), framed by Content-Length or
// chunked.  Elsewhere a body is never read, and its connection closes after
// the answer, as ever.  Before such a servlet runs, the engine checks the
// body's framing and size and answers these itself, each closing the
// connection:
//   "400 Bad Request"     Content-Length and Transfer-Encoding both, or
//                         broken chunked framing (found at any point; the
//                         bytes behind it are never taken for a request);
//   "411 Length Required" an HTTP/1.0 POST, PUT or PATCH without
//                         Content-Length (HTTP/1.0 has no chunked body);
//   "413 Request Entity Too Large"  a Content-Length above the servlet's
//                         body limit, before a byte of the body is read, or a
//                         chunked body at the chunk that passes it;
//   "501 Not Implemented" a Transfer-Encoding other than "chunked";
//   "503 Service Unavailable"  all HTTPD_BODY_BUFFERS body buffers in use.
// With "Expect: 100-continue" the "100 Continue" goes out only once the body
// is going to be read, so a client that waits for it sends no byte of a
// refused body.  A body that is not read to its end (the servlet answered
// before it) closes the connection after the answer.
//
// A body is read while its client keeps to the body rate floor
// (httpd_set_body_rate_floor): the header deadline does not apply to it.
// Each request with a body takes one of HTTPD_BODY_BUFFERS buffers of
// about 18 KB (allocated on first use and kept for the next request, so
// that no request allocates once they exist); GET, HEAD and bodiless
// requests take none.
//
// Two ways to receive it, chosen by the servlet's body limit:
// - Whole (a limit of at most HTTPD_BODY_WHOLE_MAX, as by default): the
//   servlet first runs once the body is all there.  httpd_get_body gives its
//   bytes; an application/x-www-form-urlencoded body's fields are found by
//   httpd_get_param, httpd_get_param_exact and httpd_param_at after those
//   of the query, and by httpd_get_form_field alone.
// - Streamed (a limit above it): the servlet first runs once the header is
//   complete, and then whenever more of the body has arrived.  It takes the
//   bytes that are there with httpd_body_read (or httpd_next_part), and
//   returns HTTPD_LATER when it has taken them all, to be run again with the
//   next ones; bytes it does not take stay for its next run.  No more of the
//   body is held than the connection's 1024-byte receive buffer, so a body
//   of any size can go straight into a RAM drive file.
// httpd_body_read and httpd_next_part work the same on a whole body, which
// then comes as one piece.  A streaming servlet whose request ends before it
// answered (the client went or was too slow, the body was broken, the server
// stops) is run once more, in which httpd_body_read and httpd_next_part
// return HTTPD_BODY_GONE: it frees what it holds for the request (a file
// handle, say); its result is ignored.

enum {
    HTTPD_BODY_WHOLE_MAX = 8192, // the largest body a servlet is given whole
    HTTPD_BODY_BUFFERS = 4,      // requests that receive a body at once
    HTTPD_BODY_STORE_MAX = 256,  // bytes of httpd_request_store
};

// The body limit of a servlet that has none of its own, in bytes (8192,
// HTTPD_BODY_WHOLE_MAX, unless set: the forms and JSON texts of a device's
// pages fit whole, and a handler that takes more, an upload, knows its own
// limit).  Read when the server starts.  Returns 0, or -1 (0 bytes, or the
// server is running).
int32_t httpd_set_body_limit(uint64_t bytes);
// The body limit of `handler`'s requests from now on, whatever name it is
// registered under (and also before it is): a limit above
// HTTPD_BODY_WHOLE_MAX streams its bodies; 0 goes back to the global limit.
// Kept across server runs, for at most 32 handlers.  Not from inside a
// servlet.  Returns 0, or -1 (null handler, 32 handlers have one already).
int32_t httpd_set_servlet_body_limit(servlet_fn handler, uint64_t bytes);
// The body rate floor (240 bytes a second after a grace of 500 ticks, 5 s,
// unless set, as a Kestrel server's minimum request body data rate): a body
// older than the grace whose client sent less than `bytes_per_second` on
// average over the last 10 s is given up and its connection closed; the
// time in which the servlet had not taken the bytes that were there does not
// count.  0 bytes turns the rule off (a body that stops altogether still ends
// after 30 s without a byte).  Read when the server starts.  Returns 0, or
// -1 (the server is running).
int32_t httpd_set_body_rate_floor(uint32_t bytes_per_second, uint32_t grace_ticks);

// Valid only while a servlet runs, with the connection it was given.

// The body's length as its Content-Length announced it; -1 for a chunked
// body (its length is known once httpd_body_read returned HTTPD_BODY_END:
// httpd_body_received), 0 for a request without a body.
int64_t httpd_body_length(httpd_conn *conn);
// Body bytes received so far (those of a whole body: all of them).
uint64_t httpd_body_received(httpd_conn *conn);
// The whole body's bytes, *len set to their number; null (and *len 0)
// when the request has no body or it is streamed.  Valid until the request
// ends.
const uint8_t *httpd_get_body(httpd_conn *conn, uint32_t *len);

// Results of httpd_body_read and httpd_next_part besides their own.
enum {
    HTTPD_BODY_END = 0,   // the body has been given to its end
    HTTPD_BODY_PIECE = 1, // httpd_body_read: (*data, *len) are its next bytes
    // HTTPD_LATER (-2): none are there now; return HTTPD_LATER to be run
    // again once more have arrived.
    HTTPD_BODY_GONE = -20,   // the request ended before its answer (see above)
    HTTPD_BODY_BROKEN = -21, // httpd_next_part: not multipart/form-data with a
                             // boundary, or broken framing; answer
                             // HTTPD_BAD_REQUEST
};
// Takes the next bytes of the body that have arrived: HTTPD_BODY_PIECE
// with (*data, *len), at most `max` bytes (0: as many as are there), valid
// until the next call or the end of the run; HTTPD_BODY_END once every
// byte was given (at once for a request without a body); HTTPD_LATER when
// none are there now; HTTPD_BODY_GONE; -1 (not a servlet run, null
// argument).
int32_t httpd_body_read(httpd_conn *conn, const uint8_t **data, uint32_t *len, uint32_t max);

// One event of a multipart/form-data body (httpd_next_part).
typedef struct httpd_part {
    const char *name;     // the part's field name ("" when it gave none)
    const char *filename; // its file name as sent, "" when none
    const char *type;     // its Content-Type, "" when none
    int32_t has_filename; // non-zero when a filename was given (maybe "")
    const uint8_t *data;  // HTTPD_PART_DATA: the next bytes of the part
    uint32_t len;
} httpd_part;
enum {
    HTTPD_PART_BEGIN = 1, // a part begins: name, filename and type are set
    HTTPD_PART_DATA = 2,  // data and len are its next bytes (at least one)
    HTTPD_PART_END = 3,   // the part ended
    HTTPD_PARTS_DONE = 4, // the closing delimiter was read: no more parts
};
// The next event of the request's multipart/form-data body, parsed as its
// bytes arrive (a part of any size is never held; names up to 127
// characters, file names up to 255, types up to 127, a part's header lines
// up to 4096 bytes): HTTPD_PART_BEGIN, HTTPD_PART_DATA, HTTPD_PART_END,
// HTTPD_PARTS_DONE (then HTTPD_BODY_END), HTTPD_LATER (no bytes now),
// HTTPD_BODY_GONE, HTTPD_BODY_BROKEN, or -1 (not a servlet run, null
// part).  The texts and bytes of `part` are valid until the next call or
// the end of the run; name, filename and type stay valid from
// HTTPD_PART_BEGIN to the next HTTPD_PART_BEGIN, also over runs.  Do not mix
// with httpd_body_read on one request.
int32_t httpd_next_part(httpd_conn *conn, httpd_part *part);

// `size` (at most HTTPD_BODY_STORE_MAX) bytes that the servlet keeps for its
// request over its runs (a file handle, a count, a hash state): zeroed when
// the request begins, the same bytes in every run.  Null for a request
// without a body buffer (no body, or not one this servlet reads) or a size
// above the maximum.
void *httpd_request_store(httpd_conn *conn, uint32_t size);
// The value of the form field named exactly `name` (letter case counts) of
// the request's whole application/x-www-form-urlencoded body, as
// httpd_get_param_exact reads a query; null without one.
const char *httpd_get_form_field(httpd_conn *conn, const char *name);
// Where httpd_param_at reads.
enum {
    HTTPD_FROM_QUERY = 1,
    HTTPD_FROM_FORM = 2,
};
// The item `index` (from 0) of the query (HTTPD_FROM_QUERY) or of the whole
// form body (HTTPD_FROM_FORM), decoded, as "name=value" or a bare "name";
// null past the last one.  For listing every field.
const char *httpd_param_at(httpd_conn *conn, uint32_t from, uint32_t index);

// ------------------------------------------------- parameters and links --

// Value of the first query parameter whose text begins with `name` (letter
// case ignored), or null (no such parameter, or it has no '=').  The
// fields of a whole form body follow the query's, in both lookups.
const char *httpd_get_param(httpd_conn *conn, const char *name);
// Value of the first query parameter named exactly `name` (letter case
// counts; "namex=1" is no parameter "name"): the text after its '=', an
// empty text for an item that is the bare name, or null (no such
// parameter, null or empty name).
const char *httpd_get_param_exact(httpd_conn *conn, const char *name);
// Starts a link to `target`, or to the servlet itself when `target` is null.
// Returns 0, or -1 (not a servlet request, target too long).
int32_t httpd_link_begin(httpd_conn *conn, const char *target, uint32_t flags);
// Appends name=value, the value percent-encoded.  Returns 0, or -1 (null
// argument, no link begun, too long).
int32_t httpd_link_add_str(httpd_conn *conn, const char *name, const char *value);
// Appends name=number in decimal.  Returns 0, or -1.
int32_t httpd_link_add_num(httpd_conn *conn, const char *name, uint32_t number);
// Writes the link as an anchor around `text`, or bare with HTTPD_LINK_BARE.
// Returns 0, or -1 (null connection; null text without HTTPD_LINK_BARE).
int32_t httpd_link_print(httpd_conn *conn, const char *text);
// The servlet's registered name (never with a leading '/'), or null.
const char *httpd_servlet_path(httpd_conn *conn);
// Writes the hidden "sid" input of the request's session and a line end
// (nothing for a session that travels in its cookie).  Returns 0, or -1
// (not a servlet request, no session).
int32_t httpd_print_sid_field(httpd_conn *conn);
// The same input without the line end.  Returns 0, or -1 (no session).
int32_t httpd_print_sid_tag(httpd_conn *conn);
// Percent-encodes `src` into `dst`, writing at most `space` characters and a
// terminator (`dst` holds space + 1 bytes).  Returns the characters written.
int32_t httpd_url_encode(const char *src, char *dst, uint32_t space);

// -------------------------------------------------------------- sessions --

// Creates a zeroed session of `size` data bytes that ends `timeout_s`
// seconds (0: 300) after its last use, and attaches it to the request.  Its
// id is 128 bits of the system's random source, written as 32 lower-case
// hexadecimal digits.  When the session memory is full, the sessions
// unused longest end to make room.  Returns its data, or null (size plus 28
// beyond the memory limit, no memory, no random bits to be had).
void *httpd_session_create(httpd_conn *conn, uint32_t size, uint32_t timeout_s);
// Data of the request's session, restarting its time-out (a use, which
// also makes it the last to give up its memory); null without one.
void *httpd_session_data(httpd_conn *conn);
// Data size of the request's session, or -1 without one.  Lets a servlet
// tell its own sessions from those of other servlets.
int32_t httpd_session_size(httpd_conn *conn);
// Ends the request's session (and deletes its cookie, when it travels in
// one and the response has not begun).  Returns 0, or -1 without one.
int32_t httpd_session_destroy(httpd_conn *conn);
// Creates a session as httpd_session_create does, but one that travels in
// a cookie instead of the URL: the answer carries "Set-Cookie: sid=ID;
// Path=/NAME; HttpOnly; SameSite=Lax" (ID its 32 digits, NAME the servlet's
// registered name; no Max-Age, so the browser drops it when it closes),
// links of HTTPD_LINK_SID and the sid inputs leave the id out, and later
// requests to the servlet find the session by that cookie.  A "sid" query
// parameter takes precedence and never names such a session ("200 OK
// (session ID timed out)"); a cookie that names no live session of this
// kind is no session, and the servlet runs without one.  Returns its data,
// or null (as httpd_session_create; not a servlet run, the response begun,
// or no room for the cookie line among the answer's 256 bytes).
void *httpd_session_create_cookie(httpd_conn *conn, uint32_t size, uint32_t timeout_s);

// ------------------------------------------------------------- embedding --
// The calls for a host program that embeds the server.  httpd_start runs
// everything the server needs on threads of its own (a tick source that
// advances plat_ticks every 10 ms, and the server thread running httpd_run);
// httpd_shutdown ends them.  The calls above keep working as before for a
// program that drives httpd_run itself.  None of these calls may be made
// from inside a servlet.

// Why httpd_start did not start the server.
enum {
    HTTPD_START_FAILED = -1,       // no socket, thread or memory to be had
    HTTPD_START_IN_USE = -20,      // the port is taken by another socket
    HTTPD_START_DENIED = -21,      // no permission for the port (below 1024)
    HTTPD_START_BAD_ADDRESS = -22, // the bind address is none of this host's
    HTTPD_START_RUNNING = -23,     // the server runs already
};

// Starts the server on the port of httpd_set_port, serving the RAM drive
// directory `root_dir` (null: "/") with the limits set below, and returns
// once the socket is bound and every servlet of httpd_register_servlet is in
// place.  Returns 0, or one of the HTTPD_START_ reasons; after a failure
// nothing of the server is left running.
int32_t httpd_start(const char *root_dir);
// Stops the server, waits for its thread and stops the tick source (a
// server that the program runs with httpd_run itself is stopped as
// httpd_stop does).  Returns 0 (also when nothing ran), or -1 when the
// server did not stop within 2.2 s (it is then left running, with its ticks,
// and the call may be repeated).
int32_t httpd_shutdown(void);
// A short English text for a result of httpd_start ("port in use", ...).
const char *httpd_start_error_text(int32_t code);

// Registers `handler` under `name` as httpd_add_servlet does, but for good:
// the registration may be made before httpd_start (or httpd_run), takes
// effect at once while the server runs, and is put in place again at every
// start, until httpd_unregister_servlet.  At most 32 handlers.  Returns 0,
// or -1 (null handler, empty or over-long name, table full, or the server
// runs and refused it).
int32_t httpd_register_servlet(servlet_fn handler, const char *name);
// The same for a servlet that takes `methods` besides GET and HEAD, as
// httpd_add_servlet_methods registers it.  Returns 0, or -1 (as
// httpd_register_servlet, or a flag that names no method).
int32_t httpd_register_servlet_methods(servlet_fn handler, const char *name, uint32_t methods);
// Ends such a registration and removes the servlet from a running server.
// Returns 0, or -1 (not registered with httpd_register_servlet).
int32_t httpd_unregister_servlet(servlet_fn handler);

// Memory limits that httpd_start passes to httpd_run: servlet output
// (default 32768 bytes; each 1024-byte output block counts 1028) and session
// data (default 2048 bytes; each session counts its size plus 28, and a new
// one takes the memory of those unused longest when it is full).  Return
// 0, or -1 while the server runs.
int32_t httpd_set_output_limit(uint32_t bytes);
int32_t httpd_set_session_limit(uint32_t bytes);

// Levels of the library's messages.
enum {
    HTTPD_LOG_ERROR = 0,   // the server cannot do what it should
    HTTPD_LOG_WARNING = 1, // something failed and was worked around
    HTTPD_LOG_INFO = 2,    // for the record
};
// Receives every message the library would print on standard output: its
// level and its text, without the "HTTPD: " prefix and the line end.  Called
// on the thread that has the message, the server thread mostly; it must
// return promptly and make no call of this header.
typedef void (*httpd_log_fn)(void *user, int32_t level, const char *text);
// Routes the messages to `fn` (null: standard output again, as without a
// callback).  Returns 0, or -1 while the server runs.
int32_t httpd_set_log(httpd_log_fn fn, void *user);

// One answered request, as the access log receives it.  The texts are valid
// during the call only.
typedef struct httpd_access_record {
    const char *peer;       // the client's address ("127.0.0.1", "::1"), "-" unknown
    const char *method;     // "GET", "HEAD", "POST", ...; "-" when none was read
    const char *path;       // the decoded path, with an index name it was served by
    int32_t status;         // the status code sent (200, 404, ...)
    uint32_t bytes;         // body bytes sent
    uint32_t duration_ms;   // from the request line to the end of the answer,
                            // in steps of the 10 ms tick
    const char *query;      // the query's items joined by '&', their bytes
                            // below 33, from 127 up and '%' percent-encoded
                            // ("" without one); never a body
    const char *user_agent; // the User-Agent header, "-" without one
    const char *protocol;   // "HTTP/1.1" for a request line of HTTP/1.1 or
                            // later, "HTTP/1.0" for any other, "-" when
                            // the method is "-"
    const char *referer;    // the Referer header, "-" without one
} httpd_access_record;
// Called on the server thread once per answered request, after the last
// byte of the answer was handed to the socket (or the connection closed).
// It must return promptly and make no call of this header.
typedef void (*httpd_access_fn)(void *user, const httpd_access_record *record);
// Turns the access log on with `fn`, or off with null (the default: nothing
// is recorded or looked up then).  Returns 0, or -1 while the server runs.
int32_t httpd_set_access_log(httpd_access_fn fn, void *user);

#ifdef __cplusplus
}
#endif
