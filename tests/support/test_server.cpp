// Test support: engine thread, ticker thread, a blocking TCP client and the
// output of a shell command (the real clients curl and python run through it).
#include "tests/support/test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "httpd/engine.h"
#include "httpd/httpd.h"
#include "platform/platform.h"
#include "ramdrive/fs.h"

namespace ts {

// Runs the engine on one thread and a tick source on another inside the test process, and talks to
// it through blocking sockets. start_server and stop_server share these thread handles and flags,
// so a started server must be stopped before the next start: assigning to a std::thread that is
// still joinable ends the process. Tests that need exact timing turn the ticker off, add ticks by
// hand and call run_passes to let the server loop catch up.
static std::thread server_thread, tick_thread;
static std::atomic<bool> ticking{false}, tick_run{false};
// Set only once fs_init has succeeded here, so that stop_server leaves alone a drive the test set
// up itself.
static bool drive_started = false;

static void ticker() {
    // tick_run ends the thread, while ticking only pauses the ticks, so set_auto_tick can switch
    // them without a new thread.
    while (tick_run.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ticking.load()) plat_ticks_advance(1);
    }
}

int64_t frozen_seconds() { return FROZEN_NOW; }

int start_server(const server_options &opt) {
    rs::startup();                          // the host's socket library, where it has one
    plat_test.utc_seconds = frozen_seconds; // the Date of file answers
    if (opt.ram_drive) {
        if (fs_init(8192, 256, 20) != 0) return -1;
        drive_started = true;
    }
    // With port 0 the system picks the port, so httpd_port is read only after the engine runs.
    httpd_set_port(0);
    std::string root = opt.root;
    uint32_t ol = opt.out_limit, sl = opt.session_limit;
    // The options are captured as copies: opt may be the temporary of the default argument, gone
    // before the thread ends.
    server_thread = std::thread([root, ol, sl] { httpd_run(root.c_str(), ol, sl); });
    if (!wait_for([] { return httpd_is_running() != 0; }, 5000)) {
        server_thread.join();
        if (drive_started) fs_shutdown();
        drive_started = false;
        return -1;
    }
    ticking = opt.auto_tick;
    tick_run = true;
    tick_thread = std::thread(ticker);
    return httpd_port();
}

int stop_server() {
    int r = httpd_stop();
    // The server thread is joined before fs_shutdown, since it may use the drive until httpd_run
    // returns.
    if (server_thread.joinable()) server_thread.join();
    tick_run = false;
    if (tick_thread.joinable()) tick_thread.join();
    if (drive_started) fs_shutdown();
    drive_started = false;
    plat_test.utc_seconds = plat_utc_seconds_system;
    return r;
}

int server_port() { return httpd_port(); }
void set_auto_tick(bool on) { ticking = on; }
void advance_ticks(uint32_t n) { plat_ticks_advance(n); }

bool run_passes(int k) {
    uint32_t start = httpd_get_counts().passes;
    return wait_for([&] {
        net_select_wake();
        // The signed difference stays right when the counter wraps: from 4294967295 to 1 is 2
        // passes.
        return (int32_t)(httpd_get_counts().passes - start) >= k;
    });
}

void expect_retried_every_10_ticks(std::atomic<uint32_t> &attempts) {
    attempts = 0;
    run_passes(5);
    EXPECT_EQ(attempts.load(), 0u) << "retried without waiting for the retry tick";
    for (uint32_t i = 1; i <= 5; i++) {
        advance_ticks(10);
        run_passes(3);
        EXPECT_EQ(attempts.load(), i) << "one attempt per 10-tick retry";
        run_passes(3);
        EXPECT_EQ(attempts.load(), i) << "out of the write set between retries";
    }
}

bool write_file(const char *name, const std::string &content) {
    int32_t h = fs_open(name, FS_CREATE | FS_TRUNCATE);
    if (h < 0) return false;
    int32_t n = content.empty() ? 0 : fs_write(h, content.data(), (int32_t)content.size());
    fs_close(h);
    return n == (int32_t)content.size();
}

int connect_to(int port) { return rs::connect_loopback(port); }

bool send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        long n = rs::send_some(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

// One read of what is available within timeout_ms: >0 bytes, 0 closed,
// -1 time-out or error.
static long read_some(int fd, char *buf, size_t len, int timeout_ms) {
    // A time-out becomes -1, which leaves 0 to mean that the peer closed.
    if (rs::wait_readable(fd, timeout_ms) <= 0) return -1;
    return rs::recv_some(fd, buf, len);
}

std::string recv_until_close(int fd, int timeout_ms) {
    std::string out;
    char buf[65536];
    for (;;) {
        long n = read_some(fd, buf, sizeof buf, timeout_ms);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string recv_exact(int fd, size_t want, int timeout_ms) {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        long n = read_some(fd, buf, std::min(sizeof buf, want - out.size()), timeout_ms);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string recv_response(int fd, int timeout_ms) {
    std::string out;
    char c;
    // The header is read byte by byte so that nothing of the body is taken with it; recv_exact
    // then gets the body whole.
    while (out.size() < 65536 && (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n"))) {
        long n = read_some(fd, &c, 1, timeout_ms);
        if (n <= 0) return out;
        out.push_back(c);
    }
    size_t len = 0;
    size_t p = out.find("\r\nContent-Length: ");
    // 18 is the length of the searched text, with its line break and the space before the number.
    if (p != std::string::npos) len = strtoul(out.c_str() + p + 18, nullptr, 10);
    // A 100 answer is an interim one without a body; the final answer stays for the next call.
    bool head_only = out.compare(0, 12, "HTTP/1.1 100") == 0 || out.compare(0, 12, "HTTP/1.0 100") == 0;
    if (!head_only && len) out += recv_exact(fd, len, timeout_ms);
    return out;
}

bool peer_closed(int fd, int timeout_ms) {
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        long n = read_some(fd, buf, sizeof buf, 10);
        if (n == 0) return true;
    }
    return false;
}

static std::atomic<uint32_t> recv_calls{0};

static int counting_recv(net_socket s, void *buf, int len) {
    recv_calls.fetch_add(1);
    return net_system_ops.recv(s, buf, len);
}

void count_receives() { net_sys.recv = counting_recv; }

bool send_split(int fd, const std::string &bytes, size_t split) {
    if (split == 0) return send_all(fd, bytes);
    // Taken before the first part is sent; read later, it might already include the receive waited
    // for below.
    uint32_t before = recv_calls.load();
    if (!send_all(fd, bytes.substr(0, split))) return false;
    wait_for([&] { return recv_calls.load() != before; });
    // counting_recv counts before it receives, so one more pass lets the server finish with the
    // first part.
    run_passes(1);
    return send_all(fd, bytes.substr(split));
}

static std::string exchange_at(int port, const std::string &request, int timeout_ms) {
    int fd = connect_to(port);
    if (fd < 0) return "<connect failed>";
    send_all(fd, request);
    std::string r = recv_until_close(fd, timeout_ms);
    rs::close_socket(fd);
    return r;
}

std::string exchange(const std::string &request, int timeout_ms) {
    return exchange_at(server_port(), request, timeout_ms);
}

std::string get(int port, const std::string &path, int timeout_ms) {
    return exchange_at(port, "GET " + path + " HTTP/1.0\r\n\r\n", timeout_ms);
}

std::string run(const std::string &command) {
    FILE *f = popen((command + " 2>/dev/null").c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string base() { return "http://127.0.0.1:" + std::to_string(server_port()); }

} // namespace ts
