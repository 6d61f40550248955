// Files of the RAM drive over HTTP: resolution with index files, cleaned
// paths, content types, empty and chunked bodies, HEAD, pipelining, and a
// client that stops reading (send made to would-block through the socket
// call table).
#include <gtest/gtest.h>

#include <atomic>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "tests/support/http_pages.h"
#include "tests/support/net_hooks.h"
#include "tests/support/test_server.h"

namespace {

std::atomic<int> blocked_port{0};    // sends to this client port would block...
std::atomic<int> sends_allowed{0};   // ...once this many more have gone out
std::atomic<uint32_t> send_calls{0}; // sends that reached the host
std::atomic<uint32_t> blocked_attempts{0};

int peer_port(int s) { return rs::peer_port(s); }
int local_port(int s) { return rs::local_port(s); }

int hooked_send(net_socket s, const void *buf, int len) {
    if (blocked_port.load() != 0 && peer_port(s) == blocked_port.load()) {
        if (sends_allowed.load() <= 0) {
            blocked_attempts.fetch_add(1);
            net_set_last_error(NET_EWOULDBLOCK);
            return -1;
        }
        sends_allowed.fetch_sub(1);
    }
    send_calls.fetch_add(1);
    return net_system_ops.send(s, buf, len);
}

// The answer of the drive file `file` (its lines as ts::file_lines writes
// them) of `type` holding `body`.
std::string ok_response(const std::string &type, const std::string &body, const std::string &file,
                        const std::string &extra = "") {
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: " + type + "\r\n" + ts::file_lines(file) + "\r\n" + body;
}

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back((char)('a' + i % 26));
    return s;
}

class FilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ts::route_sends_through(hooked_send); }
    static void TearDownTestSuite() { net_sys = net_system_ops; }
    void SetUp() override { ASSERT_GT(ts::start_server({.auto_tick = false}), 0); }
    void TearDown() override {
        EXPECT_EQ(ts::stop_server(), 0);
        // The defaults back for the next test.
        EXPECT_EQ(httpd_set_write_idle_timeout(HTTPD_WRITE_IDLE_TICKS), 0);
        EXPECT_EQ(httpd_set_rate_floor(HTTPD_RATE_FLOOR, HTTPD_RATE_GRACE_TICKS), 0);
    }

    // One request on a fresh connection; reads the expected number of bytes
    // and reports whether the connection stayed open.
    static std::string get(const std::string &request, size_t want, bool *open = nullptr) {
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, request);
        std::string r = ts::recv_exact(fd, want);
        if (open) *open = !ts::peer_closed(fd, 150);
        rs::close_socket(fd);
        return r;
    }
};

TEST_F(FilesTest, RootFallsBackFromIndexHtmToIndexHtml) {
    std::string want = ts::not_found("/");
    EXPECT_EQ(get("GET / HTTP/1.1\r\n\r\n", want.size()), want);
    ASSERT_TRUE(ts::write_file("index.html", "<p>html</p>"));
    want = ok_response("text/html", "<p>html</p>", "index.html");
    EXPECT_EQ(get("GET / HTTP/1.1\r\n\r\n", want.size()), want);
    ASSERT_TRUE(ts::write_file("index.htm", "<p>htm</p>"));
    want = ok_response("text/html", "<p>htm</p>", "index.htm");
    EXPECT_EQ(get("GET / HTTP/1.1\r\n\r\n", want.size()), want);
}

// A directory is never sent as a file: named without its slash it is
// redirected to its name with the slash; as the first index name it hides
// the second.
TEST_F(FilesTest, DirectoriesAreNotFiles) {
    ASSERT_EQ(fs_mkdir("d"), 0);
    ASSERT_EQ(fs_mkdir("d/index.htm"), 0);
    ASSERT_TRUE(ts::write_file("d/index.html", "hidden"));
    for (const char *path : {"/d", "/d/index.htm"}) {
        std::string want = ts::folder_moved(path, std::string(path) + "/");
        EXPECT_EQ(get(std::string("GET ") + path + " HTTP/1.1\r\n\r\n", want.size()), want) << path;
    }
    std::string want = ts::not_found("/d/index.htm");
    EXPECT_EQ(get("GET /d/ HTTP/1.1\r\n\r\n", want.size()), want);
}

