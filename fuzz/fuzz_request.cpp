// Fuzz target fuzz_request: arbitrary request bytes, cut into pieces at
// points the input chooses, sent over a real loopback connection to the
// engine running in-process with the demo's servlets and a few files.  After
// every input the engine must have closed or kept the connection sanely, come
// back to no active connection with every output block in the pool, and
// still answer "GET / HTTP/1.1" with the index page.
//
// Every input also drives an oracle: the same bytes choose a sequence of
// well-formed requests (files, HEAD, 204, 404, servlet pages, folded and
// overlong header lines, 100-continue, a file's gzip form and a folder's
// redirect) and the points at which the pipeline
// is cut; sent on one connection, every request must get exactly the answer
// it gets alone, in order, and the connection must stay open.  Beside it a
// second client asks for large answers (a file through the staging buffer,
// one of a write-protected image through a pipe, a servlet page) and goes
// away at a byte the input chooses, of its requests or of their answers: it
// closes, half-closes, resets or stops reading.  The process lives on (a
// SIGPIPE would end it), the pipeline's answers are unchanged, and the
// server comes back to no connection.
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
#include <map>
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

// Reads from every open connection until each has been closed by the
// server or all have been quiet for a few passes; closed ones get fd -1.
void read_quiet(int *fds, int n, std::string *out) {
    auto end = clock_type::now() + std::chrono::seconds(5);
    for (int quiet = 0; quiet < 3;) {
        if (clock_type::now() > end) fault("the engine kept sending for 5 s (%zu bytes)", out[0].size());
        if (!run_passes(2)) fault("the server loop stopped making passes");
        bool got = false, open = false;
        for (int i = 0; i < n; i++) {
            if (fds[i] < 0) continue;
            if (!drain(fds[i], &out[i], &got)) {
                close(fds[i]);
                fds[i] = -1;
            } else {
                open = true;
            }
        }
        if (!open) return;
        if (got) {
            quiet = 0;
        } else {
            quiet++;
            plat_ticks_advance(HTTPD_RETRY_TICKS); // lets a write-blocked sender retry
        }
    }
}

bool same_counts(const httpd_counts &a, const httpd_counts &b) {
    return a.conns_active == b.conns_active && a.conns_idle == b.conns_idle && a.conns_created == b.conns_created &&
           a.blocks_created == b.blocks_created && a.blocks_in_pool == b.blocks_in_pool &&
           a.blocks_waiting == b.blocks_waiting && a.sessions == b.sessions && a.session_used == b.session_used &&
           a.servlets == b.servlets;
}

