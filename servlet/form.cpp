// Form bodies (application/x-www-form-urlencoded) decoded into the item
// layout of the query, one byte at a time across pieces of any size; an
// escape cut between two pieces is finished in the next.  Nothing but the
// caller's buffer is written.
#include "servlet/form.h"

static int hex_value(uint8_t ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The list stays valid between calls: the NUL that ends the list, behind
// the NUL of an item being decoded.  put() keeps the room for both.
static void close_list(httpd_form *f) {
    f->out[f->fill] = 0;
    if (f->fill > f->item) f->out[f->fill + 1] = 0;
}

void httpd_form_init(httpd_form *f, char *out, uint32_t space) {
    f->out = out;
    f->space = space;
    f->fill = 0;
    f->item = 0;
    f->pct = 0;
    f->hi = 0;
    f->result = HTTPD_FORM_OK;
    out[0] = out[1] = 0;
}

char *httpd_form_items_end(char *items) {
    char *p = items;
    while (*p)
        while (*p++) {
        }
    return p;
}

static int32_t refuse(httpd_form *f, int32_t result) {
    f->result = result;
    f->fill = f->item; // the item cut short is dropped whole
    return result;
}

// Stores one decoded character of the current item: room for it, the
// item's NUL and the list's NUL.
static int32_t put(httpd_form *f, char ch) {
    if (f->fill + 3 > f->space) return refuse(f, HTTPD_FORM_FULL);
    f->out[f->fill++] = ch;
    return HTTPD_FORM_OK;
}

// The current item ends; an empty one leaves no trace.
static void end_item(httpd_form *f) {
    if (f->fill == f->item) return;
    f->out[f->fill++] = 0; // put() kept the room
    f->item = f->fill;
}

// An escape that did not complete: its characters as they came.
static int32_t flush_escape(httpd_form *f) {
    int32_t r = HTTPD_FORM_OK;
    if (f->pct >= 1) r = put(f, '%');
    if (r == HTTPD_FORM_OK && f->pct == 2) r = put(f, (char)f->hi);
    f->pct = 0;
    return r;
}

static int32_t take_byte(httpd_form *f, uint8_t ch) {
    if (f->pct == 1 || f->pct == 2) {
        int v = hex_value(ch);
        if (v >= 0 && f->pct == 1) {
            f->hi = ch;
            f->pct = 2;
            return HTTPD_FORM_OK;
        }
        if (v >= 0) {
            uint8_t byte = (uint8_t)(hex_value(f->hi) << 4 | v);
            f->pct = 0;
            if (byte == 0) return refuse(f, HTTPD_FORM_BAD);
            return put(f, (char)byte); // stored as it is: %26 stays '&', %2B '+'
        }
        int32_t r = flush_escape(f);
        if (r != HTTPD_FORM_OK) return r;
    }
    switch (ch) {
    case '%': f->pct = 1; return HTTPD_FORM_OK;
    case '&': end_item(f); return HTTPD_FORM_OK;
    case '+': return put(f, ' ');
    case 0: return refuse(f, HTTPD_FORM_BAD); // a raw NUL cuts an item as %00 would
    default: return put(f, (char)ch);
    }
}

int32_t httpd_form_take(httpd_form *f, const uint8_t *buf, uint32_t len) {
    if (f->result != HTTPD_FORM_OK) return f->result;
    int32_t r = HTTPD_FORM_OK;
    for (uint32_t i = 0; i < len && r == HTTPD_FORM_OK; i++) r = take_byte(f, buf[i]);
    close_list(f);
    return r;
}

int32_t httpd_form_end(httpd_form *f) {
    if (f->result != HTTPD_FORM_OK) return f->result;
    int32_t r = flush_escape(f);
    if (r == HTTPD_FORM_OK) end_item(f);
    close_list(f);
    return r;
}
