// The counter servlet, whose count travels in its own self-link, and the
// switch servlet, which reports the index page's switch buttons on the
// console and answers without a page.
#include <cstdio>

#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"
#include "platform/text.h"

int32_t my_counter_servlet(httpd_conn *conn) {
    uint32_t count = 0;
    demo_read_uint(httpd_get_param(conn, "c"), &count);
    httpd_console_printf("c = %u\n", count);

    // The page fits the one output block every servlet starts with.
    httpd_printf(conn, "<html><head><title>My Counter Servlet</title></head><body>\n");
    httpd_printf(conn, "<a href=\"index.html\">Index</a><br>");
    httpd_printf(conn, "<br><br><center><h1>Counter = %u</h1><br><br>\n", count);

    const demo_link_calls *link = demo_test.links.load();
    if (link->begin(conn, nullptr, 0) != 0 || link->add_num(conn, "c", count + 1) != 0 ||
        link->print(conn, "increment counter") != 0)
        httpd_printf(conn, "[ failed to insert link here!]");

    httpd_printf(conn, "<br>\n</center>\n");
    httpd_printf(conn, "</body></html>\n");
    return HTTPD_OK;
}

int32_t my_switch_servlet(httpd_conn *conn) {
    const char *sw = httpd_get_param(conn, "switch");
    if (!sw) {
        httpd_console_printf("my_switch_servlet: missing parameter 'switch=' in URI\n");
        return HTTPD_OK;
    }
    uint32_t number = 0;
    demo_read_uint(sw, &number);
    const char *state = httpd_get_param(conn, "state");
    if (!state) {
        httpd_console_printf("my_switch_servlet: missing parameter 'state=' in URI\n");
        return HTTPD_OK;
    }
    httpd_console_printf("switch %u: %s\n", number, plat_strcasecmp(state, "on") == 0 ? "on" : "off");
    // No page: the answer is "204 No Content" and the browser stays put.
    return HTTPD_OK;
}