// Waits until no connection is active and every output block is back in the
// pool.  The counts are single words published one after another by the
// server thread, so a snapshot taken while it publishes may mix two passes:
// a shortfall of blocks counts only once the same counts have been seen over
// several passes.
void wait_idle(const char *after) {
    auto end = clock_type::now() + std::chrono::seconds(2);
    httpd_counts prev{};
    int stable = 0;
    for (;;) {
        if (!run_passes(2)) fault("the server loop stopped making passes");
        httpd_counts k = httpd_get_counts();
        stable = same_counts(k, prev) ? stable + 1 : 0;
        prev = k;
        if (k.conns_active == 0 && k.blocks_waiting == 0) {
            if (k.blocks_in_pool == k.blocks_created) return;
            if (stable >= 10)
                fault("idle after %s, but %u of %u output blocks in the pool", after, k.blocks_in_pool,
                      k.blocks_created);
        }
        if (clock_type::now() > end)
            fault(
                "after %s: %u connections still active, %u waiting for blocks, %u of %u blocks in the pool, 2 s after "
                "the client closed",
                after, k.conns_active, k.blocks_waiting, k.blocks_in_pool, k.blocks_created);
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
        fault("after %s, GET / gave %zu bytes: '%.200s'%s", after, r.size(), r.c_str(), "");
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

// ---------------------------------------------------------- the oracle ----

// Ends every pipeline: its answer closes the connection, which frames the
// answers before it.
const char kMarker[] = "GET /__end HTTP/1.1\r\nConnection: close\r\n\r\n";

// Reads until the peer closes (or 5 s pass): the answers of a pipeline.
std::string read_until_close(int fd) {
    std::string out;
    auto end = clock_type::now() + std::chrono::seconds(5);
    while (clock_type::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        net_select_wake();
        if (poll(&p, 1, 5) <= 0) {
            plat_ticks_advance(HTTPD_RETRY_TICKS); // lets a write-blocked sender retry
            continue;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// The answers to `requests` followed by the marker, sent at once on a fresh
// connection.
std::string answers_of(const std::string &requests) {
    int fd = connect_server();
    std::string all = requests + kMarker;
    send_all(fd, (const uint8_t *)all.data(), all.size());
    std::string r = read_until_close(fd);
    close_reset(fd);
    return r;
}

// What a request gets when it is alone on its connection (cached).
std::map<std::string, std::string> alone_cache;
std::string marker_answer;

const std::string &alone(const std::string &request) {
    auto it = alone_cache.find(request);
    if (it != alone_cache.end()) return it->second;
    std::string r = answers_of(request);
    if (r.size() < marker_answer.size() || r.compare(r.size() - marker_answer.size(), std::string::npos, marker_answer))
        fault("a request alone did not end with the marker's answer: '%.200s'", request.c_str());
    return alone_cache[request] = r.substr(0, r.size() - marker_answer.size());
}

// A well-formed request chosen by two input bytes.  None of them closes the
// connection, and each answer depends on nothing but its request.
std::string make_request(uint8_t kind, uint8_t arg) {
    std::string n = std::to_string(arg % 50);
    switch (kind % 17) {
    case 0: return "GET / HTTP/1.1\r\n\r\n";
    case 1: return "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: fuzz\r\n\r\n";
    case 2: return "HEAD /index.html HTTP/1.1\r\n\r\n";
    case 3: return "GET /big.bin HTTP/1.1\r\n\r\n";
    case 4: return "GET /empty.txt HTTP/1.1\r\n\r\n";
    case 5: return "GET /missing-" + n + ".html HTTP/1.1\r\n\r\n";
    case 6: return "GET /counter?c=" + n + " HTTP/1.1\r\n\r\n";
    case 7: return "GET /chargen1?ln=" + std::to_string(arg % 40 + 1) + " HTTP/1.1\r\n\r\n";
    case 8: return "HEAD /counter?c=" + n + " HTTP/1.1\r\n\r\n";
    case 9: return "GET /dir/ HTTP/1.1\r\nX-Folded: a\r\n b\r\n\tc\r\n\r\n";
    case 10: return "GET /a%20b.gif HTTP/1.1\r\nX-Long: " + std::string(400 + arg * 2, 'l') + "\r\n\r\n";
    case 11: return "GET /index.html HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n";
    case 12: return "GET /big.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    case 13: return "GET /dir?q=" + n + "%20x HTTP/1.1\r\n\r\n"; // a folder without its slash
    case 14: return "GET /dir/ HTTP/1.1\r\nAccept-Encoding: br;q=1, gzip;q=0." + n + "\r\n\r\n";
    case 15: return "HEAD /dir HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n";
    default: return "HEAD /missing.html HTTP/1.1\r\nConnection:\r\n keep-alive\r\n\r\n";
    }
}

// A request of the client that goes away: mostly one with a large answer.
std::string leaver_request(uint8_t kind, uint8_t arg) {
    switch (kind % 4) {
    case 0: return "GET /large.bin HTTP/1.1\r\n\r\n";     // through the staging buffer
    case 1: return "GET /img/large.bin HTTP/1.1\r\n\r\n"; // through a pipe
    case 2: return "GET /chargen1?ln=" + std::to_string(arg % 250 + 1) + " HTTP/1.1\r\n\r\n";
    default: return make_request((uint8_t)(kind >> 2), arg);
    }
}

// The client that goes away: how, and after how many bytes of its requests
// or (past their end) of the answers.
enum { LEAVE_CLOSE, LEAVE_SHUTDOWN, LEAVE_RESET, LEAVE_STOP_READING };
struct leaver {
    int fd = -1;
    int how = LEAVE_CLOSE;
    std::string requests;
    size_t at = 0;     // bytes of requests + answers before it goes
    size_t answer = 0; // the answers' length
};

// Reads `n` bytes of the answers (fewer when the server closes or nothing
// comes for 2 s), advancing the ticks while it is quiet.
void read_some(int fd, size_t n) {
    auto end = clock_type::now() + std::chrono::seconds(2);
    for (size_t got = 0; got < n && clock_type::now() < end;) {
        pollfd p = {fd, POLLIN, 0};
        net_select_wake();
        if (poll(&p, 1, 5) <= 0) {
            plat_ticks_advance(HTTPD_RETRY_TICKS);
            continue;
        }
        char buf[65536];
        ssize_t k = recv(fd, buf, std::min(sizeof buf, n - got), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        got += (size_t)k;
    }
}

// Sends what comes before the leaver's point, reads what it reads, and goes
// (a client that stops reading stays open until leaver_end).
void leaver_go(leaver &l) {
    size_t sent = std::min(l.at, l.requests.size());
    send_all(l.fd, (const uint8_t *)l.requests.data(), sent);
    if (sent == l.requests.size()) read_some(l.fd, l.at - sent);
    switch (l.how) {
    case LEAVE_CLOSE:
        close(l.fd);
        l.fd = -1;
        break;
    case LEAVE_SHUTDOWN: shutdown(l.fd, SHUT_WR); break;
    case LEAVE_RESET:
        close_reset(l.fd);
        l.fd = -1;
        break;
    default: break; // stops reading
    }
}

// Closes what is left of the leaver and waits until the server has closed
// every connection, letting a write-blocked sender find that its peer left.
void leaver_end(leaver &l) {
    if (l.fd >= 0) close_reset(l.fd);
    l.fd = -1;
    auto end = clock_type::now() + std::chrono::seconds(3);
    while (httpd_get_counts().conns_active != 0 && clock_type::now() < end) {
        if (!run_passes(2)) fault("the server loop stopped making passes");
        plat_ticks_advance(HTTPD_RETRY_TICKS);
    }
}

// The input read once more from its start: a byte for the count of requests
// (its top bit: no pause between the pieces), two bytes per request, then up
// to eight cut points of the pipeline.  The leaver reads the last
// LEAVER_BYTES: a byte for how it goes, the count of its requests and
// whether its point lies in them or in the answers, two bytes per request,
// four for its point and one for the piece of the pipeline after which it
// goes.
enum { LEAVER_BYTES = 14 };
void check_pipeline(const uint8_t *data, size_t size) {
    fz::reader in = {data, size};
    uint8_t head = in.u8();
    size_t count = 1 + head % 40;
    std::string pipeline, want;
    for (size_t i = 0; i < count; i++) {
        std::string r = make_request(in.u8(), in.u8());
        pipeline += r;
        want += alone(r);
    }
    std::vector<size_t> cuts;
    for (int i = 0, k = in.u8() % 9; i < k; i++) cuts.push_back(in.u16() % (pipeline.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(pipeline.size());
    // The leaver's bytes are the input's last ones, so that short inputs
    // vary it too.
    size_t tail = std::min(size, (size_t)LEAVER_BYTES);
    fz::reader lin = {data + size - tail, tail};
    leaver l;
    uint8_t how = lin.u8();
    l.how = how % 4;
    for (int i = 0, k = 1 + (how >> 2) % 4; i < k; i++) {
        std::string r = leaver_request(lin.u8(), lin.u8());
        l.requests += r;
        l.answer += alone(r).size();
    }
    uint32_t point = lin.u32();
    if (how & 0x10)
        l.at = point % (l.requests.size() + 1); // inside its requests
    else
        l.at = l.requests.size() + point % (l.answer + 1); // inside the answers
    size_t leave_after = lin.u8() % cuts.size();
    l.fd = connect_server();
    int fd = connect_server();
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
        size_t at = cuts[i];
        if (at > from) send_all(fd, (const uint8_t *)pipeline.data() + from, at - from);
        from = std::max(from, at);
        if (!(head & 0x80) && !run_passes(1)) fault("the server loop stopped making passes");
        if (i == leave_after) leaver_go(l);
    }
    send_all(fd, (const uint8_t *)kMarker, sizeof kMarker - 1);
    std::string got = read_until_close(fd);
    close_reset(fd);
    leaver_end(l);
    want += marker_answer;
    if (got != want) {
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
        fault("a pipeline of %zu requests (%zu bytes, %zu pieces) was answered differently from its requests alone, "
              "from byte %zu of %zu: got '%.120s', want '%.120s'",
              count, pipeline.size(), cuts.size(), at, want.size(), got.c_str() + at, want.c_str() + at);
    }
}

// A write-protected image at a page boundary, with a file large enough to
// go out through a pipe; made on a scratch drive.
void *make_image(void) {
    if (fs_init(640 * 1024, 4096, 20) != 0 || fs_mkdir("img") != 0) fault("fs_init for the image");
    std::string large(500000, 0);
    for (size_t i = 0; i < large.size(); i++) large[i] = (char)('A' + i * 7 % 53);
    if (!write_file("img/large.bin", large)) fault("cannot write the image's file");
    uint32_t size = 0;
    void *img = fs_get_image(&size);
    void *copy = img ? plat_alloc_image(size) : nullptr;
    if (copy) memcpy(copy, img, size);
    fs_release_image();
    fs_shutdown();
    if (!copy) fault("no image");
    return copy;
}

// No signal may reach the process from a socket: one that does is a fault,
// and the abort makes libFuzzer keep the input.
void on_sigpipe(int) { fault("SIGPIPE reached the process"); }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    struct sigaction sa = {};
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    // A frozen wall clock: a request alone and the same request in a
    // pipeline must get the same file answer, Date included.
    plat_test.utc_seconds = [] { return (int64_t)1798761600; };
    void *image = make_image();
    if (fs_init(640 * 1024, 256, 20) != 0) fault("fs_init");
    if (fs_mount(image, 1) != 0) fault("the image was refused");
    httpd_set_port(0);
    std::thread([] { httpd_run("/", 32768, 2048); }).detach();
    auto end = clock_type::now() + std::chrono::seconds(5);
    while (!httpd_is_running() || httpd_port() <= 0) {
        if (clock_type::now() > end) fault("the engine did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port = httpd_port();
    if (install_servlets() != 0) fault("install_servlets");
    std::string big(3000, 0), large(300000, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    for (size_t i = 0; i < large.size(); i++) large[i] = (char)('a' + i * 3 % 26);
    if (!write_file("empty.txt", "") || !write_file("big.bin", big) || !write_file("large.bin", large) ||
        fs_mkdir("dir") != 0 || !write_file("dir/index.htm", "<p>dir</p>\r\n") ||
        !write_file("dir/index.htm.gz", "gzip form") || !write_file("a b.gif", "GIF89a"))
        fault("cannot write the test files");
    index_page = read_file("index.html");
    if (index_page.size() < 100) fault("index.html missing");
    check_index("start-up");
    wait_idle("start-up");
    for (const char *large : {"/large.bin", "/img/large.bin"}) {
        std::string r = answers_of(std::string("GET ") + large + " HTTP/1.1\r\n\r\n");
        if (r.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0 || r.find("\r\nContent-Length: ") == std::string::npos)
            fault("%s: '%.100s'", large, r.c_str());
        wait_idle("start-up");
    }
    marker_answer = answers_of("");
    if (marker_answer.compare(0, 27, "HTTP/1.1 404 File Not Found") != 0)
        fault("the marker's answer: '%.100s'", marker_answer.c_str());
    wait_idle("start-up");
    return 0;
}

// Input: byte 0 holds the number of cuts (bits 0-1) and the mode bits (2:
// close right after the last piece, without reading; 3 and 4 both set: close
// with FIN instead of a reset; 5: two connections, the pieces going to them
// in turn; 6: no pause between the pieces; 7: let the idle limit pass after
// the last piece); one byte per cut gives its place as a fraction of the
// rest, which is the request text.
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

    int n = mode & 0x20 ? 2 : 1;
    int fds[2] = {connect_server(), n > 1 ? connect_server() : -1};
    size_t from = 0;
    for (size_t i = 0; i < at.size(); i++) {
        if (at[i] > from) send_all(fds[i % n], text + from, at[i] - from);
        from = at[i];
        if (i + 1 < at.size() && !(mode & 0x40) && !run_passes(2)) fault("the server loop stopped making passes");
    }
    if (mode & 0x80) {
        // Past the receive idle limit: the next sweep closes connections
        // that are still receiving or whose servlet waits for blocks.
        if (!run_passes(2)) fault("the server loop stopped making passes");
        plat_ticks_advance(HTTPD_IDLE_RECV_TICKS + HTTPD_SWEEP_TICKS);
    }
    if (!(mode & 4)) {
        std::string out[2];
        read_quiet(fds, n, out);
        for (int i = 0; i < n; i++)
            if (!out[i].empty() && out[i].compare(0, 7, "HTTP/1.") != 0)
                fault("response begins '%.40s'", out[i].c_str());
    }
    for (int i = 0; i < n; i++) {
        if (fds[i] < 0) continue;
        if ((mode & 0x18) == 0x18)
            close(fds[i]);
        else
            close_reset(fds[i]);
    }
    wait_idle("the input");
    check_index("the input");
    wait_idle("GET /");
    check_pipeline(data, size);
    wait_idle("the pipeline");
    return 0;
}
