// What the demo servlets share: the replaceable table of link calls and the
// reading of numeric parameters.  Their console lines go through the
// console writer (httpd_console_printf), never waited for.
#include <cstdio>

#include "demo_servlets/demo_servlets.h"

const demo_link_calls demo_link_default = {
    httpd_link_begin,
    httpd_link_add_str,
    httpd_link_add_num,
    httpd_link_print,
};

demo_test_seam demo_test;

// A value of up to nine digits and nothing else, the usual form, is read
// here; any other text goes to the scan "%u", so that every odd form (a
// sign, leading blanks, trailing text, a number that overflows) reads as it
// always has.
void demo_read_uint(const char *text, uint32_t *value) {
    if (!text) return;
    unsigned v = 0;
    int digits = 0;
    for (const char *p = text; *p >= '0' && *p <= '9' && digits < 9; p++, digits++) v = v * 10 + (unsigned)(*p - '0');
    if (digits > 0 && text[digits] == 0) {
        *value = v;
        return;
    }
    if (sscanf(text, "%u", &v) == 1) *value = v;
}
