// The status servlet of a demo that serves a site: a small JSON document
// for the site's own scripts, typed application/json with UTF-8 text.
#include "demo_servlets/demo_servlets.h"

int32_t my_status_servlet(httpd_conn *conn) {
    if (httpd_set_content_type(conn, "application/json; charset=utf-8") != 0) return HTTPD_ERROR;
    httpd_printf(conn, "{\"server\": \"ombrix HTTPD\", \"greeting\": \"Gr\xc3\xbc\xc3\x9f"
                       "e, \xe4\xb8\x96\xe7\x95\x8c\", ");
    httpd_printf(conn, "\"servlet\": \"%s\"}\n", httpd_servlet_path(conn));
    return HTTPD_OK;
}
