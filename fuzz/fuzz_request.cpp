// Fuzz target fuzz_request: arbitrary request bytes, cut into pieces at
// points the input chooses, sent over a real loopback connection to the
// engine running in-process with the demo's servlets and a few files.  After
// every input the engine must have closed or kept the connection sanely, come
// back to no active connection with every output block in the pool, and
// still answer "GET / HTTP/1.1" with the index page.
//
// The engine's ticks are driven here (no tick thread): they advance only
// while the harness waits for a quiet connection, so that a write-blocked
// sender is retried.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/install.h"
#include "fuzz/fuzz_common.h"
#include "httpd/engine.h"
#include "ramdrive/fs.h"

using fz::fault;

namespace {

int port = -1;
std::string index_page;
std::string last_input_note; // for the fault messages

using clock_type = std::chrono::steady_clock;

// Waits until the loop has completed `k` more passes, waking it so that it
// does not sit in its 1.1 s select; false after two seconds.
bool run_passes(int k) {
    uint32_t start = httpd_get_counts().passes;
    auto end = clock_type::now() + std::chrono::seconds(2);
    while ((int32_t)(httpd_get_counts().passes - start) < k) {
        if (clock_type::now() > end) return false;
        net_select_wake();
        std::this_thread::yield();
    }
    return true;
}

int connect_server() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fault("socket: %s", strerror(errno));
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        // A signal (libFuzzer's timer) may interrupt the call; the
        // connection then completes on its own.
        if (errno != EINTR) fault("connect: %s", strerror(errno));
        pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        while (poll(&p, 1, 2000) < 0 && errno == EINTR) {
        }
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) fault("connect: %s", strerror(err));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Closes with a reset, so that no TIME-WAIT state piles up over millions of
// connections.
void close_reset(int fd) {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void send_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return; // the server may have closed already
        p += k;
        n -= (size_t)k;
    }
}

// Reads what is there without waiting; false once the peer has closed.
bool drain(int fd, std::string *out, bool *got) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out->append(buf, (size_t)n);
            *got = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        return false; // reset
    }
}

// Reads until the server closes or has been quiet for a few passes.
std::string read_quiet(int fd) {
    std::string out;
    auto end = clock_type::now() + std::chrono::seconds(5);
    for (int quiet = 0; quiet < 3;) {
        if (clock_type::now() > end) fault("the engine kept sending for 5 s (%zu bytes)%s", out.size(), last_input_note.c_str());
        if (!run_passes(2)) fault("the server loop stopped making passes%s", last_input_note.c_str());
        bool got = false;
        if (!drain(fd, &out, &got)) return out;
        if (got) {
            quiet = 0;
        } else {
            quiet++;
            sys_ticks.fetch_add(HTTPD_RETRY_TICKS); // lets a write-blocked sender retry
        }
    }
    return out;
}

void wait_idle(const char *after) {
    auto end = clock_type::now() + std::chrono::seconds(2);
    for (;;) {
        if (!run_passes(2)) fault("the server loop stopped making passes");
        httpd_counts k = httpd_get_counts();
        if (k.conns_active == 0 && k.blocks_waiting == 0) {
            if (k.blocks_in_pool != k.blocks_created)
                fault("idle after %s, but %u of %u output blocks in the pool%s", after, k.blocks_in_pool, k.blocks_created,
                      last_input_note.c_str());
            return;
        }
        if (clock_type::now() > end)
            fault("after %s: %u connections still active, %u waiting for blocks, 2 s after the client closed%s", after,
                  k.conns_active, k.blocks_waiting, last_input_note.c_str());
    }
}

