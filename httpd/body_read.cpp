// Request bodies on the engine's side: the bytes of a body taken from the
// connection's receive buffer as they arrive, their chunked framing taken
// off (httpd/chunked.cpp), into the whole body's buffer or left in place for
// a streaming servlet; the body rate floor; the body settings.
#include <cstring>

#include "servlet/servlet.h"

int32_t httpd_set_body_limit(uint64_t bytes) {
    if (bytes == 0 || httpd_engine.run.running.load()) return -1;
    httpd_servlets.body_limit = bytes;
    return 0;
}

int32_t httpd_set_body_rate_floor(uint32_t bytes_per_second, uint32_t grace_ticks) {
    if (httpd_engine.run.running.load()) return -1;
    httpd_engine.body_rate_floor = bytes_per_second;
    httpd_engine.body_rate_grace = grace_ticks;
    return 0;
}

bool httpd_body_reading(const httpd_conn *c) { return c->body && !c->body->ended; }

// The rate is measured afresh from `now`.
static void rate_restart(httpd_body *b, uint32_t now) {
    b->rate_began = now;
    b->rate_sec = 0;
    b->rate_progress[0] = b->received;
}

void httpd_body_start(httpd_conn *c) {
    httpd_body *b = c->body;
    httpd_chunked_init(&b->chunked, b->limit); // a whole body's is at most HTTPD_BODY_WHOLE_MAX
    rate_restart(b, plat_ticks());
    if (c->body_framing == BODY_LENGTH && b->left == 0) b->ended = 1;
}

// A Content-Length body: up to `left` of the `n` raw bytes at `raw`.
static void take_length(httpd_conn *c, httpd_body *b, const uint8_t *raw, uint32_t n) {
    uint32_t take = n < b->left ? n : b->left;
    if (b->stream) {
        c->body_avail += take;
    } else {
        memcpy(b->data + b->len, raw, take);
        b->len += take;
        c->recv_pos += take;
    }
    b->left -= take;
    b->received += take;
    if (take) b->waiting = 0;
    if (b->left == 0) b->ended = 1;
}

// A chunked body: the raw bytes behind the body bytes there are decoded.  A
// whole body's data is copied into its buffer; a streamed one's is moved
// down onto the end of the body bytes before it, in place (data is never
// longer than its framing), and whatever follows the body's end moves down
// behind them.
static int32_t take_chunked(httpd_conn *c, httpd_body *b) {
    uint32_t w = c->recv_pos + c->body_avail; // where decoded data goes
    uint32_t r = w;                           // the raw bytes left
    int32_t row = -1;
    while (r < c->recv_len) {
        uint32_t used, n;
        const uint8_t *data;
        int32_t res = httpd_chunked_take(&b->chunked, c->recv_buf + r, c->recv_len - r, &used, &data, &n);
        if (n) {
            if (b->stream) {
                memmove(c->recv_buf + w, data, n);
                w += n;
            } else {
                memcpy(b->data + b->len, data, n);
                b->len += n;
            }
            b->received += n;
            b->waiting = 0;
        }
        r += used;
        if (res == HTTPD_CHUNKED_DONE) {
            b->ended = 1;
            b->waiting = 0;
            break;
        }
        if (res == HTTPD_CHUNKED_BAD) row = ROW_400_BAD_REQUEST;
        if (res == HTTPD_CHUNKED_TOO_LARGE) row = ROW_413_TOO_LARGE;
        if (row >= 0) return row;
        if (n == 0) break; // every byte taken: wait for more
    }
    if (b->stream) {
        memmove(c->recv_buf + w, c->recv_buf + r, c->recv_len - r);
        c->recv_len -= r - w;
        c->body_avail = w - c->recv_pos;
    } else {
        c->recv_pos = r;
    }
    return -1;
}

int32_t httpd_body_take(httpd_conn *c) {
    httpd_body *b = c->body;
    if (!b || b->ended) return -1;
    uint32_t raw = c->recv_pos + c->body_avail;
    if (c->body_framing == BODY_LENGTH) {
        take_length(c, b, c->recv_buf + raw, c->recv_len - raw);
        return -1;
    }
    return take_chunked(c, b);
}

bool httpd_body_too_slow(httpd_conn *c, uint32_t now) {
    httpd_body *b = c->body;
    if (!b || b->ended || httpd_engine.body_rate_floor == 0) return false;
    if (c->body_avail > 0 || c->read_paused) {
        rate_restart(b, now); // the servlet has bytes to take: not the client's time
        return false;
    }
    uint32_t sec = (now - b->rate_began) / 100;
    if (sec != b->rate_sec) {
        uint32_t from = sec - b->rate_sec > HTTPD_BODY_RATE_SLOTS ? sec - HTTPD_BODY_RATE_SLOTS : b->rate_sec;
        for (uint32_t k = from + 1; k <= sec; k++) b->rate_progress[k % HTTPD_BODY_RATE_SLOTS] = b->received;
        b->rate_sec = sec;
    }
    if (now - b->rate_began < httpd_engine.body_rate_grace) return false;
    uint32_t first = sec > HTTPD_RATE_WINDOW ? sec - HTTPD_RATE_WINDOW : 0;
    uint32_t ticks = now - (b->rate_began + first * 100);
    if (ticks == 0) return false;
    uint64_t bytes = b->received - b->rate_progress[first % HTTPD_BODY_RATE_SLOTS];
    return bytes * 100 / ticks < httpd_engine.body_rate_floor;
}