TEST_F(FilesTest, PathsAreCleanedAndCaseBlind) {
    ASSERT_EQ(fs_mkdir("sub"), 0);
    ASSERT_TRUE(ts::write_file("sub/index.html", "sub index"));
    ASSERT_TRUE(ts::write_file("index.html", "top index"));
    struct {
        const char *path;
        std::string body;
    } rows[] = {
        {"/sub/", "sub index"},
        {"/INDEX.HTML", "top index"},
        {"/a/../index.html", "top index"},
        {"//index.html", "top index"},
        {"/./sub//index.html", "sub index"},
        {"/../../index.html", "top index"},
        {"/sub%2Findex.html", "sub index"},
    };
    for (auto &r : rows) {
        std::string want = ok_response("text/html", r.body, r.body == "sub index" ? "sub/index.html" : "index.html");
        EXPECT_EQ(get(std::string("GET ") + r.path + " HTTP/1.1\r\n\r\n", want.size()), want) << r.path;
    }
    // Wildcards never reach the drive, whatever escape brings them.
    std::string want = ts::not_found("/index.htm?");
    EXPECT_EQ(get("GET /index.htm%3F HTTP/1.1\r\n\r\n", want.size()), want);
}

TEST_F(FilesTest, ContentTypeFollowsTheExtension) {
    struct {
        const char *name, *type;
    } rows[] = {
        {"a.txt", "text/plain"},
        {"archive.tar.gz", "application/zip"},
        {"Photo.JPEG", "image/jpeg"},
        {"readme", "application/octet-stream"},
        {"file.", "application/octet-stream"},
        {"x.png", "image/png"},
        {"doc.PDF", "application/pdf"},
        {"pic.tiff", "image/tiff"},
    };
    for (auto &r : rows) {
        ASSERT_TRUE(ts::write_file(r.name, "data")) << r.name;
        std::string want = ok_response(r.type, "data", r.name);
        EXPECT_EQ(get(std::string("GET /") + r.name + " HTTP/1.1\r\n\r\n", want.size()), want) << r.name;
    }
    ASSERT_EQ(fs_mkdir("dir.v2"), 0);
    ASSERT_TRUE(ts::write_file("dir.v2/file", "data"));
    std::string want = ok_response("application/octet-stream", "data", "dir.v2/file");
    EXPECT_EQ(get("GET /dir.v2/file HTTP/1.1\r\n\r\n", want.size()), want);
}

TEST_F(FilesTest, EmptyFileIsNoContentAndStaysOpen) {
    ASSERT_TRUE(ts::write_file("empty.txt", ""));
    bool open = false;
    const std::string want = "HTTP/1.1 204 No Content\r\n" + ts::file_lines("empty.txt") + "\r\n";
    EXPECT_EQ(get("GET /empty.txt HTTP/1.1\r\n\r\n", want.size(), &open), want);
    EXPECT_TRUE(open);
}

TEST_F(FilesTest, BodiesLeaveWithTheHeaderInShares) {
    for (size_t size : {1u, 1023u, 1024u, 1025u, 3000u, 7000u}) {
        ASSERT_TRUE(ts::write_file("f.bin", pattern(size))) << size;
        std::string want = ok_response("application/octet-stream", pattern(size), "f.bin");
        uint32_t before = send_calls.load();
        bool open = false;
        EXPECT_EQ(get("GET /f.bin HTTP/1.1\r\n\r\n", want.size(), &open), want) << size;
        EXPECT_TRUE(open) << size;
        // One gather send of the header and the body (up to a share): with
        // the single send replaced, the header and the file's share each
        // reach it as one piece.
        EXPECT_EQ(send_calls.load() - before, 1 + (size + HTTPD_SEND_SHARE - 1) / HTTPD_SEND_SHARE) << size;
    }
}

