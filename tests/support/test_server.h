// Test support: an engine running on its own thread on a free port of
// 127.0.0.1, optional real-time ticking, and a raw blocking TCP client.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/raw/raw_socket.h"

namespace ts {

// The wall clock while a test server runs (start_server freezes it):
// Fri, 01 Jan 2027 00:00:00 GMT.
const int64_t FROZEN_NOW = 1798761600;
const char *const FROZEN_DATE = "Fri, 01 Jan 2027 00:00:00 GMT";

struct server_options {
    const char *root = "/";
    uint32_t out_limit = 32768;
    uint32_t session_limit = 2048;
    bool auto_tick = true; // a thread adds one tick every 10 ms
    bool ram_drive = true; // fs_init(8192, 256, 20) before, fs_shutdown after
};

// Starts the engine (and the RAM drive) and waits until it runs; returns the
// bound port, or -1.
int start_server(const server_options &opt = server_options());
// Stops the engine (and the RAM drive); returns httpd_stop's result.
int stop_server();
int server_port();

// Real-time ticking on or off while the server runs.
void set_auto_tick(bool on);
// Adds `n` ticks at once.
void advance_ticks(uint32_t n);
// Wakes the server loop and waits until it has completed `k` more passes, so
// that its housekeeping has seen everything done before the call.
bool run_passes(int k = 2);

// With real-time ticking off and a connection's sends made to block, each
// counted in `attempts`: from now on it is not tried again before the
// 10-tick retry, then once per retry, and never between retries (five
// retries are checked).  `attempts` is reset first.
void expect_retried_every_10_ticks(std::atomic<uint32_t> &attempts);

// Writes a whole file into the RAM drive; true on success.
bool write_file(const char *name, const std::string &content);

// A blocking connection to 127.0.0.1:port, or -1.
int connect_to(int port);
bool send_all(int fd, const std::string &bytes);
// Reads until the peer closes or `timeout_ms` pass without data.
std::string recv_until_close(int fd, int timeout_ms = 3000);
// Reads exactly n bytes (fewer on close or time-out).
std::string recv_exact(int fd, size_t n, int timeout_ms = 3000);
// Reads one response: the header and, by its Content-Length, the body.
std::string recv_response(int fd, int timeout_ms = 3000);
// Counts the server's receive calls from now on: net_sys.recv becomes a
// counting one over the system's (net_sys = net_system_ops undoes it).
void count_receives();
// Sends `bytes` whole (`split` 0) or in two parts, the second only after the
// server has taken the first (a receive call, then a pass); needs
// count_receives().  False when a send fails.
bool send_split(int fd, const std::string &bytes, size_t split);
// True when the peer has closed the connection (within timeout_ms).
bool peer_closed(int fd, int timeout_ms = 3000);
// Connects, sends, reads until close or time-out, closes.
std::string exchange(const std::string &request, int timeout_ms = 3000);
// The same with `port` instead of the test server's: "GET `path`
// HTTP/1.0" and the whole answer ("<connect failed>" when none connects).
std::string get(int port, const std::string &path, int timeout_ms = 3000);

// What `command` writes on standard output, its standard error dropped
// ("" when it cannot be started).
std::string run(const std::string &command);

// "http://127.0.0.1:PORT" of the test server.
std::string base();

// Polls `cond` every millisecond up to timeout_ms; true once it holds.
template <class F> bool wait_for(F cond, int timeout_ms = 3000);

} // namespace ts

#include <chrono>
#include <thread>
template <class F> bool ts::wait_for(F cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
