// A JSON endpoint: GET /api/status answers an application/json object with
// the server's uptime, the requests it has answered and an echoed "name"
// parameter, escaped for JSON; any other path under the root gets the 404
// page.  Serves until standard input ends.
// Usage: json_endpoint [port] (default 8080, 0: any).
#include <cstdio>
#include <cstdlib>

#include "httpd/httpd.h"
#include "platform/clock.h"
#include "ramdrive/fs.h"

static uint32_t answered; // servlets run on the server thread only

// Prints `text` as a JSON string: quotes, backslashes and control
// characters escaped.  Plain runs go out whole, as httpd_printf passes a
// UTF-8 sequence under a charset=utf-8 type only when it is not split.
static void print_json_string(httpd_conn *conn, const char *text) {
    httpd_printf(conn, "\"");
    const char *run = text;
    for (const char *p = text;; p++) {
        unsigned char ch = (unsigned char)*p;
        if (ch != 0 && ch != '"' && ch != '\\' && ch >= 0x20) continue;
        if (p > run) httpd_printf(conn, "%.*s", (int)(p - run), run);
        if (ch == 0) break;
        if (ch == '"' || ch == '\\')
            httpd_printf(conn, "\\%c", ch);
        else
            httpd_printf(conn, "\\u%04x", ch);
        run = p + 1;
    }
    httpd_printf(conn, "\"");
}

static int32_t status_servlet(httpd_conn *conn) {
    if (httpd_set_content_type(conn, "application/json; charset=utf-8") != 0) return HTTPD_ERROR;
    const char *name = httpd_get_param(conn, "name");
    answered++;
    httpd_printf(conn, "{\"uptime_ms\": %u, \"answered\": %u, \"name\": ", plat_ticks() * 10u, answered);
    if (name)
        print_json_string(conn, name);
    else
        httpd_printf(conn, "null");
    httpd_printf(conn, "}\n");
    return HTTPD_OK;
}

int main(int argc, char **argv) {
    if (fs_init(4096, 0, 0) != 0) return 1;
    httpd_register_servlet(status_servlet, "api/status");
    httpd_set_port((uint16_t)(argc > 1 ? atoi(argv[1]) : 8080));
    int32_t r = httpd_start("/");
    if (r != 0) {
        fprintf(stderr, "json_endpoint: %s\n", httpd_start_error_text(r));
        fs_shutdown();
        return 1;
    }
    printf("serving on port %d\n", (int)httpd_port());
    fflush(stdout);
    while (getchar() != EOF) {
    }
    if (httpd_shutdown() != 0) return 1; // its thread may still read files
    fs_shutdown();
    return 0;
}
