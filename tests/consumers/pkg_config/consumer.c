/* Serves one servlet page and one file until standard input ends; prints
   its port. */
#include <stdio.h>
#include <string.h>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"

/* Writes a file to the drive and checks its size before the server starts, then prints the port
   and waits for input to end. */
static int32_t page(httpd_conn *conn) {
    httpd_printf(conn, "found with pkg-config, from C\n");
    return HTTPD_OK;
}

int main(void) {
    static const char text[] = "a file\n";
    fs_info info;
    if (fs_init(4096, 0, 0) != 0) return 1;
    int32_t f = fs_open("/file.txt", FS_CREATE | FS_TRUNCATE);
    /* strlen leaves out the terminating null, so 7 bytes are written and the size must be 7; a
       short write also ends the run. */
    if (f < 0 || fs_write(f, text, (int32_t)strlen(text)) != (int32_t)strlen(text)) return 1;
    fs_close(f);
    if (fs_stat("/file.txt", &info) != 0 || info.size != strlen(text)) return 1;
    if (httpd_register_servlet(page, "page") != 0) return 1;
    httpd_set_port(0);
    int32_t r = httpd_start("/");
    if (r != 0) {
        fprintf(stderr, "%s\n", httpd_start_error_text(r));
        return 1;
    }
    printf("serving on port %d\n", (int)httpd_port());
    fflush(stdout);
    while (getchar() != EOF) {
    }
    return httpd_shutdown() == 0 && fs_shutdown() == 0 ? 0 : 1;
}
