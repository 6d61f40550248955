// Files of a write-protected image sent by reference through the host's
// pipes: byte for byte the response of the copying path, with pipe sends and
// pipe fills made to come up short at every offset through the socket call
// table; a client that stops reading and resumes; the fair share of a large
// body beside a small one; connections closed
// mid-body (no pipe nor file handle left behind, no pipe reused with bytes
// in it); the pool running out, and pieces too small to lend, falling back
// to copying.  Where the host has no such pipes, the same responses come
// from the copying path and no pipe is ever lent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpd/engine.h"
#include "platform/posix_internal.h"
#include "ramdrive/fs.h"
#include "tests/ramdrive_support/ramdrive_test_util.h"
#include "tests/support/http_pages.h"
#include "tests/support/leave.h"
#include "tests/support/test_server.h"

namespace {

// ----------------------------------------------------- the hooked calls ----
// Every byte to the client at `target` is counted in `sent`, the header's
// through the gather send, the body's through the pipe send or, when it is
// copied, the gather send.  The send that spans byte `cut` of the response
// (counted from `sent`, reset before each request) stops there, or would
// block when the cut falls between two sends; from `block_from` on every
// send would block.  The fill that spans body byte `fill_cut` (counted in
// `filled`) takes only the bytes before it, or would block.

std::atomic<int> target{0};
std::atomic<int64_t> sent{0}, cut{-1}, block_from{-1};
std::atomic<int64_t> filled{0}, fill_cut{-1};
std::atomic<int64_t> piped{0}; // body bytes moved from a pipe into the socket
std::atomic<uint32_t> fills{0}, blocked_attempts{0};

bool to_target(net_socket s) { return rs::peer_port(s) == target.load(); }

// The fair-share test: when the large body has sent `inject_after` bytes,
// the small request is written from the server thread itself, so that it is
// known to arrive while the large body is under way.
std::atomic<int> large_port{0}, small_port{0}, small_fd{-1};
std::atomic<int64_t> large_sent{0}, inject_after{-1}, small_total{0}, small_sent{0};
std::atomic<int64_t> large_at_inject{-1}, large_at_small_done{-1};
const char SMALL_REQUEST[] = "GET /p7000.bin HTTP/1.1\r\n\r\n";

// Counts what went to the large and the small client; true when `s` is one.
bool fair_share_count(net_socket s, int n) {
    int port = rs::peer_port(s);
    if (port == large_port.load()) {
        if (n > 0) large_sent += n;
        if (inject_after.load() >= 0 && large_sent.load() >= inject_after.load()) {
            inject_after = -1;
            large_at_inject = large_sent.load();
            rs::send_some(small_fd.load(), SMALL_REQUEST, sizeof SMALL_REQUEST - 1);
        }
        return true;
    }
    if (port == small_port.load()) {
        if (n > 0 && (small_sent += n) == small_total.load()) large_at_small_done = large_sent.load();
        return true;
    }
    return false;
}

// How many of `offered` bytes the next send to the target may move: -1
// when it must come up empty (would block).
int64_t allowance(int64_t offered) {
    if (block_from.load() >= 0 && sent.load() >= block_from.load()) {
        blocked_attempts++;
        return -1;
    }
    int64_t at = cut.load(), before = sent.load();
    if (at >= before && at < before + offered) {
        cut = -1;
        return at == before ? -1 : at - before;
    }
    return offered;
}

int hooked_sendv(net_socket s, const net_iov *iov, int count, int more) {
    if (!to_target(s)) {
        int n = net_system_ops.sendv(s, iov, count, more);
        fair_share_count(s, n);
        return n;
    }
    int64_t offered = 0;
    for (int i = 0; i < count; i++) offered += iov[i].len;
    int64_t may = allowance(offered);
    if (may < 0) {
        net_set_last_error(NET_EWOULDBLOCK);
        return -1;
    }
    net_iov part[NET_IOV_MAX];
    int k = 0;
    for (int64_t left = may; k < count && left > 0; k++) {
        part[k] = iov[k];
        if (part[k].len > left) part[k].len = (uint32_t)left;
        left -= part[k].len;
    }
    int n = net_system_ops.sendv(s, part, k, more);
    if (n > 0) sent += n;
    return n;
}

int hooked_send(net_socket s, const void *buf, int len) {
    net_iov one = {buf, (uint32_t)len};
    return to_target(s) ? hooked_sendv(s, &one, 1, 0) : net_system_ops.send(s, buf, len);
}

int hooked_pipe_fill(int pipe, const net_iov *iov, int count) {
    fills++;
    int64_t offered = 0;
    for (int i = 0; i < count; i++) offered += iov[i].len;
    int64_t at = fill_cut.load(), before = filled.load();
    int k = count;
    net_iov part[NET_PIPE_IOV];
    std::copy(iov, iov + count, part);
    if (at >= before && at < before + offered) {
        fill_cut = -1;
        if (at == before) {
            net_set_last_error(NET_EWOULDBLOCK);
            return -1;
        }
        k = 0;
        for (int64_t left = at - before; left > 0; k++) {
            if (part[k].len > left) part[k].len = (uint32_t)left;
            left -= part[k].len;
        }
    }
    int n = net_system_ops.pipe_fill(pipe, part, k);
    if (n > 0) filled += n;
    return n;
}

int hooked_pipe_send(int pipe, net_socket s, uint32_t len, int more) {
    if (!to_target(s)) {
        int n = net_system_ops.pipe_send(pipe, s, len, more);
        if (fair_share_count(s, n) && n > 0) piped += n;
        return n;
    }
    int64_t may = allowance(len);
    if (may < 0) {
        net_set_last_error(NET_EWOULDBLOCK);
        return -1;
    }
    int n = net_system_ops.pipe_send(pipe, s, (uint32_t)may, more);
    if (n > 0) {
        piped += n; // before `sent`, which the test waits for
        sent += n;
    }
    // The socket's buffer filled.
    return n;
}

// ------------------------------------------------------------ the files ----

std::string body_of(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)('!' + (seed + i * 7 + i / 4093) % 90);
    return s;
}

