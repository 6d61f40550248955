// The send paths of response bodies: files of a writable drive (read through
// the staging buffer), files of a write-protected image (sent from the
// image's memory) and servlet pages (sent from their output blocks), each
// compared byte for byte with the response as it always was, with one send
// made to come up short at every offset through the socket call table; a
// slow reader's back-off; the fair share of a large body beside a small one.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "tests/ramdrive_support/ramdrive_test_util.h"
#include "tests/support/http_pages.h"
#include "tests/support/leave.h"
#include "tests/support/test_server.h"
#include "tests/support/net_hooks.h"

namespace {

int port_of(int s, bool peer) { return peer ? rs::peer_port(s) : rs::local_port(s); }

// ----------------------------------------------------- the hooked sends ----
// Sends to the client at `target` are counted; the one that spans byte `cut`
// of the response (counted from `sent`, which the test resets before each
// request) is cut there: it sends the bytes before it and reports them, or
// would block when the cut falls between two sends.

std::atomic<int> target{0};
std::atomic<int64_t> cut{-1};
std::atomic<int64_t> sent{0};
std::atomic<int64_t> block_from{-1}; // sends to the target from this byte on would block
std::atomic<uint32_t> blocked_attempts{0};
std::atomic<uint32_t> gather_sends{0};

// The fair-share test: when the large body has sent `inject_after` bytes,
// the small request is written from the server thread itself, so that it is
// known to arrive while the large body is under way.
std::atomic<int> large_port{0}, small_port{0};
std::atomic<int64_t> large_sent{0}, inject_after{-1};
std::atomic<int> small_fd{-1};
std::atomic<int64_t> small_total{0}, small_sent{0};
std::atomic<int64_t> large_at_inject{-1}, large_at_small_done{-1};

const char SMALL_REQUEST[] = "GET /w7000.bin HTTP/1.1\r\n\r\n";

int hooked_sendv(net_socket s, const net_iov *iov, int count, int more) {
    int port = port_of(s, true);
    if (port == large_port.load()) {
        int n = net_system_ops.sendv(s, iov, count, more);
        if (n > 0) large_sent += n;
        if (inject_after.load() >= 0 && large_sent.load() >= inject_after.load()) {
            inject_after = -1;
            large_at_inject = large_sent.load();
            rs::send_some(small_fd.load(), SMALL_REQUEST, sizeof SMALL_REQUEST - 1);
        }
        return n;
    }
    if (port == small_port.load()) {
        int n = net_system_ops.sendv(s, iov, count, more);
        if (n > 0 && (small_sent += n) == small_total.load()) large_at_small_done = large_sent.load();
        return n;
    }
    if (port != target.load()) return net_system_ops.sendv(s, iov, count, more);
    gather_sends++;
    if (block_from.load() >= 0 && sent.load() >= block_from.load()) {
        blocked_attempts++;
        net_set_last_error(NET_EWOULDBLOCK);
        return -1;
    }
    int64_t offered = 0;
    for (int i = 0; i < count; i++) offered += iov[i].len;
    int64_t at = cut.load(), before = sent.load();
    if (at >= before && at < before + offered) {
        cut = -1;
        if (at == before) {
            net_set_last_error(NET_EWOULDBLOCK);
            return -1;
        }
        // The pieces up to the cut, the last one shortened.
        net_iov part[NET_IOV_MAX];
        int k = 0;
        int64_t left = at - before;
        for (int i = 0; i < count && left > 0; i++) {
            part[k] = iov[i];
            if (part[k].len > left) part[k].len = (uint32_t)left;
            left -= part[k].len;
            k++;
        }
        int n = net_system_ops.sendv(s, part, k, more);
        if (n > 0) sent += n;
        return n;
    }
    int n = net_system_ops.sendv(s, iov, count, more);
    if (n > 0) sent += n;
    return n;
}

// Headers without a body (204, HEAD) leave through the single send.
int hooked_send(net_socket s, const void *buf, int len) {
    net_iov one = {buf, (uint32_t)len};
    if (port_of(s, true) != target.load()) return net_system_ops.send(s, buf, len);
    return hooked_sendv(s, &one, 1, 0);
}

// ------------------------------------------------------------ the bodies ----

std::string body_of(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)('!' + (seed + i * 7) % 90); // printable: a page keeps it
    return s;
}