// One whole response, framed by its Content-Length; empty on a time-out.
std::string read_response(int fd) {
    std::string out;
    auto end = clock_type::now() + std::chrono::seconds(3);
    size_t want = std::string::npos;
    while (out.size() < want) {
        if (clock_type::now() > end) break;
        pollfd p = {fd, POLLIN, 0};
        net_select_wake();
        if (poll(&p, 1, 5) <= 0) continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
        size_t h = out.find("\r\n\r\n");
        if (want == std::string::npos && h != std::string::npos) {
            size_t cl = out.find("\r\nContent-Length: ");
            size_t len = cl != std::string::npos && cl < h ? strtoul(out.c_str() + cl + 18, nullptr, 10) : 0;
            want = h + 4 + len;
        }
    }
    return out;
}

void check_index(const char *after) {
    int fd = connect_server();
    static const char req[] = "GET / HTTP/1.1\r\n\r\n";
    send_all(fd, (const uint8_t *)req, sizeof req - 1);
    std::string r = read_response(fd);
    close_reset(fd);
    size_t h = r.find("\r\n\r\n");
    if (r.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0 || h == std::string::npos || r.substr(h + 4) != index_page)
        fault("after %s, GET / gave %zu bytes: '%.200s'%s", after, r.size(), r.c_str(), last_input_note.c_str());
}

bool write_file(const char *name, const std::string &content) {
    int32_t h = fs_open(name, FS_CREATE | FS_TRUNCATE);
    if (h < 0) return false;
    int32_t n = content.empty() ? 0 : fs_write(h, content.data(), (int32_t)content.size());
    fs_close(h);
    return n == (int32_t)content.size();
}

std::string read_file(const char *name) {
    std::string out;
    int32_t h = fs_open(name, FS_READ_ONLY);
    if (h < 0) return out;
    char buf[1024];
    for (int32_t n; (n = fs_read(h, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    fs_close(h);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    if (fs_init(16384, 256, 20) != 0) fault("fs_init");
    httpd_set_port(0);
    std::thread([] { httpd_run("/", 32768, 2048); }).detach();
    auto end = clock_type::now() + std::chrono::seconds(5);
    while (!httpd_is_running() || httpd_port() <= 0) {
        if (clock_type::now() > end) fault("the engine did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port = httpd_port();
    if (install_servlets() != 0) fault("install_servlets");
    std::string big(3000, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    if (!write_file("empty.txt", "") || !write_file("big.bin", big) || fs_mkdir("dir") != 0 ||
        !write_file("dir/index.htm", "<p>dir</p>\r\n") || !write_file("a b.gif", "GIF89a"))
        fault("cannot write the test files");
    index_page = read_file("index.html");
    if (index_page.size() < 100) fault("index.html missing");
    check_index("start-up");
    wait_idle("start-up");
    return 0;
}

// Input: byte 0 holds the number of cuts (bits 0-1) and the closing mode
// (bit 2: close right after the last piece, without reading; bits 3 and 4
// both set: close with FIN instead of a reset);
// one byte per cut gives its place as a fraction of the rest, which is the
// request text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    size_t cuts = mode & 3;
    if (size < 1 + cuts) return 0;
    const uint8_t *text = data + 1 + cuts;
    size_t len = size - 1 - cuts;
    std::vector<size_t> at;
    for (size_t i = 0; i < cuts; i++) at.push_back(data[1 + i] * len / 256);
    std::sort(at.begin(), at.end());
    at.push_back(len);
    last_input_note = "";

    int fd = connect_server();
    size_t from = 0;
    for (size_t i = 0; i < at.size(); i++) {
        if (at[i] > from) send_all(fd, text + from, at[i] - from);
        from = at[i];
        if (i + 1 < at.size() && !run_passes(2)) fault("the server loop stopped making passes");
    }
    if (!(mode & 4)) {
        std::string r = read_quiet(fd);
        if (!r.empty() && r.compare(0, 7, "HTTP/1.") != 0) fault("response begins '%.40s'", r.c_str());
    }
    if ((mode & 0x18) == 0x18)
        close(fd);
    else
        close_reset(fd);
    wait_idle("the input");
    check_index("the input");
    wait_idle("GET /");
    return 0;
}
