// A server run: the settings a start reads, httpd_run with its start and
// stop sequence, httpd_stop, and the reset of the engine's state.
//
//   the engine's state
//   settings
//   httpd_run, httpd_engine_reset, httpd_stop
#include <cstdio>
#include <cstring>

#include "httpd/engine.h"
#include "httpd/server.h"
#include "servlet/servlet.h"

// Runs the server once from claim to release: the set functions store settings in
// httpd_engine.run, and run_server copies them into the working fields before it opens the socket,
// enters the loop and takes everything down again. Two flags guard this. The claimed flag covers a
// whole httpd_run, so settings cannot change under a start, while running covers only the span in
// which httpd_stop has something to stop.
httpd_engine_state httpd_engine;

// A run's flags and settings are httpd_engine.run.

int32_t httpd_is_running(void) { return httpd_engine.run.running.load(); }

int httpd_set_header_timeout(uint32_t ticks) {
    if (ticks == 0 || httpd_engine.run.claimed.load()) return -1;
    httpd_engine.run.header_timeout = ticks;
    return 0;
}

int httpd_set_write_idle_timeout(uint32_t ticks) {
    if (ticks == 0 || httpd_engine.run.claimed.load()) return -1;
    httpd_engine.run.write_idle = ticks;
    return 0;
}

// Zero is accepted for the rate, unlike the time-outs above: it turns the check off.
int httpd_set_rate_floor(uint32_t bytes_per_second, uint32_t grace_ticks) {
    if (httpd_engine.run.claimed.load()) return -1;
    httpd_engine.run.rate_floor = bytes_per_second;
    httpd_engine.run.rate_grace = grace_ticks;
    return 0;
}

int httpd_set_pressure_floor(uint32_t bytes_per_second, uint32_t grace_ticks) {
    if (httpd_engine.run.claimed.load()) return -1;
    httpd_engine.run.pressure_floor = bytes_per_second;
    httpd_engine.run.pressure_grace = grace_ticks;
    return 0;
}

static int32_t run_server(const char *root, uint32_t out_lim, uint32_t session_lim);

int32_t httpd_run(const char *root, uint32_t out_lim, uint32_t session_lim) {
    // The exchange lets exactly one caller through. A second one gets 0 at once, the same value as
    // a run that ended in order.
    if (httpd_engine.run.claimed.exchange(1)) return 0;
    int32_t r = run_server(root, out_lim, session_lim);
    httpd_engine.run.claimed = 0;
    return r;
}

void httpd_engine_reset(void) {
    // Records that a stopped run left are given back with their slab.
    httpd_conns_free_idle();
    // The lists are emptied only after the idle records were freed, since list_init drops whatever
    // is still linked.
    httpd_engine.conn_count = httpd_engine.write_blocked_count = 0;
    list_init(&httpd_engine.conn_free_list);
    list_init(&httpd_engine.conn_list);
    list_init(&httpd_engine.file_queue);
    httpd_engine.read_set.count = httpd_engine.write_set.count = 0;
    httpd_engine.server_socket = -1;
    httpd_engine.root_dir[0] = 0;
    httpd_engine.lines_shown = -1;
    httpd_engine.header_timeout = HTTPD_HEADER_TICKS;
    httpd_engine.write_idle = HTTPD_WRITE_IDLE_TICKS;
    httpd_engine.rate_floor = HTTPD_RATE_FLOOR;
    httpd_engine.rate_grace = HTTPD_RATE_GRACE_TICKS;
    httpd_engine.pressure_floor = HTTPD_PRESSURE_FLOOR;
    httpd_engine.pressure_grace = HTTPD_PRESSURE_GRACE_TICKS;
    httpd_engine.accept_paused = httpd_engine.newcomers_wait = false;
    httpd_engine.servlet_again = false;
    httpd_engine.conn_idle_count = httpd_engine.conn_created_count = 0;
}

static int32_t run_server(const char *root, uint32_t out_lim, uint32_t session_lim) {
    httpd_engine_reset();
    // The reset has just put the defaults in these fields, so the stored settings must be copied
    // after it.
    httpd_engine.header_timeout = httpd_engine.run.header_timeout.load();
    httpd_engine.write_idle = httpd_engine.run.write_idle.load();
    httpd_engine.rate_floor = httpd_engine.run.rate_floor.load();
    httpd_engine.rate_grace = httpd_engine.run.rate_grace.load();
    httpd_engine.pressure_floor = httpd_engine.run.pressure_floor.load();
    httpd_engine.pressure_grace = httpd_engine.run.pressure_grace.load();
    // The size less one keeps a byte for the slash: with a 16-byte root_dir at most 14 characters
    // are copied, the slash goes to index 14 and the final zero to 15.
    snprintf(httpd_engine.root_dir, sizeof httpd_engine.root_dir - 1, "%s", root ? root : "");
    size_t len = strlen(httpd_engine.root_dir);
    if (len > 0 && httpd_engine.root_dir[len - 1] != '/') {
        httpd_engine.root_dir[len] = '/';
        httpd_engine.root_dir[len + 1] = 0;
    }
    // Cleared before running is set: httpd_stop raises quit only while running is 1, so no stop
    // request is wiped here.
    httpd_engine.run.quit = 0;
    httpd_servlet_layer_init(out_lim, session_lim);
    if (httpd_open_server_socket() != 0) return -1;
    if (!httpd_servlets.registry_lock) {
        httpd_engine.listen.open_error = HTTPD_START_FAILED;
        net_close(httpd_engine.server_socket);
        httpd_engine.server_socket = -1;
        return -1;
    }
    httpd_registry_open();
    httpd_engine.run.running = 1;
    httpd_install_registered();

    httpd_run_loop();

    net_close(httpd_engine.server_socket);
    httpd_engine.server_socket = -1;
    httpd_conns_close_all();
    net_pipe_close_idle();
    httpd_conns_free_idle();
    httpd_free_all_sessions();
    httpd_remove_all_servlets();
    httpd_free_block_pool();
    httpd_publish_counts();
    httpd_forget_bound_port();
    // Set last, because httpd_stop takes it as the sign that the teardown is complete.
    httpd_engine.run.running = 0;
    return 0;
}

int32_t httpd_stop(void) {
    if (!httpd_engine.run.running.load()) return 0;
    httpd_engine.run.quit = 1;
    net_select_wake();
    // Waits up to 22 times 100 ms, about 2.2 seconds. On -1 quit stays set, so the loop can still
    // end later.
    for (int i = 0; i < 22; i++) {
        plat_sleep_ms(100);
        if (!httpd_engine.run.running.load()) return 0;
    }
    return -1;
}