const size_t FILE_SIZES[] = {0, 1, 1023, 1024, 1025, 7000, 1u << 20};
const size_t PAGE_SIZES[] = {0, 1, 1023, 1024, 1025, 7000, 27000};

// The answer of file `drive` + n + ".bin" ('w': the writable drive, 'r':
// the image) holding `body`.
std::string file_response(size_t n, const std::string &body, char drive) {
    std::string lines = ts::file_lines(std::string(1, drive) + std::to_string(n) + ".bin");
    if (n == 0) return "HTTP/1.1 204 No Content\r\n" + lines + "\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
           "\r\nContent-Type: application/octet-stream\r\n" + lines + "\r\n" + body;
}

std::string page_response(size_t n, const std::string &body) {
    if (n == 0) return "HTTP/1.1 204 No Content\r\nCache-Control: no-cache\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(n) +
           "\r\nContent-Type: text/html\r\n\r\n" + body;
}

// The page servlet: ?n=N prints N bytes of body_of(N, 'p'), 1000 at a time.
int32_t page_servlet(httpd_conn *c) {
    const char *v = httpd_get_param(c, "n");
    size_t n = v ? (size_t)strtoul(v, nullptr, 10) : 0;
    if (n > 1024) {
        int32_t r = httpd_reserve_output(c, (uint32_t)n);
        if (r != 0) return r;
    }
    std::string body = body_of(n, 'p');
    for (size_t i = 0; i < n; i += 1000) {
        std::string part = body.substr(i, 1000);
        if (httpd_printf(c, "%s", part.c_str()) != (int32_t)part.size()) return -1;
    }
    return HTTPD_OK;
}

// The header's length: the bytes before the body.
size_t head_len(const std::string &response) { return response.find("\r\n\r\n") + 4; }

class SendTest : public ::testing::Test {
  protected:
    static std::vector<uint8_t> image;

    static void SetUpTestSuite() {
        // Every file twice: "r<N>.bin" on a write-protected image (blocks of
        // 512 bytes, so a share spans many of them), "w<N>.bin" on the
        // writable drive 0.
        image = rdt::make_image(1200 * 1024, 512, 20, [] {
            for (size_t n : FILE_SIZES) rdt::put_file(("r" + std::to_string(n) + ".bin").c_str(), body_of(n, 'r'));
        });
    }

    void SetUp() override {
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(fs_init(1200 * 1024, 512, 20), 0);
        for (size_t n : FILE_SIZES)
            ASSERT_TRUE(ts::write_file(("w" + std::to_string(n) + ".bin").c_str(), body_of(n, 'w'))) << n;
        ASSERT_EQ(fs_mount(image.data(), 1), 0);
        net_sys.sendv = hooked_sendv;
        net_sys.send = hooked_send;
        net_sys.pipe_take = ts::no_pipe; // every body through the hooked sends
        ASSERT_GT(ts::start_server({.ram_drive = false}), 0);
        ASSERT_EQ(httpd_add_servlet(page_servlet, "page"), 0);
    }

    void TearDown() override {
        EXPECT_EQ(ts::stop_server(), 0);
        net_sys = net_system_ops;
        target = 0;
        block_from = -1;
        cut = -1;
        large_port = small_port = 0;
        fs_shutdown();
    }

