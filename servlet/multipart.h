// The streaming parser of multipart/form-data bodies: body bytes, in pieces
// of any size, to the parts they hold, each with its field name, file name
// and type, and its bytes as spans as they arrive.  A part of any size is
// never held: the only bytes kept across pieces are a partly matched
// delimiter, which is a copy of the delimiter itself.  Pure: no I/O, no
// allocation; its state is the record below, which the caller owns.
#pragma once

#include <cstdint>

enum : uint32_t {
    HTTPD_BOUNDARY_MAX = 70,    // characters of a boundary
    HTTPD_PART_LINE_MAX = 1023, // characters of a part's header line without its CR LF
    HTTPD_PART_HEAD_MAX = 4096, // bytes of a part's header lines, their CR LF included
    HTTPD_PART_NAME_MAX = 127,  // characters of a field name
    HTTPD_PART_FILE_MAX = 255,  // characters of a file name
    HTTPD_PART_TYPE_MAX = 127,  // characters of a part's content type
};

// Results of httpd_multipart_take and httpd_multipart_finish.
enum : int32_t {
    HTTPD_MULTIPART_MORE = 0,     // every byte taken, nothing to report: give more
    HTTPD_MULTIPART_PART = 1,     // a part's header lines ended: name, file name and type are set
    HTTPD_MULTIPART_DATA = 2,     // a span of the current part's bytes
    HTTPD_MULTIPART_PART_END = 3, // the current part ended at a delimiter
    HTTPD_MULTIPART_DONE = 4,     // the closing delimiter was read; the rest is epilogue
    HTTPD_MULTIPART_BAD = -1,     // broken framing (a 400): `error` says which
};

// What was wrong, kept in `error` after a refusal.
enum : int32_t {
    HTTPD_MULTIPART_OK = 0,
    HTTPD_MULTIPART_E_TYPE,     // the Content-Type is not multipart/form-data with a valid boundary
    HTTPD_MULTIPART_E_DELIM,    // a delimiter followed by anything but "--", white space and CR LF
    HTTPD_MULTIPART_E_LINE,     // a header line longer than HTTPD_PART_LINE_MAX, a CR without LF,
                                // a LF without CR or a NUL in it
    HTTPD_MULTIPART_E_HEAD,     // a part's header lines beyond HTTPD_PART_HEAD_MAX
    HTTPD_MULTIPART_E_FIELD,    // a name, file name or type longer than its bound
    HTTPD_MULTIPART_E_UNCLOSED, // the body ended before the closing delimiter
};

// The parser's state; set up by httpd_multipart_init.  The part's fields
// are for the caller to read; the rest is the parser's own.
struct httpd_multipart {
    // The current part, valid from HTTPD_MULTIPART_PART until the next one.
    char name[HTTPD_PART_NAME_MAX + 1];     // the field name; empty when the part gave none
    char filename[HTTPD_PART_FILE_MAX + 1]; // the file name as sent; empty when none
    char type[HTTPD_PART_TYPE_MAX + 1];     // the part's Content-Type; empty when none
    uint8_t has_filename;                   // a filename parameter was given (it may be empty)
    int32_t error;                          // HTTPD_MULTIPART_E_*, once refused
    uint32_t parts;                         // parts begun so far

    char delim[4 + HTTPD_BOUNDARY_MAX]; // CR LF "--" and the boundary
    uint32_t delim_len;
    uint32_t matched; // bytes of the delimiter matched so far and not yet handed out
    uint32_t state;
    uint32_t head_bytes; // bytes of the current part's header lines
    uint32_t line_len;
    char line[HTTPD_PART_LINE_MAX + 1];
};

// Starts a body whose Content-Type value is `content_type` (without the
// header name, NUL-ended): multipart/form-data (case ignored) with a
// boundary parameter of 1 to 70 characters, quoted or not, of the
// characters a boundary may hold (letters, digits, and '()+_,-./:=? and
// spaces, not as the last).  Returns 0, or HTTPD_MULTIPART_BAD with error
// HTTPD_MULTIPART_E_TYPE (and every later call refuses).
int32_t httpd_multipart_init(httpd_multipart *m, const char *content_type);

// Takes body bytes from buf[0..len) up to the first event and sets *used to
// the bytes taken; always sets *data and *data_len.  Returns
//   HTTPD_MULTIPART_MORE      every byte was taken (*used == len), nothing to
//                             report: give the next piece.
//   HTTPD_MULTIPART_PART      a new part begins; its fields are set.
//   HTTPD_MULTIPART_DATA      (*data, *data_len) is a span of the part's
//                             bytes, *data_len >= 1, inside buf or inside m
//                             (a delimiter's beginning that turned out to be
//                             data); valid until the next call or until buf
//                             changes.  *used may be 0.
//   HTTPD_MULTIPART_PART_END  the part's bytes are all given; the delimiter
//                             that ended it was taken.
//   HTTPD_MULTIPART_DONE      the closing delimiter was read; the bytes after
//                             it (the epilogue) are taken and dropped, also
//                             in later calls (*used == len).
//   HTTPD_MULTIPART_BAD       broken framing, m->error says which; later
//                             calls return it again.
// After PART, DATA and PART_END call again with the rest (buf + *used, len -
// *used), an empty rest included.  The preamble before the first delimiter
// is dropped; the first delimiter may begin the body without a CR LF before
// it.  Header lines other than Content-Disposition and Content-Type are
// skipped; in Content-Disposition the parameters name and filename are read
// (quoted or not, a backslash escaping '"' or itself), filename* and any
// other parameter are skipped.
int32_t httpd_multipart_take(httpd_multipart *m, const uint8_t *buf, uint32_t len, uint32_t *used, const uint8_t **data,
                             uint32_t *data_len);

// The body has ended (all its bytes were given to httpd_multipart_take):
// HTTPD_MULTIPART_DONE when its closing delimiter was read, else
// HTTPD_MULTIPART_BAD (error HTTPD_MULTIPART_E_UNCLOSED unless an earlier
// refusal set another).
int32_t httpd_multipart_finish(httpd_multipart *m);
