// Serves one servlet page until standard input ends; prints its port.  Built
// at the parent's C++17: the subproject must not have raised it.
#include <cstdio>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"

#if __cplusplus != 201703L
#error "the subproject changed the parent's C++ standard"
#endif

extern "C" const char *parent_platform_name(void);

static int32_t page(httpd_conn *conn) {
    httpd_printf(conn, "built with add_subdirectory beside %s\n", parent_platform_name());
    return HTTPD_OK;
}

int main() {
    if (fs_init(4096, 0, 0) != 0 || httpd_register_servlet(page, "page") != 0) return 1;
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