const size_t FILE_SIZES[] = {0, 1, 1023, 1024, 1025, 7000, 1u << 20};
const size_t MIB = 1u << 20;
// Larger than a socket's send buffer may grow (4 MB by default on Linux),
// so that a client that stops reading makes the server's sends block.
const size_t BIG = 8u << 20;
const size_t WRITABLE = 200000; // a file of the writable drive

std::string file_name(size_t n) { return "p" + std::to_string(n) + ".bin"; }

std::string response(size_t n) {
    std::string lines = ts::file_lines(file_name(n));
    if (n == 0) return "HTTP/1.1 204 No Content\r\n" + lines + "\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
           "\r\nContent-Type: application/octet-stream\r\n" + lines + "\r\n" + body_of(n, 'p');
}

std::string request(size_t n) { return "GET /" + file_name(n) + " HTTP/1.1\r\n\r\n"; }

size_t head_len(const std::string &r) { return r.find("\r\n\r\n") + 4; }

// An image of `block`-byte blocks holding every file, copied to memory that
// starts `offset` bytes after a page boundary.
struct placed_image {
    uint8_t *base = nullptr;
    uint8_t *data = nullptr;
    static constexpr std::align_val_t page{4096};
    uint32_t block;
    size_t offset;
    placed_image(uint32_t b, size_t o) : block(b), offset(o) {
        std::vector<uint8_t> img = rdt::make_image(10u << 20, block, 20, [] {
            for (size_t n : FILE_SIZES) rdt::put_file(file_name(n).c_str(), body_of(n, 'p'));
            rdt::put_file(file_name(BIG).c_str(), body_of(BIG, 'p'));
        });
        if (img.empty()) return;
        base = (uint8_t *)::operator new(img.size() + offset, page);
        data = base + offset;
        memcpy(data, img.data(), img.size());
    }
    ~placed_image() { ::operator delete(base, page); }
};

// File handles the RAM drive has free now (it has 10).
int free_handles() {
    int32_t h[16];
    int n = 0;
    while (n < 16 && (h[n] = fs_open(file_name(7000).c_str(), FS_READ_ONLY)) >= 0) n++;
    for (int i = 0; i < n; i++) fs_close(h[i]);
    return n;
}

class PipeTest : public ::testing::Test {
  protected:
    static bool pipes_here; // the host lends pages through pipes

    static void SetUpTestSuite() {
        int p = net_pipe_take();
        pipes_here = p >= 0;
        if (p >= 0) net_pipe_give_back(p, 0);
        net_pipe_close_idle();
    }

