// The storage rules of page text: LF stored as CR LF, control and high
// bytes dropped, and under charset=utf-8 every valid UTF-8 sequence passed
// whole; the text goes into the request's output blocks (granted by
// servlet/output.cpp) while the granted space lasts.  Windows of 64 and 16
// bytes are tested at once for bytes that need a rule, so plain text is
// copied in runs.  Server thread only.
#include <cstring>

#include "platform/text.h"
#include "servlet/servlet.h"


// Links the next spare block after out_cur; false when none is left.
static bool next_block(httpd_conn *c) {
    httpd_outblock *b = c->out_spare;
    if (!b) return false;
    c->out_spare = b->next;
    b->next = nullptr;
    c->out_cur->next = b;
    c->out_cur = b;
    c->out_fill = 0;
    return true;
}

// Makes room for one byte in out_cur; false when the granted space is full.
static bool room(httpd_conn *c) { return c->out_fill < OUTBLOCK_DATA || next_block(c); }

static bool store(httpd_conn *c, uint8_t byte) {
    if (!room(c)) return false;
    c->out_cur->data[c->out_fill++] = byte;
    c->resp_length++;
    return true;
}

// The bytes of the 64 at `p` that are not stored unchanged, a bit each.
static uint64_t window_mask(const uint8_t *p) {
    return (uint64_t)plat_control_mask16(p) | (uint64_t)plat_control_mask16(p + 16) << 16 |
           (uint64_t)plat_control_mask16(p + 32) << 32 | (uint64_t)plat_control_mask16(p + 48) << 48;
}

// Moves on to the next spare block, counting what the current one took
// since `from`; false when none is left.
static bool change_block(httpd_conn *c, uint32_t fill, uint32_t from) {
    c->resp_length += fill - from;
    c->out_fill = fill;
    return next_block(c);
}

// The storage rules for text that is not UTF-8: stores `n` bytes of `text`
// and returns how many were taken, fewer when the space ran out.  A line
// feed counts as taken once its carriage return is stored.
//
// While the block has room, the text goes 64 bytes at a time, then sixteen:
// a window is written whole, and when it holds a byte that is not stored
// unchanged (taken as signed, one below 32), only its start up to that byte
// counts; the byte is dropped or, a line feed, written as CR LF over what
// follows, and the next window starts after it.  The block and its fill stay in
// locals and are written back when the block changes and at the end.
// `readable` (at least n) bytes of text may be read; beyond n, text[n] is a
// control byte that ends the text.
uint32_t httpd_store_text(httpd_conn *c, const uint8_t *text, uint32_t n, uint32_t readable) {
    uint8_t *data = c->out_cur->data;
    uint32_t fill = c->out_fill, from = fill, i = 0;
    while (i < n) {
        // Windows whose every special byte is handled in place: after one,
        // the rest of the window moves to where it now belongs with one more
        // 64-byte copy (hence 128 readable bytes, and room for the window
        // with every byte a line feed).
        while (i + 128 <= readable && i + 64 <= n && fill + 192 <= OUTBLOCK_DATA) {
            uint64_t special = window_mask(text + i);
            memcpy(data + fill, text + i, 64);
            if (!special) {
                i += 64;
                fill += 64;
                continue;
            }
            uint32_t done = 0; // bytes of the window taken
            do {
                uint32_t at = (uint32_t)__builtin_ctzll(special);
                special &= special - 1;
                fill += at - done;
                if (text[i + at] == '\n') {
                    data[fill] = '\r';
                    data[fill + 1] = '\n';
                    fill += 2;
                }
                done = at + 1;
                memcpy(data + fill, text + i + done, 64);
            } while (special);
            fill += 64 - done;
            i += 64;
        }
        while (i + 64 <= n && fill + 66 <= OUTBLOCK_DATA) {
            memcpy(data + fill, text + i, 64);
            uint64_t special = window_mask(text + i);
            if (!special) {
                i += 64;
                fill += 64;
                continue;
            }
            uint32_t at = (uint32_t)__builtin_ctzll(special);
            i += at;
            fill += at;
            if (text[i] == '\n') {
                data[fill] = '\r';
                data[fill + 1] = '\n';
                fill += 2;
            }
            i++;
        }
        while (i + 16 <= readable && i < n && fill + 18 <= OUTBLOCK_DATA) {
            memcpy(data + fill, text + i, 16);
            uint32_t special = plat_control_mask16(text + i);
            if (!special) {
                i += 16;
                fill += 16;
                continue;
            }
            uint32_t at = (uint32_t)__builtin_ctz(special);
            i += at;
            fill += at;
            if (i >= n) break; // the end of a text that may be read beyond
            if (text[i] == '\n') {
                data[fill] = '\r';
                data[fill + 1] = '\n';
                fill += 2;
            }
            i++;
            if (i + 64 <= n && fill + 66 <= OUTBLOCK_DATA) break; // back to whole windows
        }
        if (i == n) break;
        // Near the end of the text or of the block: the bytes from i that
        // are stored unchanged, as far as the block and the text go, in one
        // copy; found in the 16 bytes from i, or in the text's last 16.
        if ((int8_t)text[i] >= 32 && fill < OUTBLOCK_DATA && (i + 16 <= readable || n >= 16)) {
            uint32_t base = i + 16 <= readable ? i : n - 16;
            uint32_t span = base + 16 - i; // bytes of the mask from i on
            uint32_t k = (uint32_t)__builtin_ctz((plat_control_mask16(text + base) >> (i - base)) | 1u << span);
            if (k > OUTBLOCK_DATA - fill) k = OUTBLOCK_DATA - fill;
            if (k > n - i) k = n - i;
            memcpy(data + fill, text + i, k);
            fill += k;
            i += k;
            continue;
        }
        // One byte at a time otherwise.
        uint8_t ch = text[i];
        if (ch == '\n') {
            if (fill == OUTBLOCK_DATA) {
                if (!change_block(c, fill, from)) return i;
                data = c->out_cur->data;
                fill = from = 0;
            }
            data[fill++] = '\r';
            if (fill == OUTBLOCK_DATA) {
                if (!change_block(c, fill, from)) return i + 1;
                data = c->out_cur->data;
                fill = from = 0;
            }
            data[fill++] = '\n';
        } else if ((int8_t)ch >= 32) {
            if (fill == OUTBLOCK_DATA) {
                if (!change_block(c, fill, from)) return i;
                data = c->out_cur->data;
                fill = from = 0;
            }
            data[fill++] = ch;
        }
        i++;
    }
    c->resp_length += fill - from;
    c->out_fill = fill;
    return n;
}

// The storage rules for UTF-8 text, over a whole formatted text: a valid
// sequence passes whole or not at all, every other byte of 128 and above is
// dropped.  Returns the characters taken.
int32_t httpd_store_utf8_text(httpd_conn *c, const int8_t *text, uint32_t len) {
    uint32_t i = 0;
    while (i < len) {
        if (text[i] >= 0) {
            // A run of ASCII: the plain rules, up to the next high byte.
            uint32_t end = i;
            while (end < len && text[end] >= 0) end++;
            uint32_t took = httpd_store_text(c, (const uint8_t *)text + i, end - i, end - i);
            if (took < end - i) return (int32_t)(i + took);
            i = end;
            continue;
        }
        uint32_t k = plat_utf8_length((const uint8_t *)text + i, len - i);
        if (k == 0) {
            i++;
            continue;
        }
        if (c->out_capacity - c->resp_length < k) return (int32_t)i; // never half a sequence
        for (uint32_t j = 0; j < k; j++) store(c, (uint8_t)text[i + j]);
        i += k;
    }
    return (int32_t)len;
}