    // The response to `request` with one send cut at each offset in `cuts`,
    // on one connection while it stays open.  A cut inside the header closes
    // the connection after the bytes before the cut; a cut behind it delays
    // the rest, which follows unchanged.
    static void check_cuts(const std::string &request, const std::string &want, const std::vector<size_t> &cuts) {
        size_t head = head_len(want);
        int fd = -1;
        for (size_t k : cuts) {
            if (fd < 0) {
                fd = ts::connect_to(ts::server_port());
                ASSERT_GE(fd, 0);
                target = port_of(fd, false);
            }
            sent = 0;
            cut = (int64_t)k;
            ASSERT_TRUE(ts::send_all(fd, request));
            if (k < head) {
                EXPECT_EQ(ts::recv_until_close(fd), want.substr(0, k)) << request << " cut at " << k;
                rs::close_socket(fd);
                fd = -1;
            } else {
                std::string got = ts::recv_exact(fd, want.size());
                EXPECT_TRUE(got == want) << request << " cut at " << k << ": " << got.size() << " of " << want.size()
                                         << " bytes, first difference at "
                                         << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
            }
            EXPECT_EQ(cut.load(), -1) << request << ": no send spanned offset " << k;
            // The server thread counts a send after the client may have seen
            // its bytes: wait for the count before the next case resets it.
            int64_t total = (int64_t)(k < head ? k : want.size());
            EXPECT_TRUE(ts::wait_for([total] { return sent.load() == total; })) << sent.load() << " " << total;
            if (::testing::Test::HasFailure()) break;
        }
        if (fd >= 0) rs::close_socket(fd);
    }

    // Every offset of a response up to 8 KB; for larger ones the header's
    // bytes, both sides of each share and image block boundary near the
    // start and the end, and a spread of offsets between.
    static std::vector<size_t> offsets(const std::string &want) {
        std::vector<size_t> out;
        size_t n = want.size(), head = head_len(want);
        if (n <= 8192) {
            for (size_t k = 0; k < n; k++) out.push_back(k);
            return out;
        }
        for (size_t k = 0; k <= head + 1; k++) out.push_back(k);
        std::vector<size_t> bases = {head};
        if (n > head + 4 * HTTPD_SEND_SHARE) bases.push_back(n - 4 * HTTPD_SEND_SHARE);
        for (size_t base : bases)
            for (size_t m = 1; m <= 3; m++)
                for (size_t step : {(size_t)HTTPD_SEND_SHARE, (size_t)508, (size_t)1024})
                    for (int d = -1; d <= 1; d++) out.push_back(base + m * step + d);
        for (size_t k = head + 4099; k < n; k += n / 40) out.push_back(k);
        out.push_back(n - 1);
        std::vector<size_t> inside;
        for (size_t k : out)
            if (k < n) inside.push_back(k);
        return inside;
    }
};
std::vector<uint8_t> SendTest::image;

TEST_F(SendTest, FilesOfAWritableDriveAreByteIdenticalWithShortSendsAtEveryOffset) {
    for (size_t n : FILE_SIZES) {
        SCOPED_TRACE(n);
        std::string want = file_response(n, body_of(n, 'w'), 'w');
        check_cuts("GET /w" + std::to_string(n) + ".bin HTTP/1.1\r\n\r\n", want, offsets(want));
    }
}

TEST_F(SendTest, FilesOfAnImageAreByteIdenticalWithShortSendsAtEveryOffset) {
    for (size_t n : FILE_SIZES) {
        SCOPED_TRACE(n);
        std::string want = file_response(n, body_of(n, 'r'), 'r');
        check_cuts("GET /r" + std::to_string(n) + ".bin HTTP/1.1\r\n\r\n", want, offsets(want));
    }
}

// One range of a file of either drive: the bytes from its first position,
// also when a send comes up short and the next one goes back to where the
// bytes ended.
TEST_F(SendTest, RangesAreByteIdenticalWithShortSendsAtEveryOffset) {
    const size_t n = 1u << 20;
    for (char drive : {'w', 'r'}) {
        for (auto [first, last] : {std::pair<size_t, size_t>{1, 7000}, {70001, 300000}, {n - 5000, n - 1}}) {
            SCOPED_TRACE(std::string(1, drive) + " " + std::to_string(first) + "-" + std::to_string(last));
            std::string whole = file_response(n, body_of(n, drive), drive);
            size_t lines = whole.find("Accept-Ranges: ");
            std::string want = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(last - first + 1) +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                               std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(n) + "\r\n" +
                               whole.substr(lines, head_len(whole) - lines) +
                               body_of(n, drive).substr(first, last - first + 1);
            check_cuts("GET /" + std::string(1, drive) + std::to_string(n) + ".bin HTTP/1.1\r\nRange: bytes=" +
                           std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n",
                       want, offsets(want));
        }
    }
}

