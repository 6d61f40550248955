// The smallest embedding: one servlet and one file of the RAM drive, served
// until standard input ends.  Usage: minimal [port] (default 8080, 0: any).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"

static int32_t hello(httpd_conn *conn) {
    httpd_printf(conn, "<p>Hello from a servlet.</p>\n");
    return HTTPD_OK;
}

int main(int argc, char **argv) {
    static const char page[] = "<p>Hello from a file: <a href=\"/hello\">servlet</a></p>\n";
    if (fs_init(8192, 0, 0) != 0) return 1;
    int32_t file = fs_open("/index.html", FS_CREATE | FS_TRUNCATE);
    fs_write(file, page, (int32_t)strlen(page));
    fs_close(file);

    httpd_register_servlet(hello, "hello");
    httpd_set_port((uint16_t)(argc > 1 ? atoi(argv[1]) : 8080));
    int32_t r = httpd_start("/");
    if (r != 0) {
        fprintf(stderr, "minimal: %s\n", httpd_start_error_text(r));
        return 1;
    }
    printf("serving on port %d\n", (int)httpd_port());
    fflush(stdout);
    while (getchar() != EOF) {
    }
    httpd_shutdown();
    fs_shutdown();
    return 0;
}