    void SetUp() override {
        httpd_test.pipe_min_body = 0; // every body, however small, takes the pipe
        net_sys.sendv = hooked_sendv;
        net_sys.send = hooked_send;
        net_sys.pipe_fill = hooked_pipe_fill;
        net_sys.pipe_send = hooked_pipe_send;
    }

    void TearDown() override {
        if (running) stop();
        net_sys = net_system_ops;
        httpd_test.pipe_min_body = HTTPD_PIPE_MIN_BODY;
        target = large_port = small_port = 0;
        cut = block_from = fill_cut = inject_after = -1;
    }

    bool running = false;
    int handles_at_start = 0;
    std::unique_ptr<placed_image> img; // mounted until the drive shuts down

    // The RAM drive with an image of `block`-byte blocks at `offset` bytes
    // after a page boundary mounted, and the server.
    void start(uint32_t block, size_t offset = 0) {
        if (!img || img->block != block || img->offset != offset) img = std::make_unique<placed_image>(block, offset);
        ASSERT_NE(img->data, nullptr);
        ASSERT_EQ(fs_init(300 * 1024, 512, 20), 0);
        ASSERT_TRUE(ts::write_file("w.bin", body_of(WRITABLE, 'w'))); // on the writable drive 0
        ASSERT_EQ(fs_mount(img->data, 1), 0);
        handles_at_start = free_handles();
        ASSERT_GT(ts::start_server({.ram_drive = false}), 0);
        running = true;
    }

    void stop() {
        EXPECT_EQ(ts::stop_server(), 0);
        running = false;
        EXPECT_EQ(net_pipes_lent(), 0) << "every pipe given back";
        EXPECT_EQ(net_pipes_open(), 0) << "the stop closes the idle pipes";
        EXPECT_EQ(free_handles(), handles_at_start) << "every file handle closed";
        fs_shutdown();
    }

    // One request on `fd` (a new connection when -1) with the counters reset;
    // the response as received, `want.size()` bytes or up to the close.
    static std::string fetch(int *fd, size_t n, const std::string &want, bool closes) {
        if (*fd < 0) {
            *fd = ts::connect_to(ts::server_port());
            target = rs::local_port(*fd);
        }
        sent = filled = piped = 0;
        EXPECT_TRUE(ts::send_all(*fd, request(n)));
        std::string got = closes ? ts::recv_until_close(*fd) : ts::recv_exact(*fd, want.size());
        // The server counts a send after the client may have seen its bytes.
        int64_t total = (int64_t)got.size();
        EXPECT_TRUE(ts::wait_for([total] { return sent.load() == total; })) << sent.load() << " of " << total;
        return got;
    }