TEST_F(SendTest, ServletPagesAreByteIdenticalWithShortSendsAtEveryOffset) {
    for (size_t n : PAGE_SIZES) {
        SCOPED_TRACE(n);
        std::string want = page_response(n, body_of(n, 'p'));
        check_cuts("GET /page?n=" + std::to_string(n) + " HTTP/1.1\r\n\r\n", want, offsets(want));
    }
    // Every block went back to the pool as its bytes went out.
    EXPECT_TRUE(ts::wait_for([] {
        httpd_counts k = httpd_get_counts();
        return k.blocks_in_pool == k.blocks_created;
    }));
}

// A small response leaves in one gather send with its header, a large one in
// one gather send per share.
TEST_F(SendTest, OneGatherSendPerShare) {
    struct {
        const char *path;
        size_t body;
    } rows[] = {
        {"/r1.bin", 1},           {"/w1025.bin", 1025},        {"/r7000.bin", 7000},       {"/page?n=7000", 7000},
        {"/page?n=27000", 27000}, {"/r1048576.bin", 1u << 20}, {"/w1048576.bin", 1u << 20}};
    int fd = ts::connect_to(ts::server_port());
    target = port_of(fd, false);
    for (auto &r : rows) {
        uint32_t before = gather_sends.load();
        ASSERT_TRUE(ts::send_all(fd, std::string("GET ") + r.path + " HTTP/1.1\r\n\r\n"));
        std::string got = ts::recv_response(fd);
        EXPECT_EQ(got.size() - head_len(got), r.body) << r.path;
        uint32_t sends = gather_sends.load() - before;
        // The kernel may take less than a share when the client lags; never
        // fewer sends than shares.
        uint32_t shares = (uint32_t)((r.body + HTTPD_SEND_SHARE - 1) / HTTPD_SEND_SHARE);
        if (r.body <= HTTPD_SEND_SHARE)
            EXPECT_EQ(sends, 1u) << r.path;
        else
            EXPECT_GE(sends, shares) << r.path;
    }
    rs::close_socket(fd);
}

