// The decoder of application/x-www-form-urlencoded bodies: body bytes, in
// pieces of any size, to decoded items in the layout of the query (each
// item NUL-ended, a second NUL after the last), so that the parameter
// lookups read form fields as they read query fields.  Pure: no I/O, no
// allocation; its state is the record below and the caller's buffer.
#pragma once

#include <cstdint>

// Results of the form calls.
enum : int32_t {
    HTTPD_FORM_OK = 0,
    HTTPD_FORM_FULL = -1, // the decoded items do not fit the buffer (a 413)
    HTTPD_FORM_BAD = -2,  // %00 or a NUL: it would cut an item in two (a 400)
};

// The decoder's state; set up by httpd_form_init.
struct httpd_form {
    char *out;      // the caller's buffer
    uint32_t space; // its bytes
    uint32_t fill;  // bytes of out[] written: whole items and the one being decoded
    uint32_t item;  // where the item being decoded began
    uint8_t pct;    // characters of a %-escape seen so far: 0, 1 ('%') or 2 ('%' and a digit)
    uint8_t hi;     // the first digit of the escape
    int32_t result; // HTTPD_FORM_OK, or the refusal that stopped the decoder
};

// Starts decoding into out[0..space).  The buffer must hold at least two
// bytes; it holds an empty item list at once (out[0] == out[1] == 0), and a
// valid item list after every call: the items completed and, until
// httpd_form_end, what is decoded of the current one.  Items of T bytes,
// their NULs included, need T + 1 bytes of space.  To add form items after
// items already in a buffer (the query's, say), pass httpd_form_items_end
// of that buffer as `out` and the bytes left from there as `space`.
void httpd_form_init(httpd_form *f, char *out, uint32_t space);

// The address of the second NUL of an item list: where more items begin.
char *httpd_form_items_end(char *items);

// Decodes the body bytes buf[0..len) onto the items: '&' ends an item, '+'
// is a space, %XX the byte XX (two hex digits of either case).  A '%'
// without two hex digits stays as it is, as do the characters after it;
// empty items ("a=1&&b=2") are dropped, since an empty item would end the
// list.  Returns HTTPD_FORM_OK, HTTPD_FORM_FULL when the items would need
// more than the buffer (the items completed before stay in it, the one cut
// is dropped), or HTTPD_FORM_BAD at a %00 or a NUL byte; after a refusal
// every call returns it again and changes nothing.
int32_t httpd_form_take(httpd_form *f, const uint8_t *buf, uint32_t len);

// The body has ended: an unfinished escape is kept as its characters and
// the last item is closed.  Returns what httpd_form_take would, for that
// last item.
int32_t httpd_form_end(httpd_form *f);