    static std::string where(const std::string &got, const std::string &want) {
        return std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes, first difference at " +
               std::to_string(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    }

    // Offsets of a response: all up to 8 KB; for larger ones the header,
    // both sides of share and page boundaries near the start and the end,
    // and a spread between.
    static std::vector<size_t> offsets(const std::string &want) {
        std::vector<size_t> out;
        size_t n = want.size(), head = head_len(want);
        if (n <= 8192) {
            for (size_t k = 0; k < n; k++) out.push_back(k);
            return out;
        }
        for (size_t k = 0; k <= head + 1; k++) out.push_back(k);
        for (size_t base : {head, n - 4 * (size_t)HTTPD_SEND_SHARE})
            for (size_t m = 1; m <= 3; m++)
                for (size_t step : {(size_t)HTTPD_SEND_SHARE, (size_t)HTTPD_PIPE_SHARE, (size_t)4092, (size_t)4096})
                    for (int d = -1; d <= 1; d++) out.push_back(base + m * step + d);
        for (size_t k = head + 4099; k < n; k += n / 40) out.push_back(k);
        out.push_back(n - 1);
        std::vector<size_t> inside;
        for (size_t k : out)
            if (k < n) inside.push_back(k);
        return inside;
    }
};
bool PipeTest::pipes_here = false;

// ------------------------------------------------------------ the tests ----

TEST_F(PipeTest, BodiesByReferenceAreByteIdenticalWithShortPipeSendsAtEveryOffset) {
    start(4096);
    for (size_t n : FILE_SIZES) {
        SCOPED_TRACE(n);
        std::string want = response(n);
        size_t head = head_len(want);
        int fd = -1;
        for (size_t k : offsets(want)) {
            cut = (int64_t)k;
            bool closes = k < head; // a header cut short closes the connection
            std::string got = fetch(&fd, n, want, closes);
            if (closes) {
                EXPECT_EQ(got, want.substr(0, k)) << "cut at " << k;
                rs::close_socket(fd);
                fd = -1;
            } else {
                EXPECT_TRUE(got == want) << "cut at " << k << ": " << where(got, want);
                EXPECT_EQ(piped.load(), pipes_here ? (int64_t)n : 0) << "cut at " << k << ": body bytes by reference";
            }
            EXPECT_EQ(cut.load(), -1) << "no send spanned offset " << k;
            if (HasFailure()) break;
        }
        if (fd >= 0) rs::close_socket(fd);
        if (HasFailure()) break;
    }
}

// A fill that takes less than offered leaves the rest in the file; a fill
// that takes nothing sends that share by copying, and the next one takes a
// pipe again.
TEST_F(PipeTest, FillsThatComeUpShortLoseNothing) {
    start(4096);
    struct {
        size_t n;
        std::vector<int64_t> cuts;
    } rows[] = {
        {1025, {0, 1, 1024}},
        {7000, {0, 1, 4091, 4092, 4093, 6999}},
        {MIB, {0, 1, 4092, 65535, 65536, 65537, 3 * 65536, 3 * 65536 + 4092, (int64_t)MIB - 65536, (int64_t)MIB - 1}},
    };
    int fd = -1;
    for (auto &row : rows) {
        std::string want = response(row.n);
        for (int64_t k : row.cuts) {
            SCOPED_TRACE(std::to_string(row.n) + " bytes, fill cut at " + std::to_string(k));
            fill_cut = k;
            std::string got = fetch(&fd, row.n, want, false);
            EXPECT_TRUE(got == want) << where(got, want);
            if (pipes_here) {
                EXPECT_EQ(fill_cut.load(), -1) << "a fill spanned the cut";
                // The first fill starts at the body's first byte: one that
                // takes nothing there leaves that share to the copying path.
                // A cut inside a fill leaves the rest for the next one.
                if (k == 0) {
                    EXPECT_LT(piped.load(), (int64_t)row.n) << "the first share copied";
                } else if (k % HTTPD_SEND_SHARE != 0) {
                    EXPECT_EQ(piped.load(), (int64_t)row.n) << "every byte by reference";
                }
            }
            fill_cut = -1;
        }
    }
    rs::close_socket(fd);
}

// A client that stops reading: the connection leaves the write set with
// bytes in its pipe and is offered one send at each 10-tick retry; once it
// reads again the rest follows unchanged.
TEST_F(PipeTest, AClientThatStopsReadingIsRetriedEvery10TicksAndResumes) {
    start(4096);
    ts::set_auto_tick(false);
    std::string want = response(MIB);
    size_t stop_at = head_len(want) + 5000;
    int fd = ts::connect_to(ts::server_port());
    target = rs::local_port(fd);
    sent = 0;
    blocked_attempts = 0;
    cut = block_from = (int64_t)stop_at;
    ASSERT_TRUE(ts::send_all(fd, request(MIB)));
    EXPECT_EQ(ts::recv_exact(fd, stop_at), want.substr(0, stop_at));
    ASSERT_TRUE(ts::wait_for([] { return blocked_attempts.load() == 1; })) << "the first blocked send";
    EXPECT_EQ(net_pipes_lent(), pipes_here ? 1 : 0) << "the pipe stays with its bytes";
    ts::expect_retried_every_10_ticks(blocked_attempts);
    block_from = -1;
    ts::set_auto_tick(true);
    std::string rest = ts::recv_exact(fd, want.size() - stop_at);
    EXPECT_TRUE(rest == want.substr(stop_at)) << where(rest, want.substr(stop_at));
    EXPECT_TRUE(ts::wait_for([] { return net_pipes_lent() == 0; })) << "the drained pipe went back";
    rs::close_socket(fd);
}

// The same over the kernel alone: a client that stops reading with an 8 MB
// body under way, while another client gets the whole body meanwhile.
TEST_F(PipeTest, ARealSlowReaderAndAFastOneGetTheSameBytes) {
    start(4096);
    std::string want = response(BIG);
    int slow = rs::connect_loopback(ts::server_port());
    target = rs::local_port(slow);
    ASSERT_TRUE(ts::send_all(slow, request(BIG)));
    std::string first = ts::recv_exact(slow, 1000);
    // The server has sent well beyond what the client read (it stops, with
    // 8 MB to go, when the kernel's buffers are full).
    ASSERT_TRUE(ts::wait_for([] { return sent.load() >= (int64_t)HTTPD_PIPE_SHARE; })) << sent.load();
    int fast = ts::connect_to(ts::server_port());
    ASSERT_TRUE(ts::send_all(fast, request(BIG)));
    std::string got = ts::recv_exact(fast, want.size());
    EXPECT_TRUE(got == want) << where(got, want);
    std::string rest = first + ts::recv_exact(slow, want.size() - first.size());
    EXPECT_TRUE(rest == want) << where(rest, want);
    rs::close_socket(fast);
    rs::close_socket(slow);
}

// A connection closed mid-body: the record, its file handle and its pipe are
// freed; a pipe that still held bytes is discarded, never lent again with
// them, and the next response is whole.
TEST_F(PipeTest, AConnectionClosedMidBodyLeavesNoPipeNorHandle) {
    start(4096);
    std::string want = response(MIB);
    struct {
        const char *what;
        int64_t block_at; // -1: the kernel's own buffers fill
    } rows[] = {
        {"sends would block after the first share", (int64_t)head_len(want) + 70000},
        {"sends would block after three pages", (int64_t)head_len(want) + 3 * 4092},
        {"the client stopped reading", -1},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        int opened = net_pipes_open();
        int fd = rs::connect_loopback(ts::server_port());
        target = rs::local_port(fd);
        sent = 0;
        blocked_attempts = 0;
        block_from = row.block_at;
        size_t n = row.block_at >= 0 ? MIB : BIG;
        ASSERT_TRUE(ts::send_all(fd, request(n)));
        EXPECT_EQ(ts::recv_exact(fd, 1000), response(n).substr(0, 1000));
        bool hooked = row.block_at >= 0;
        if (hooked) {
            ASSERT_TRUE(ts::wait_for([] { return blocked_attempts.load() > 0; }));
            EXPECT_EQ(net_pipes_lent(), pipes_here ? 1 : 0) << "the pipe holds the bytes the socket refused";
        } else {
            ASSERT_TRUE(ts::wait_for([] { return sent.load() >= (int64_t)HTTPD_PIPE_SHARE; })) << sent.load();
        }
        rs::close_socket(fd); // with bytes unread: a reset
        block_from = -1;
        EXPECT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; })) << "the server closed it";
        EXPECT_EQ(net_pipes_lent(), 0);
        if (hooked) {
            EXPECT_EQ(net_pipes_open(), opened > 0 ? opened - 1 : 0) << "the pipe with bytes was discarded";
        }
        EXPECT_EQ(free_handles(), handles_at_start);
        int next = -1;
        std::string got = fetch(&next, MIB, want, false);
        EXPECT_TRUE(got == want) << "the next response: " << where(got, want);
        rs::close_socket(next);
        EXPECT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; }));
    }
}