// HEAD announces the body and sends none of it; nothing more is owed, so a
// persistent connection stays open for the next request.
TEST_F(FilesTest, HeadAnnouncesTheBodyAndKeepsTheConnection) {
    ASSERT_TRUE(ts::write_file("page.html", pattern(700)));
    std::string lines = ts::file_lines("page.html");
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 700\r\nContent-Type: text/html\r\n" + lines + "\r\n";
    std::string full = ok_response("text/html", pattern(700), "page.html");
    int fd = ts::connect_to(ts::server_port());
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(ts::send_all(fd, "HEAD /page.html HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(ts::recv_exact(fd, head.size()), head) << round;
        ASSERT_TRUE(ts::send_all(fd, "GET /page.html HTTP/1.1\r\n\r\n"));
        // ...and nothing behind the header: the GET's answer follows it.
        EXPECT_EQ(ts::recv_exact(fd, full.size()), full) << round;
    }
    // HTTP/1.0 still closes after it.
    ASSERT_TRUE(ts::send_all(fd, "HEAD /page.html HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(ts::recv_until_close(fd),
              "HTTP/1.0 200 OK\r\nContent-Length: 700\r\nContent-Type: text/html\r\n" + lines + "\r\n");
    rs::close_socket(fd);
}

TEST_F(FilesTest, PipelinedGetsAreAnsweredInTurn) {
    ASSERT_TRUE(ts::write_file("a.txt", pattern(1500)));
    ASSERT_TRUE(ts::write_file("b.txt", "bee"));
    std::string want = ok_response("text/plain", pattern(1500), "a.txt") + ok_response("text/plain", "bee", "b.txt") +
                       ts::not_found("/c.txt") + ok_response("text/plain", "bee", "b.txt");
    bool open = false;
    EXPECT_EQ(get("GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"
                  "GET /c.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n",
                  want.size(), &open),
              want);
    EXPECT_TRUE(open);
}

// All ten RAM drive handles in use is a passing state: the request waits for
// a handle instead of being told that the file does not exist.
TEST_F(FilesTest, RequestWaitsForAFreeHandle) {
    ASSERT_TRUE(ts::write_file("busy.txt", "x"));
    int32_t h[10];
    for (int32_t &x : h) ASSERT_GE(x = fs_open("busy.txt", FS_READ_ONLY), 0);
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "GET /busy.txt HTTP/1.1\r\n\r\nGET /sub HTTP/1.1\r\n\r\n");
    ts::run_passes(3);
    EXPECT_EQ(ts::recv_exact(fd, 1, 100), "");
    fs_close(h[3]);
    ts::run_passes(2);
    // Then the next request of the connection: a directory is no file.
    ASSERT_EQ(fs_mkdir("sub"), 0);
    std::string want = ok_response("text/plain", "x", "busy.txt") + ts::not_found("/sub");
    EXPECT_EQ(ts::recv_exact(fd, want.size()), want);
    rs::close_socket(fd);
    for (int i = 0; i < 10; i++)
        if (i != 3) fs_close(h[i]);
}

// A client that half-closes after its requests, while the first waits for
// a file handle, still gets both answers, and the connection closes after
// the last.
TEST_F(FilesTest, AHalfClosedClientWaitingForAHandleIsAnswered) {
    ASSERT_TRUE(ts::write_file("busy.txt", "x"));
    int32_t h[10];
    for (int32_t &x : h) ASSERT_GE(x = fs_open("busy.txt", FS_READ_ONLY), 0);
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "GET /busy.txt HTTP/1.1\r\n\r\nGET /busy.txt HTTP/1.1\r\n\r\n");
    ts::run_passes(3);
    rs::shutdown_send(fd);
    ts::run_passes(3);
    EXPECT_EQ(ts::recv_exact(fd, 1, 100), "");
    fs_close(h[0]);
    const std::string got = ts::recv_until_close(fd);
    const std::string want = ok_response("text/plain", "x", "busy.txt");
    EXPECT_EQ(got, want + want);
    rs::close_socket(fd);
    for (int i = 1; i < 10; i++) fs_close(h[i]);
}

// Waiting requests pass a freed handle on in turn: one free handle serves
// every waiter, and a request that arrives later is served behind them.
TEST_F(FilesTest, OneFreedHandleServesEveryWaiter) {
    ASSERT_TRUE(ts::write_file("busy.txt", "x"));
    int32_t h[10];
    const std::string want = ok_response("text/plain", "x", "busy.txt");
    for (int32_t &x : h) ASSERT_GE(x = fs_open("busy.txt", FS_READ_ONLY), 0);
    int fd[4];
    for (int i = 0; i < 4; i++) {
        fd[i] = ts::connect_to(ts::server_port());
        ts::send_all(fd[i], "GET /busy.txt HTTP/1.1\r\n\r\n");
        ts::run_passes(2);
        EXPECT_EQ(ts::recv_exact(fd[i], 1, 20), "") << "waiter " << i << " served without a handle";
    }
    fs_close(h[0]);
    for (int i = 0; i < 4; i++) {
        ts::run_passes(2);
        EXPECT_EQ(ts::recv_exact(fd[i], want.size(), 1000), want) << "waiter " << i;
        rs::close_socket(fd[i]);
    }
    for (int i = 1; i < 10; i++) fs_close(h[i]);
}

