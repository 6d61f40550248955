// The chunked request-body decoder: received bytes, in pieces of any size,
// to the body bytes they carry, as spans into the bytes given.  Pure: no
// socket, no clock, no allocation; its whole state is the record below,
// which the caller owns.
#pragma once

#include <cstdint>

// Bounds of the framing around the data.
enum : uint32_t {
    HTTPD_CHUNK_DIGITS_MAX = 16,   // hex digits of a chunk size, leading zeros included
    HTTPD_CHUNK_EXT_MAX = 256,     // bytes after the size up to its CR: white space and extensions
    HTTPD_CHUNK_TRAILER_MAX = 4096 // bytes of the trailer lines, their CR LF included
};

// Results of httpd_chunked_take.
enum : int32_t {
    HTTPD_CHUNKED_MORE = 0,       // all taken, or a span; the body goes on
    HTTPD_CHUNKED_DONE = 1,       // the body ended with its last chunk and trailers
    HTTPD_CHUNKED_BAD = -1,       // malformed framing (a 400, and the connection closed)
    HTTPD_CHUNKED_TOO_LARGE = -2, // a chunk size takes the body over its maximum (a 413)
};

// What was wrong, kept in `error` after a refusal.
enum : int32_t {
    HTTPD_CHUNKED_OK = 0,
    HTTPD_CHUNKED_E_DIGIT,    // a size line that does not begin with a hex digit, or
                              // anything but white space, ';' or CR after it
    HTTPD_CHUNKED_E_OVERFLOW, // more hex digits than HTTPD_CHUNK_DIGITS_MAX
    HTTPD_CHUNKED_E_EXT,      // extensions longer than HTTPD_CHUNK_EXT_MAX, or a control
                              // character in them
    HTTPD_CHUNKED_E_CRLF,     // a CR without LF, a LF without CR, or data longer than its size
    HTTPD_CHUNKED_E_TRAILER,  // trailer lines beyond HTTPD_CHUNK_TRAILER_MAX, or a NUL in them
    HTTPD_CHUNKED_E_LIMIT,    // the body would pass the caller's maximum
};

// The decoder's state; set up by httpd_chunked_init, read by nobody else.
struct httpd_chunked {
    uint64_t left;  // data bytes still due of the current chunk
    uint64_t total; // data bytes of all chunks announced so far
    uint64_t max;   // the caller's maximum of the body
    uint32_t state;
    uint32_t count; // digits, extension bytes or trailer bytes, by state
    int32_t error;  // HTTPD_CHUNKED_E_*, once refused
};

// Starts a body of at most `max_body` data bytes.
void httpd_chunked_init(httpd_chunked *d, uint64_t max_body);

// Takes bytes of the body from buf[0..len), stopping after the first span of
// data found, and sets *used to the bytes taken.  Always sets *data and
// *data_len: a span of body bytes inside buf (*data_len 0 when the call found
// none).  Returns
//   HTTPD_CHUNKED_MORE     the body goes on.  With a span, *used may be less
//                          than len: call again with the rest.  Without one
//                          every byte was taken (*used == len): wait for more.
//   HTTPD_CHUNKED_DONE     the CR LF after the trailers was taken; buf[*used]
//                          on is the next request, untouched.  No span.
//   HTTPD_CHUNKED_BAD      malformed framing, d->error says which; *used
//                          counts up to the byte that broke it.  No span.
//   HTTPD_CHUNKED_TOO_LARGE the size line that announced the excess was
//                          taken (*used ends after its digits); no data of
//                          that chunk was read.  No span.
// Chunk extensions are skipped; trailer lines are read and dropped.  After
// DONE or a refusal every later call takes nothing and returns the same.
// Each call with len > 0 either takes a byte or ends with a result other
// than MORE, so a loop over the pieces always moves on.
int32_t httpd_chunked_take(httpd_chunked *d, const uint8_t *buf, uint32_t len, uint32_t *used, const uint8_t **data,
                           uint32_t *data_len);