// The small response is complete before the large body sent by reference
// has sent more than one further share: a body takes at most a share of
// each pass.
TEST_F(PipeTest, ALargeBodyByReferenceDelaysASmallOneByNoMoreThanItsShare) {
    start(4096);
    std::string large = response(BIG), small = response(7000);
    int a = ts::connect_to(ts::server_port());
    int b = ts::connect_to(ts::server_port());
    large_sent = small_sent = piped = 0;
    small_total = (int64_t)small.size();
    large_at_inject = large_at_small_done = -1;
    small_fd = b;
    small_port = rs::local_port(b);
    large_port = rs::local_port(a);
    inject_after = 4 * HTTPD_PIPE_SHARE;
    // Both connections are accepted before the large request goes out.
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 2; }));
    ASSERT_TRUE(ts::send_all(a, request(BIG)));
    EXPECT_EQ(ts::recv_exact(b, small.size()), small);
    std::string got = ts::recv_exact(a, large.size());
    EXPECT_TRUE(got == large) << where(got, large);
    EXPECT_EQ(piped.load(), pipes_here ? (int64_t)(BIG + 7000) : 0) << "both bodies by reference";
    ASSERT_GE(large_at_inject.load(), 0);
    ASSERT_GE(large_at_small_done.load(), 0);
    int64_t between = large_at_small_done.load() - large_at_inject.load();
    EXPECT_LE(between, (int64_t)HTTPD_PIPE_SHARE) << "bytes of the large body before the small one was done";
    EXPECT_LT(large_at_small_done.load(), (int64_t)large.size()) << "the large body was still under way";
    large_port = small_port = 0;
    rs::close_socket(a);
    rs::close_socket(b);
}

