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

std::atomic<const demo_link_calls *> demo_links{&demo_link_default};

void demo_read_uint(const char *text, uint32_t *value) {
    unsigned v;
    if (text && sscanf(text, "%u", &v) == 1) *value = v;
}