// A client that stops reading: the connection leaves the write set, and is
// offered one send at each 10-tick retry until the client reads again.
TEST_F(SendTest, SlowReaderLeavesTheWriteSetAndIsRetriedEvery10Ticks) {
    ts::set_auto_tick(false);
    for (const char *path : {"/r1048576.bin", "/page?n=27000"}) {
        SCOPED_TRACE(path);
        int fd = ts::connect_to(ts::server_port());
        target = port_of(fd, false);
        std::string want = path[1] == 'r' ? file_response(1u << 20, body_of(1u << 20, 'r'), 'r')
                                          : page_response(27000, body_of(27000, 'p'));
        // The header and the body's first 5000 bytes go out (the gather send
        // that spans byte `stop` comes up short there); every later send would
        // block until the client reads again.
        size_t stop = head_len(want) + 5000;
        sent = 0;
        blocked_attempts = 0;
        cut = (int64_t)stop;
        block_from = (int64_t)stop;
        ASSERT_TRUE(ts::send_all(fd, std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(ts::recv_exact(fd, stop), want.substr(0, stop));
        ASSERT_TRUE(ts::wait_for([] { return blocked_attempts.load() == 1; })) << "the first blocked send";
        ts::expect_retried_every_10_ticks(blocked_attempts);
        block_from = -1;
        ts::set_auto_tick(true);
        std::string rest = ts::recv_exact(fd, want.size() - stop);
        EXPECT_TRUE(rest == want.substr(stop)) << "the rest follows unchanged";
        ts::set_auto_tick(false);
        rs::close_socket(fd);
    }
    ts::set_auto_tick(true);
}

// The small response is complete before the large body has sent more than
// one further share: a body takes at most a share of each pass.
TEST_F(SendTest, ALargeBodyDelaysASmallOneByNoMoreThanItsShare) {
    for (const char *path : {"/r1048576.bin", "/w1048576.bin"}) {
        SCOPED_TRACE(path);
        std::string large = file_response(1u << 20, body_of(1u << 20, path[1]), path[1]);
        std::string small = file_response(7000, body_of(7000, 'w'), 'w');
        int a = ts::connect_to(ts::server_port());
        int b = ts::connect_to(ts::server_port());
        large_sent = 0;
        small_sent = 0;
        small_total = (int64_t)small.size();
        large_at_inject = large_at_small_done = -1;
        small_fd = b;
        small_port = port_of(b, false);
        large_port = port_of(a, false);
        inject_after = 4 * HTTPD_SEND_SHARE;
        // Both connections are accepted before the large request goes out.
        ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 2; }));
        ASSERT_TRUE(ts::send_all(a, std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(ts::recv_exact(b, small.size()), small);
        std::string got = ts::recv_exact(a, large.size());
        EXPECT_TRUE(got == large) << got.size() << " bytes of the large body";
        ASSERT_GE(large_at_inject.load(), 0);
        ASSERT_GE(large_at_small_done.load(), 0);
        int64_t between = large_at_small_done.load() - large_at_inject.load();
        EXPECT_LE(between, (int64_t)HTTPD_SEND_SHARE) << "bytes of the large body before the small one was done";
        EXPECT_LT(large_at_small_done.load(), (int64_t)large.size()) << "the large body was still under way";
        large_port = small_port = 0;
        rs::close_socket(a);
        rs::close_socket(b);
    }
}

// A client may go at any byte of its request or of the answer, by a close,
// a half-close or a reset, on every send path: a file of the writable drive
// through the staging buffer, one of the image from its memory, a servlet
// page, answers that are a header alone (204, 404, 501).  The server closes
// its side, and the next answer is whole; no signal reaches the process
// (unhandled, it would end this test program), no file handle and no
// descriptor is left behind.
TEST_F(SendTest, APeerThatGoesAtAnyByteIsAnOrdinaryEvent) {
    const size_t mib = 1u << 20;
    const std::string requests[] = {
        "GET /w1048576.bin HTTP/1.1\r\n\r\n",           "GET /r1048576.bin HTTP/1.1\r\n\r\n",
        "GET /page?n=27000 HTTP/1.1\r\n\r\n",           "GET /w0.bin HTTP/1.1\r\n\r\n",
        "GET /missing.bin HTTP/1.1\r\nHost: a\r\n\r\n", "BREW /pot HTTP/1.1\r\n\r\n",
    };
    const std::string known[] = {file_response(mib, body_of(mib, 'w'), 'w'), file_response(mib, body_of(mib, 'r'), 'r'),
                                 page_response(27000, body_of(27000, 'p')), file_response(0, "", 'w')};
    auto idle = [] { return httpd_get_counts().conns_active == 0; };
    auto free_handles = [] {
        int32_t h[16];
        int n = 0;
        while (n < 16 && (h[n] = fs_open("w1.bin", FS_READ_ONLY)) >= 0) n++;
        for (int i = 0; i < n; i++) fs_close(h[i]);
        return n;
    };
    const int handles = free_handles();
    const int descriptors = ts::open_descriptors();
    uint32_t seed = 1;
    for (const std::string &request : requests) {
        SCOPED_TRACE(request);
        size_t i = &request - requests;
        // The header-only answers as the server gives them to a client that stays.
        std::string want = i < 4 ? known[i] : "";
        if (want.empty()) {
            int fd = ts::connect_to(ts::server_port());
            ASSERT_TRUE(ts::send_all(fd, request));
            want = ts::recv_response(fd);
            rs::close_socket(fd);
            ASSERT_EQ(want.compare(8, 5, i == 4 ? " 404 " : " 501 "), 0) << want;
        }
        ts::expect_every_leave_is_ordinary(ts::server_port(), request, want, idle, 3, seed++);
        ASSERT_TRUE(ts::wait_for(idle));
        EXPECT_EQ(free_handles(), handles) << "every file handle closed";
        EXPECT_EQ(ts::open_descriptors(), descriptors) << "every socket closed";
        if (HasFailure()) break;
    }
#ifndef _WIN32
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_TRUE(now.sa_handler == SIG_DFL) << "SIGPIPE is handled as this program left it";
#endif
}

} // namespace