// Every pipe lent elsewhere: bodies are copied, byte for byte the same.  One
// pipe left: two bodies at once share it.
TEST_F(PipeTest, AnEmptyPoolFallsBackToCopying) {
    for (int left : {0, 1}) {
        SCOPED_TRACE(std::to_string(left) + " pipes left");
        std::vector<int> held;
        for (int i = 0; i < NET_PIPES - left; i++) {
            int p = net_pipe_take();
            if (p >= 0) held.push_back(p);
        }
        EXPECT_EQ(held.size(), pipes_here ? (size_t)(NET_PIPES - left) : 0u);
        start(4096);
        std::string want = response(MIB);
        fills = 0;
        int a = ts::connect_to(ts::server_port()), b = ts::connect_to(ts::server_port());
        ASSERT_TRUE(ts::send_all(a, request(MIB)));
        ASSERT_TRUE(ts::send_all(b, request(MIB)));
        std::string got_a = ts::recv_exact(a, want.size()), got_b = ts::recv_exact(b, want.size());
        EXPECT_TRUE(got_a == want) << where(got_a, want);
        EXPECT_TRUE(got_b == want) << where(got_b, want);
        if (left == 0 || !pipes_here)
            EXPECT_EQ(fills.load(), 0u) << "no pipe was filled";
        else
            EXPECT_GT(fills.load(), 0u) << "the last pipe was used";
        rs::close_socket(a);
        rs::close_socket(b);
        ts::stop_server();
        running = false;
        EXPECT_EQ(net_pipes_lent(), (int)held.size()) << "the server gave back what it took";
        for (int p : held) net_pipe_give_back(p, 0);
        net_pipe_close_idle();
        fs_shutdown();
    }
}

// Pieces that fill pages only in part cost more lent than copied: an image
// of small blocks, or one that does not start at a page boundary, is copied,
// and so is a file of a writable drive.
TEST_F(PipeTest, SmallPiecesAreCopied) {
    struct {
        const char *what;
        uint32_t block;
        size_t offset;
    } rows[] = {{"blocks of 512 bytes", 512, 0}, {"blocks of 1024 bytes", 1024, 0}, {"off a page boundary", 4096, 16}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        start(row.block, row.offset);
        fills = 0;
        int fd = -1;
        std::string want = response(MIB);
        std::string got = fetch(&fd, MIB, want, false);
        EXPECT_TRUE(got == want) << where(got, want);
        EXPECT_EQ(fills.load(), 0u);
        EXPECT_EQ(piped.load(), 0);
        rs::close_socket(fd);
        stop();
    }
    // Nor is a file of a writable drive lent, whose bytes may change.
    start(4096);
    fills = 0;
    int fd = ts::connect_to(ts::server_port());
    target = rs::local_port(fd);
    piped = 0;
    ASSERT_TRUE(ts::send_all(fd, "GET /w.bin HTTP/1.1\r\n\r\n"));
    std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(WRITABLE) +
                       "\r\nContent-Type: application/octet-stream\r\n" + ts::file_lines("w.bin") + "\r\n" +
                       body_of(WRITABLE, 'w');
    std::string got = ts::recv_exact(fd, want.size());
    EXPECT_TRUE(got == want) << where(got, want);
    EXPECT_EQ(fills.load(), 0u);
    EXPECT_EQ(piped.load(), 0);
    rs::close_socket(fd);
}

