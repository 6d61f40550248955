// The embedding calls: httpd_start runs the tick source and the server
// thread and waits until the server is bound (or has failed), httpd_shutdown
// ends both; the limits httpd_start hands to httpd_run.  Everything else
// stays with httpd_run: these calls only drive it.
#include <atomic>
#include <cstdio>

#include "httpd/engine.h"

enum : uint32_t {
    TICK_MS = 10,         // one tick of plat_ticks
    START_POLL_MS = 1,    // how often httpd_start looks at the starting server
    THREAD_END_MS = 2000, // how long a stopped thread may take to return
};

// The state is httpd_engine.embed.

int32_t httpd_set_output_limit(uint32_t bytes) {
    if (httpd_is_running()) return -1;
    httpd_engine.embed.out_limit = bytes;
    return 0;
}

int32_t httpd_set_session_limit(uint32_t bytes) {
    if (httpd_is_running()) return -1;
    httpd_engine.embed.session_limit = bytes;
    return 0;
}

static int tick_body(void *) {
    plat_set_highest_priority();
    while (!httpd_engine.embed.tick_stop.load()) {
        plat_sleep_ms(TICK_MS);
        plat_ticks_advance(1);
    }
    httpd_engine.embed.tick_done = 1;
    return 0;
}

static int server_body(void *) {
    int32_t r = httpd_run(httpd_engine.embed.root, httpd_engine.embed.out_limit.load(),
                          httpd_engine.embed.session_limit.load());
    httpd_engine.embed.run_result = r;
    httpd_engine.embed.server_done = 1;
    return 0;
}

// Waits up to `ms` for `flag` to become non-zero.
static bool wait_flag(const std::atomic<int32_t> &flag, uint32_t ms) {
    for (uint32_t waited = 0; !flag.load(); waited++) {
        if (waited >= ms) return false;
        plat_sleep_ms(1);
    }
    return true;
}

static void stop_ticks(void) {
    httpd_engine.embed.tick_stop = 1;
    wait_flag(httpd_engine.embed.tick_done, THREAD_END_MS);
}

int32_t httpd_start(const char *root_dir) {
    int32_t idle = 0;
    if (!httpd_engine.embed.busy.compare_exchange_strong(idle, 1)) return HTTPD_START_RUNNING;
    if (httpd_is_running() || httpd_engine.embed.started.load() || !httpd_engine.embed.server_done.load()) {
        httpd_engine.embed.busy = 0;
        return HTTPD_START_RUNNING;
    }
    uint16_t offered = 0;
    if (net_startup(0x0002, &offered) != 0) {
        httpd_engine.embed.busy = 0;
        return HTTPD_START_FAILED;
    }
    snprintf(httpd_engine.embed.root, sizeof httpd_engine.embed.root, "%s", root_dir ? root_dir : "/");
    httpd_engine.embed.tick_stop = 0;
    httpd_engine.embed.tick_done = 0;
    if (!plat_start_thread(tick_body, nullptr)) {
        httpd_engine.embed.tick_done = 1;
        net_cleanup();
        httpd_engine.embed.busy = 0;
        return HTTPD_START_FAILED;
    }
    httpd_engine.embed.server_done = 0;
    httpd_engine.listen.open_error = HTTPD_START_FAILED;
    if (!plat_start_thread(server_body, nullptr)) {
        httpd_engine.embed.server_done = 1;
        stop_ticks();
        net_cleanup();
        httpd_engine.embed.busy = 0;
        return HTTPD_START_FAILED;
    }
    // httpd_run either comes to run (its lasting servlets in place by then)
    // or returns at once after a failed start; the bind's single retry takes
    // half a second at most.
    while (!httpd_is_running() && !httpd_engine.embed.server_done.load()) plat_sleep_ms(START_POLL_MS);
    if (!httpd_is_running()) {
        int32_t reason = httpd_engine.listen.open_error.load();
        stop_ticks();
        net_cleanup();
        httpd_engine.embed.busy = 0;
        return reason < 0 ? reason : HTTPD_START_FAILED;
    }
    httpd_engine.embed.started = 1;
    httpd_engine.embed.busy = 0;
    return 0;
}

int32_t httpd_shutdown(void) {
    int32_t idle = 0;
    if (!httpd_engine.embed.busy.compare_exchange_strong(idle, 1)) return -1;
    if (!httpd_engine.embed.started.load()) {
        // A server that the program runs with httpd_run itself is stopped
        // all the same; its thread and ticks are the program's.
        int32_t r = httpd_stop();
        httpd_engine.embed.busy = 0;
        return r;
    }
    if (httpd_stop() != 0) {
        httpd_engine.embed.busy = 0;
        return -1;
    }
    wait_flag(httpd_engine.embed.server_done, THREAD_END_MS);
    stop_ticks();
    net_cleanup();
    httpd_engine.embed.started = 0;
    httpd_engine.embed.busy = 0;
    return 0;
}

const char *httpd_start_error_text(int32_t code) {
    switch (code) {
    case 0: return "started";
    case HTTPD_START_IN_USE: return "port in use";
    case HTTPD_START_DENIED: return "no permission for the port";
    case HTTPD_START_BAD_ADDRESS: return "bad bind address";
    case HTTPD_START_RUNNING: return "already running";
    default: return "server could not start";
    }
}
