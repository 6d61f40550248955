/* The server from plain C11: a greeting servlet that reads a parameter and
   builds a link, a visit counter kept in a session, the library's messages
   on standard error and an access log on standard output.  Serves until
   standard input ends.  Usage: c_server [port] (default 8080, 0: any). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "httpd/httpd.h"
#include "httpd/version.h"
#include "ramdrive/fs.h"

/* Copies `text` into `out` (of `size` bytes) with the characters that mean
   something in HTML escaped; cuts what does not fit. */
static void html_escape(const char *text, char *out, size_t size) {
    size_t n = 0;
    for (; *text; text++) {
        const char *e = *text == '<'   ? "&lt;"
                        : *text == '>' ? "&gt;"
                        : *text == '&' ? "&amp;"
                        : *text == '"' ? "&quot;"
                                       : NULL;
        size_t len = e ? strlen(e) : 1;
        if (n + len + 1 > size) break;
        memcpy(out + n, e ? e : text, len);
        n += len;
    }
    out[n] = 0;
}

static int32_t greet(httpd_conn *conn) {
    const char *name = httpd_get_param(conn, "name");
    char safe[128];
    html_escape(name ? name : "stranger", safe, sizeof safe);
    httpd_printf(conn, "<p>Hello, %s.</p>\n", safe);
    httpd_link_begin(conn, NULL, 0);
    httpd_link_add_str(conn, "name", "C programmer");
    httpd_link_print(conn, "Greet a C programmer");
    httpd_printf(conn, "\n");
    return HTTPD_OK;
}

struct visits {
    uint32_t count;
};

static int32_t counter(httpd_conn *conn) {
    struct visits *v = (struct visits *)httpd_session_data(conn);
    if (!v) v = (struct visits *)httpd_session_create(conn, sizeof *v, 60);
    if (!v) return HTTPD_BUSY;
    v->count++;
    httpd_printf(conn, "<p>Visit %u of this session.</p>\n", (unsigned)v->count);
    httpd_link_begin(conn, NULL, HTTPD_LINK_SID);
    httpd_link_print(conn, "Again");
    httpd_printf(conn, "\n");
    return HTTPD_OK;
}

static void log_message(void *user, int32_t level, const char *text) {
    (void)user;
    fprintf(stderr, "c_server: %s: %s\n", level == HTTPD_LOG_ERROR ? "error" : "note", text);
}

static void log_access(void *user, const httpd_access_record *r) {
    (void)user;
    printf("access %s %s %s %d %u\n", r->peer, r->method, r->path, (int)r->status, (unsigned)r->bytes);
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (fs_init(8192, 0, 0) != 0) return 1;
    httpd_set_log(log_message, NULL);
    httpd_set_access_log(log_access, NULL);
    httpd_register_servlet(greet, "greet");
    httpd_register_servlet(counter, "counter");
    httpd_set_port((uint16_t)(argc > 1 ? atoi(argv[1]) : 8080));
    int32_t r = httpd_start("/");
    if (r != 0) {
        fprintf(stderr, "c_server: %s\n", httpd_start_error_text(r));
        fs_shutdown();
        return 1;
    }
    printf("ombrix HTTPD %s serving on port %d\n", OMBRIX_HTTPD_VERSION, (int)httpd_port());
    fflush(stdout);
    while (getchar() != EOF) {
    }
    if (httpd_shutdown() != 0) return 1; /* its thread may still read files */
    fs_shutdown();
    return 0;
}
