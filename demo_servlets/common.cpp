// What the demo servlets share: the replaceable table of link calls, console
// lines through the console writer (never waited for), and the reading of
// numeric parameters.
#include <cstdarg>
#include <cstdio>

#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"

const demo_link_calls demo_link_default = {
    httpd_link_begin,
    httpd_link_add_str,
    httpd_link_add_num,
    httpd_link_print,
};

std::atomic<const demo_link_calls *> demo_links{&demo_link_default};

void demo_console(const char *format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    httpd_console_put(line);
}

void demo_read_uint(const char *text, uint32_t *value) {
    unsigned v;
    if (text && sscanf(text, "%u", &v) == 1) *value = v;
}
