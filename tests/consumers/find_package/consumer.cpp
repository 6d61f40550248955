// Serves one servlet page and its linked-in site until standard input ends;
// prints its port.
#include <cstdio>

#include "httpd/httpd.h"
#include "httpd/version.h"
#include "ombrix_site.h"
#include "ramdrive/fs.h"

// Mounts the site, registers the servlet, starts on port 0 and prints the port it reads back, then
// blocks on input so that the caller decides when to stop.
static int32_t page(httpd_conn *conn) {
    httpd_printf(conn, "found with find_package, version %s\n", OMBRIX_HTTPD_VERSION);
    return HTTPD_OK;
}

int main() {
    if (fs_init(0, 0, 0) != 0 || fs_mount(ombrix_site, 1) != 0) return 1;
    if (httpd_register_servlet(page, "page") != 0) return 1;
    httpd_set_port(0);
    int32_t r = httpd_start(ombrix_site_root);
    if (r != 0) {
        fprintf(stderr, "%s\n", httpd_start_error_text(r));
        return 1;
    }
    printf("serving on port %d\n", (int)httpd_port());
    // Output to a pipe is buffered, so without this the port would stay unseen while the loop
    // blocks.
    fflush(stdout);
    while (getchar() != EOF) {
    }
    return httpd_shutdown() == 0 && fs_shutdown() == 0 ? 0 : 1;
}