// A client that goes while a body moves by reference: splice raises SIGPIPE
// when the peer goes during a move, also when the move then returns the
// bytes it moved before (a close right after the request makes that
// likely).  Neither the signal (unhandled, it would end this test program)
// nor a pipe, a file handle or a descriptor outlives the connection, and
// the next answer is whole.
TEST_F(PipeTest, APeerThatGoesWhileABodyMovesIsAnOrdinaryEvent) {
    start(4096);
    auto idle = [] { return httpd_get_counts().conns_active == 0 && net_pipes_lent() == 0; };
    uint32_t seed = 11;
    for (size_t n : {MIB, BIG}) {
        SCOPED_TRACE(n);
        std::string want = response(n);
        int fd = -1;
        EXPECT_TRUE(fetch(&fd, n, want, false) == want); // a pipe of the pool opened
        rs::close_socket(fd);
        target = 0; // the hooked calls are the system's from here on
        ASSERT_TRUE(ts::wait_for(idle));
        int descriptors = ts::open_descriptors(), pipes = net_pipes_open();
        // The known kill: the whole request, then a close at once, many times.
        for (int i = 0; i < 40; i++) {
            ts::leave_how how = i % 2 ? ts::LEAVE_RESET : ts::LEAVE_CLOSE;
            ASSERT_TRUE(ts::visit_and_leave(ts::server_port(), request(n), {how, request(n).size(), 0}));
        }
        ts::expect_every_leave_is_ordinary(ts::server_port(), request(n), want, idle, 3, seed++);
        ASSERT_TRUE(ts::wait_for(idle));
        EXPECT_EQ(free_handles(), handles_at_start);
        EXPECT_LE(net_pipes_open(), 1) << "a pipe left with bytes is closed, an empty one kept for the next";
        EXPECT_EQ(ts::open_descriptors(), descriptors + 2 * (net_pipes_open() - pipes)) << "two per pipe";
    }
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// splice cannot be told not to raise SIGPIPE: a move to a peer that has gone
// fails as a send does, and the thread's signal mask and pending signals are
// as they were before, since the server may run on a program's own thread.
TEST(PipeSignals, AMoveToAClosedPeerLeavesTheThreadsSignalsAsTheyWere) {
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    int pipe = net_pipe_take();
    if (pipe < 0) GTEST_SKIP() << "this host has no pipes to lend";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    alignas(4096) static const char page[4096] = {'x'};
    net_iov iov = {page, sizeof page};
    ASSERT_EQ(net_pipe_fill(pipe, &iov, 1), (int)sizeof page);
    // Unblocked and unhandled, SIGPIPE would end the test program here.
    EXPECT_EQ(net_pipe_send(pipe, sv[0], sizeof page, 0), -1);
    sigset_t after, pending;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    net_pipe_give_back(pipe, sizeof page);
    close(sv[0]);
}

// The hold around each move, with the signal that a move raises stood in
// for by one sent to the thread during the hold: taken when the call may
// have raised it, whatever the thread's mask; one that the program itself
// keeps pending under its own block stays for the program.
std::atomic<int> sigpipes_handled{0};
void count_sigpipe(int) { sigpipes_handled++; }

TEST(PipeSignals, ASignalRaisedDuringAHoldNeverReachesTheProgram) {
    struct sigaction counting = {}, before_action;
    counting.sa_handler = count_sigpipe;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &before_action), 0);
    sigset_t pipe_only, before, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    for (bool program_blocks : {false, true})
        for (bool program_pending : {false, true}) {
            if (program_pending && !program_blocks) continue;
            SCOPED_TRACE(std::string(program_blocks ? "blocked" : "let through") +
                         (program_pending ? ", one of its own pending" : ""));
            sigpipes_handled = 0;
            pthread_sigmask(program_blocks ? SIG_BLOCK : SIG_UNBLOCK, &pipe_only, nullptr);
            if (program_pending) pthread_kill(pthread_self(), SIGPIPE);
            plat_sigpipe_held held;
            plat_sigpipe_hold(&held);
            pthread_kill(pthread_self(), SIGPIPE); // what a move to a peer that has gone raises
            plat_sigpipe_release(&held, true);
            EXPECT_EQ(sigpipes_handled.load(), 0);
            sigset_t now;
            ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
            EXPECT_EQ(sigismember(&now, SIGPIPE), program_blocks ? 1 : 0) << "the thread's mask as it was";
            ASSERT_EQ(sigpending(&pending), 0);
            EXPECT_EQ(sigismember(&pending, SIGPIPE), program_pending ? 1 : 0);
            pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr); // the program's own arrives
            EXPECT_EQ(sigpipes_handled.load(), program_pending ? 1 : 0);
        }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGPIPE, &before_action, nullptr);
}

} // namespace
