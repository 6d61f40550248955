// The chunked request-body decoder: size lines, data, the CR LF behind each
// chunk, the last chunk and its trailer lines, byte by byte across pieces
// of any size, with data handed out as spans of the caller's bytes.  Lines
// end only at CR LF, so that no other reader of the same bytes could find
// the end of the body elsewhere.
#include "httpd/chunked.h"

enum : uint32_t {
    S_SIZE_FIRST, // the first hex digit of a size line
    S_SIZE,       // further digits
    S_SIZE_WS,    // white space after the digits: ';' or CR may follow
    S_EXT,        // in the extensions, up to the CR
    S_SIZE_LF,    // the LF of the size line
    S_DATA,       // `left` data bytes
    S_DATA_CR,    // the CR behind the data
    S_DATA_LF,    // its LF
    S_TRAILER,    // the first byte of a trailer line, or the CR of the end
    S_TRAILER_IN, // inside a trailer line
    S_TRAILER_LF, // the LF of a trailer line
    S_END_LF,     // the LF of the empty line that ends the body
    S_DONE,
    S_REFUSED,
};

static int hex_value(uint8_t ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

void httpd_chunked_init(httpd_chunked *d, uint64_t max_body) {
    d->left = 0;
    d->total = 0;
    d->max = max_body;
    d->state = S_SIZE_FIRST;
    d->count = 0;
    d->error = HTTPD_CHUNKED_OK;
}

static int32_t refuse(httpd_chunked *d, int32_t error) {
    d->state = S_REFUSED;
    d->error = error;
    return error == HTTPD_CHUNKED_E_LIMIT ? HTTPD_CHUNKED_TOO_LARGE : HTTPD_CHUNKED_BAD;
}

// The size line has ended (its LF taken): the chunk's data follow, or the
// trailers after the last chunk.  A size that takes the body past its
// maximum was refused when its digits ended.
static void size_line_done(httpd_chunked *d) {
    d->state = d->left ? S_DATA : S_TRAILER;
    d->count = 0;
}

// The digits have ended at a byte that is not one: the size is checked
// against the maximum before any data of the chunk is read.
static bool size_fits(httpd_chunked *d) {
    if (d->left > d->max - d->total) return false;
    d->total += d->left;
    return true;
}

// One framing byte in the current state; HTTPD_CHUNKED_MORE, or the result
// that ends the body.
static int32_t frame_byte(httpd_chunked *d, uint8_t ch) {
    switch (d->state) {
    case S_SIZE_FIRST:
    case S_SIZE: {
        int v = hex_value(ch);
        if (v >= 0) {
            if (++d->count > HTTPD_CHUNK_DIGITS_MAX) return refuse(d, HTTPD_CHUNKED_E_OVERFLOW);
            d->left = d->left << 4 | (uint64_t)v;
            d->state = S_SIZE;
            return HTTPD_CHUNKED_MORE;
        }
        if (d->state == S_SIZE_FIRST) return refuse(d, HTTPD_CHUNKED_E_DIGIT);
        if (!size_fits(d)) return refuse(d, HTTPD_CHUNKED_E_LIMIT);
        d->count = 0;
        if (ch == '\r') {
            d->state = S_SIZE_LF;
            return HTTPD_CHUNKED_MORE;
        }
        d->state = S_SIZE_WS;
        [[fallthrough]];
    }
    case S_SIZE_WS:
        if (ch == '\r') {
            d->state = S_SIZE_LF;
            return HTTPD_CHUNKED_MORE;
        }
        if (++d->count > HTTPD_CHUNK_EXT_MAX) return refuse(d, HTTPD_CHUNKED_E_EXT);
        if (ch == ';') {
            d->state = S_EXT;
            return HTTPD_CHUNKED_MORE;
        }
        if (ch == ' ' || ch == '\t') return HTTPD_CHUNKED_MORE;
        return refuse(d, ch == '\n' ? HTTPD_CHUNKED_E_CRLF : HTTPD_CHUNKED_E_DIGIT);
    case S_EXT:
        if (ch == '\r') {
            d->state = S_SIZE_LF;
            return HTTPD_CHUNKED_MORE;
        }
        if (++d->count > HTTPD_CHUNK_EXT_MAX) return refuse(d, HTTPD_CHUNKED_E_EXT);
        // Names, values, quoted strings: any text, but no control
        // character besides the tab (a LF here is a line end without CR).
        if (ch == '\n') return refuse(d, HTTPD_CHUNKED_E_CRLF);
        if ((ch < 32 && ch != '\t') || ch == 127) return refuse(d, HTTPD_CHUNKED_E_EXT);
        return HTTPD_CHUNKED_MORE;
    case S_SIZE_LF:
        if (ch != '\n') return refuse(d, HTTPD_CHUNKED_E_CRLF);
        size_line_done(d);
        return HTTPD_CHUNKED_MORE;
    case S_DATA_CR:
        if (ch != '\r') return refuse(d, HTTPD_CHUNKED_E_CRLF);
        d->state = S_DATA_LF;
        return HTTPD_CHUNKED_MORE;
    case S_DATA_LF:
        if (ch != '\n') return refuse(d, HTTPD_CHUNKED_E_CRLF);
        d->state = S_SIZE_FIRST;
        d->left = 0;
        d->count = 0;
        return HTTPD_CHUNKED_MORE;
    case S_TRAILER:
    case S_TRAILER_IN:
        if (++d->count > HTTPD_CHUNK_TRAILER_MAX) return refuse(d, HTTPD_CHUNKED_E_TRAILER);
        if (ch == '\r') {
            d->state = d->state == S_TRAILER ? S_END_LF : S_TRAILER_LF;
            return HTTPD_CHUNKED_MORE;
        }
        if (ch == '\n') return refuse(d, HTTPD_CHUNKED_E_CRLF);
        if (ch == 0) return refuse(d, HTTPD_CHUNKED_E_TRAILER);
        d->state = S_TRAILER_IN;
        return HTTPD_CHUNKED_MORE;
    case S_TRAILER_LF:
        if (++d->count > HTTPD_CHUNK_TRAILER_MAX) return refuse(d, HTTPD_CHUNKED_E_TRAILER);
        if (ch != '\n') return refuse(d, HTTPD_CHUNKED_E_CRLF);
        d->state = S_TRAILER;
        return HTTPD_CHUNKED_MORE;
    case S_END_LF:
        if (++d->count > HTTPD_CHUNK_TRAILER_MAX) return refuse(d, HTTPD_CHUNKED_E_TRAILER);
        if (ch != '\n') return refuse(d, HTTPD_CHUNKED_E_CRLF);
        d->state = S_DONE;
        return HTTPD_CHUNKED_DONE;
    }
    return refuse(d, HTTPD_CHUNKED_E_CRLF); // not reached: S_DATA, S_DONE and S_REFUSED are handled by the caller
}

int32_t httpd_chunked_take(httpd_chunked *d, const uint8_t *buf, uint32_t len, uint32_t *used, const uint8_t **data,
                           uint32_t *data_len) {
    *data = buf;
    *data_len = 0;
    *used = 0;
    if (d->state == S_DONE) return HTTPD_CHUNKED_DONE;
    if (d->state == S_REFUSED) return d->error == HTTPD_CHUNKED_E_LIMIT ? HTTPD_CHUNKED_TOO_LARGE : HTTPD_CHUNKED_BAD;
    for (uint32_t i = 0; i < len; i++) {
        if (d->state == S_DATA) {
            uint32_t n = len - i;
            if (n > d->left) n = (uint32_t)d->left;
            d->left -= n;
            if (d->left == 0) d->state = S_DATA_CR;
            *data = buf + i;
            *data_len = n;
            *used = i + n;
            return HTTPD_CHUNKED_MORE;
        }
        int32_t r = frame_byte(d, buf[i]);
        if (r != HTTPD_CHUNKED_MORE) {
            // A size over the maximum is refused at the byte after its
            // digits, which is not taken.
            *used = r == HTTPD_CHUNKED_TOO_LARGE ? i : i + 1;
            return r;
        }
    }
    *used = len;
    return HTTPD_CHUNKED_MORE;
}
