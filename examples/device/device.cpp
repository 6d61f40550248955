// A device-style program: its web pages are linked into the binary at build
// time (ombrix_add_site packs examples/device/site into a RAM drive image),
// mounted write-protected and served from read-only memory; two servlets
// give the device's state as JSON and switch its LED.  Serves until
// standard input ends.  Usage: device [port] (default 8080, 0: any).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "httpd/httpd.h"
#include "ombrix_site.h"
#include "platform/clock.h"
#include "ramdrive/fs.h"

// The device: a LED and a temperature sensor.  Servlets run on the server
// thread only, so its state needs no lock.
static struct { int led; } device;

// Tenths of a degree; the sensor drifts slowly with the ticks.
static int temperature_dc(void) { return 215 + (int)(plat_ticks() / 100 % 20); }

static int32_t print_state(httpd_conn *conn) {
    httpd_set_content_type(conn, "application/json");
    httpd_printf(conn, "{\"led\": %s, \"temp_dc\": %d}\n", device.led ? "true" : "false", temperature_dc());
    return HTTPD_OK;
}

static int32_t state_servlet(httpd_conn *conn) { return print_state(conn); }

static int32_t led_servlet(httpd_conn *conn) {
    const char *on = httpd_get_param(conn, "on");
    if (!on || (strcmp(on, "0") != 0 && strcmp(on, "1") != 0)) return HTTPD_BAD_REQUEST;
    device.led = on[0] == '1';
    return print_state(conn);
}

int main(int argc, char **argv) {
    // No drive of its own: the linked-in image is the only one.
    if (fs_init(0, 0, 0) != 0 || fs_mount(ombrix_site, 1) != 0) {
        fprintf(stderr, "device: the linked-in site does not mount\n");
        return 1;
    }
    httpd_register_servlet(state_servlet, "api/state");
    httpd_register_servlet(led_servlet, "api/led");
    httpd_set_port((uint16_t)(argc > 1 ? atoi(argv[1]) : 8080));
    int32_t r = httpd_start(ombrix_site_root);
    if (r != 0) {
        fprintf(stderr, "device: %s\n", httpd_start_error_text(r));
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