// A client that stops reading: the send would block, the connection leaves
// the write set and comes back at the 10-tick retry; without progress the
// sweep closes it once the write-idle limit, here 30000 ticks, has passed
// (the rate floor, which would close it sooner, is off).
TEST_F(FilesTest, BlockedSenderBacksOffAndIsSweptAfter30000Ticks) {
    ASSERT_EQ(ts::stop_server(), 0);
    ASSERT_EQ(httpd_set_write_idle_timeout(30000), 0);
    ASSERT_EQ(httpd_set_rate_floor(0, HTTPD_RATE_GRACE_TICKS), 0);
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    ASSERT_EQ(httpd_set_write_idle_timeout(6000), -1) << "changed while the server runs";
    ASSERT_TRUE(ts::write_file("big.bin", pattern(5000)));
    int fd = ts::connect_to(ts::server_port());
    sends_allowed = 1; // the header's piece of the first gather send
    blocked_port = local_port(fd);
    ASSERT_TRUE(ts::send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\n"));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Type: application/octet-stream\r\n" +
                       ts::file_lines("big.bin") + "\r\n";
    ASSERT_EQ(ts::recv_exact(fd, head.size()), head);
    uint32_t start = plat_ticks();
    ts::run_passes(3);
    // Blocked: the connection waits out of the write set, and is offered
    // one send per 10-tick retry.
    uint32_t attempts = blocked_attempts.load();
    EXPECT_GE(attempts, 1u);
    ts::run_passes(5);
    EXPECT_EQ(blocked_attempts.load(), attempts) << "retried without waiting for the retry tick";
    for (int i = 0; i < 5; i++) {
        ts::advance_ticks(10);
        ts::run_passes(3);
        EXPECT_EQ(blocked_attempts.load(), attempts + i + 1);
    }
    EXPECT_EQ(ts::recv_exact(fd, 1, 50), "");
    ts::advance_ticks(29000 - (plat_ticks() - start));
    ts::run_passes(3);
    EXPECT_FALSE(ts::peer_closed(fd, 50)) << "closed before 30000 ticks without progress";
    // Unblocked, the retry puts it back into the write set and it finishes.
    sends_allowed = 1000;
    ts::advance_ticks(10);
    ts::run_passes(3);
    EXPECT_EQ(ts::recv_exact(fd, 5000), pattern(5000));
    // Blocked again for good: the sweep closes it 30000 ticks after its
    // last progress.
    sends_allowed = 1;
    ASSERT_TRUE(ts::send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(ts::recv_exact(fd, head.size()), head);
    ts::run_passes(3);
    ts::advance_ticks(29000);
    ts::run_passes(3);
    EXPECT_FALSE(ts::peer_closed(fd, 50));
    for (int i = 0; i < 4; i++) {
        ts::advance_ticks(500);
        ts::run_passes(2);
    }
    EXPECT_TRUE(ts::peer_closed(fd, 1000));
    blocked_port = 0;
    rs::close_socket(fd);
}

TEST(FilesRoot, RootDirectoryGetsItsSlash) {
    ASSERT_GT(ts::start_server({.root = "www", .auto_tick = false}), 0);
    ASSERT_EQ(fs_mkdir("www"), 0);
    ASSERT_TRUE(ts::write_file("www/index.html", "in www"));
    ASSERT_TRUE(ts::write_file("index.html", "outside"));
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ts::recv_until_close(fd), "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nContent-Type: text/html\r\n" +
                                            ts::file_lines("www/index.html") + "\r\nin www");
    rs::close_socket(fd);
    fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "GET /../index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ts::recv_until_close(fd), "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nContent-Type: text/html\r\n" +
                                            ts::file_lines("www/index.html") + "\r\nin www");
    rs::close_socket(fd);
    EXPECT_EQ(ts::stop_server(), 0);
}

} // namespace
