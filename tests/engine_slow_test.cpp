// Slow readers and a full table, on the tick counter: the rate floor and the
// write-idle limit, the pressure rule's choice of the slowest response and
// its grace, accepting that pauses while no record can be had and resumes in
// the order of arrival, and the grace of a connection that has not sent its
// request yet.  A client's reading speed is played by the socket call table:
// sends to it take a budget of bytes that the test hands out per second.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "tests/ramdrive_support/ramdrive_test_util.h"
#include "tests/support/http_pages.h"
#include "tests/support/net_hooks.h"
#include "tests/support/test_server.h"

namespace {

// Up to sixteen clients (by their port) whose sends take bytes from a
// budget; a send that finds the budget empty would block.
enum { READERS = 16 };
std::atomic<int> reader_port[READERS];
std::atomic<int64_t> reader_budget[READERS];

int throttled_send(net_socket s, const void *buf, int len) {
    int port = rs::peer_port(s);
    for (int i = 0; i < READERS; i++) {
        if (reader_port[i].load() == 0 || reader_port[i].load() != port) continue;
        int64_t left = reader_budget[i].load();
        if (left <= 0) {
            net_set_last_error(NET_EWOULDBLOCK);
            return -1;
        }
        int n = net_system_ops.send(s, buf, len < left ? len : (int)left);
        if (n > 0) reader_budget[i] -= n;
        return n;
    }
    return net_system_ops.send(s, buf, len);
}

const uint32_t kBig = 400000;
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back((char)('a' + i % 26));
    return s;
}
// The header of the big file at `path`.
std::string big_head(const char *path) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\nContent-Type: application/octet-stream\r\n" +
           ts::file_lines(path + 1) + "\r\n";
}

// Requests to "hold?n=K" wait until `released` reaches K; the order in which
// they first ran is kept in `seen`.
std::atomic<int> released{0};
std::atomic<int> seen[8];
std::atomic<int> seen_count{0};
int32_t hold_servlet(httpd_conn *c) {
    const char *n = httpd_get_param(c, "n");
    int k = n ? atoi(n) : 0;
    if (k > 0 && k < 100) {
        bool known = false;
        for (int i = 0; i < seen_count.load(); i++) known |= seen[i].load() == k;
        if (!known && seen_count.load() < 8) seen[seen_count++] = k;
    }
    if (released.load() < k) return HTTPD_LATER;
    httpd_printf(c, "held");
    return HTTPD_OK;
}

// A write-protected image with a large and a small file, made before the
// drive of the tests starts.
std::vector<uint8_t> image;

// File handles the RAM drive has free now (it has 10).
int free_handles() {
    int32_t h[16];
    int n = 0;
    while (n < 16 && (h[n] = fs_open("small.txt", FS_READ_ONLY)) >= 0) n++;
    for (int i = 0; i < n; i++) fs_close(h[i]);
    return n;
}

class SlowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ts::route_sends_through(throttled_send);
        if (image.empty())
            image = rdt::make_image(1u << 20, 1024, 20, [] {
                rdt::put_file("img.bin", pattern(kBig));
                rdt::put_file("small.txt", "tiny");
            });
    }
    static void TearDownTestSuite() { net_sys = net_system_ops; }
    void SetUp() override {
        for (int i = 0; i < READERS; i++) reader_port[i] = 0, reader_budget[i] = 0;
        released = 0;
        seen_count = 0;
        ASSERT_EQ(fs_init(1 << 20, 1024, 20), 0);
        ts::server_options o;
        o.auto_tick = false;
        o.ram_drive = false;
        o.out_limit = 1 << 18; // an output block for every held request
        ASSERT_GT(ts::start_server(o), 0);
        ASSERT_TRUE(ts::write_file("big.bin", pattern(kBig)));
        ASSERT_EQ(httpd_add_servlet(hold_servlet, "hold"), 0);
    }
    void TearDown() override {
        for (int fd : fds) rs::close_socket(fd);
        EXPECT_EQ(ts::stop_server(), 0);
        fs_shutdown();
        EXPECT_EQ(httpd_set_write_idle_timeout(HTTPD_WRITE_IDLE_TICKS), 0);
        EXPECT_EQ(httpd_set_rate_floor(HTTPD_RATE_FLOOR, HTTPD_RATE_GRACE_TICKS), 0);
        EXPECT_EQ(httpd_set_pressure_floor(HTTPD_PRESSURE_FLOOR, HTTPD_PRESSURE_GRACE_TICKS), 0);
    }
    // Starts the server again, with the settings made meanwhile.
    template <class F> void restart(F settings) {
        ASSERT_EQ(ts::stop_server(), 0);
        settings();
        ts::server_options o;
        o.auto_tick = false;
        o.ram_drive = false;
        o.out_limit = 1 << 18; // an output block for every held request
        ASSERT_GT(ts::start_server(o), 0);
        ASSERT_EQ(httpd_add_servlet(hold_servlet, "hold"), 0);
    }

    std::vector<int> fds; // closed at the end
    static inline int reader_fd[READERS];
    static inline std::string got[READERS]; // body bytes each reader took
    int open_conn() {
        int fd = ts::connect_to(ts::server_port());
        fds.push_back(fd);
        return fd;
    }
    // A client that reads as throttle `i` lets it, asking for the big file
    // (of the writable drive, or of the image).
    int reader(int i, const char *path = "/big.bin") {
        int fd = open_conn();
        reader_port[i] = rs::local_port(fd);
        const std::string head = big_head(path);
        reader_budget[i] = (int64_t)head.size();
        reader_fd[i] = fd;
        got[i].clear();
        EXPECT_TRUE(ts::send_all(fd, std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(ts::recv_exact(fd, head.size()), head);
        return fd;
    }
    // One second of the tick counter in retry steps, each reader's budget
    // topped up by its rate first; each reader then takes what has arrived.
    static void second(const std::vector<int64_t> &rates) {
        for (size_t i = 0; i < rates.size(); i++) reader_budget[i] += rates[i];
        for (int k = 0; k < 10; k++) {
            ts::advance_ticks(10);
            ts::run_passes(2);
        }
        for (size_t i = 0; i < rates.size(); i++) got[i] += ts::recv_exact(reader_fd[i], kBig, 2);
    }
    // Fills the table up to `keep` records with requests that wait for their
    // servlet (never taken for a newcomer).
    void hold_up_to(uint32_t keep) {
        while (httpd_get_counts().conns_active < keep) {
            int fd = open_conn();
            ASSERT_TRUE(ts::send_all(fd, "GET /hold?n=100 HTTP/1.1\r\n\r\n"));
            uint32_t want = (uint32_t)fds.size();
            ASSERT_TRUE(ts::wait_for([&] { return httpd_get_counts().conns_active >= want; }));
        }
        ts::run_passes(2);
    }
    static std::string seen_order() {
        std::string s;
        for (int i = 0; i < seen_count.load(); i++) s += std::to_string(seen[i].load());
        return s;
    }
};

const std::string kHeld = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: 4\r\n"
                          "Content-Type: text/html\r\n\r\nheld";
const std::string kHeldClosing = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
                                 "Content-Length: 4\r\nContent-Type: text/html\r\n\r\nheld";

// Below the rate floor (240 bytes a second by default) a response is closed
// once past its grace of 5 s, not before; above it, it goes on.
TEST_F(SlowTest, RateFloorClosesASlowResponseAfterItsGrace) {
    struct {
        int64_t rate;
        bool closed;
    } cases[] = {{0, true}, {100, true}, {600, false}};
    for (auto &k : cases) {
        int fd = reader(0);
        for (int s = 1; s <= 4; s++) second({k.rate});
        EXPECT_FALSE(ts::peer_closed(fd, 20)) << k.rate << " B/s: closed within the grace";
        for (int s = 5; s <= 16; s++) second({k.rate});
        got[0] += ts::recv_exact(fd, kBig, 50);
        EXPECT_EQ(ts::peer_closed(fd, 50), k.closed) << k.rate << " B/s";
        EXPECT_TRUE(got[0] == pattern(got[0].size())) << "the bytes sent are the file's";
        EXPECT_GE(got[0].size(), (size_t)(k.rate * (k.closed ? 4 : 15))) << k.rate;
        reader_port[0] = 0;
    }
}

// A response without progress is closed once the write-idle limit has
// passed since its last byte (the rate floor off here); a trickle of bytes
// keeps it going.
TEST_F(SlowTest, WriteIdleLimitClosesAResponseWithoutProgress) {
    restart([] {
        EXPECT_EQ(httpd_set_write_idle_timeout(1500), 0);
        EXPECT_EQ(httpd_set_rate_floor(0, 0), 0);
    });
    EXPECT_EQ(httpd_set_write_idle_timeout(1000), -1) << "changed while the server runs";
    EXPECT_EQ(httpd_set_rate_floor(240, 500), -1);
    EXPECT_EQ(httpd_set_pressure_floor(4096, 200), -1);
    int still = reader(0), trickle = reader(1);
    for (int s = 1; s <= 14; s++) second({0, 10});
    EXPECT_FALSE(ts::peer_closed(still, 20)) << "closed before the limit";
    for (int s = 15; s <= 21; s++) second({0, 10}); // the sweep runs every 5 s
    EXPECT_TRUE(ts::peer_closed(still, 50));
    EXPECT_FALSE(ts::peer_closed(trickle, 20));
}

// With every record in use a newcomer takes the record of the slowest
// response below the pressure floor (4096 bytes a second), once that one is
// past its grace of 2 s; a response above the floor and requests owed an
// answer are never taken, and newcomers then wait.
TEST_F(SlowTest, PressureTakesTheSlowestResponsePastItsGrace) {
    int stopped = reader(0), slow = reader(1), fast = reader(2);
    const std::vector<int64_t> rates = {0, 1000, 20000};
    hold_up_to(HTTPD_MAX_CONNS);
    int first = open_conn();
    ASSERT_TRUE(ts::send_all(first, "GET /hold?n=1 HTTP/1.1\r\n\r\n"));
    second(rates);
    EXPECT_FALSE(ts::peer_closed(stopped, 20)) << "taken within its grace";
    EXPECT_EQ(seen_order(), "");
    for (int s = 2; s <= 4; s++) second(rates);
    EXPECT_TRUE(ts::peer_closed(stopped, 50)) << "the slowest goes first";
    EXPECT_FALSE(ts::peer_closed(slow, 20));
    EXPECT_EQ(seen_order(), "1");
    int next = open_conn();
    ASSERT_TRUE(ts::send_all(next, "GET /hold?n=2 HTTP/1.1\r\n\r\n"));
    second(rates);
    EXPECT_TRUE(ts::peer_closed(slow, 50)) << "1000 B/s is below the floor";
    EXPECT_EQ(seen_order(), "12");
    int last = open_conn();
    ASSERT_TRUE(ts::send_all(last, "GET /hold?n=3 HTTP/1.1\r\n\r\n"));
    for (int s = 0; s < 4; s++) second(rates);
    EXPECT_FALSE(ts::peer_closed(fast, 20)) << "20000 B/s is above the floor";
    EXPECT_FALSE(ts::peer_closed(last, 20)) << "a newcomer waits, it is not closed";
    EXPECT_EQ(seen_order(), "12");
    // The three are answered, and each answer ends its connection: the first
    // two while the last newcomer waits, the last one within the claim grace
    // after newcomers were seen waiting.
    released = 3;
    for (int fd : {first, next, last}) EXPECT_EQ(ts::recv_exact(fd, kHeldClosing.size()), kHeldClosing);
    EXPECT_FALSE(ts::peer_closed(fast, 20));
}

// Newcomers beyond the table wait in the listen queue while no record can
// be had, and are taken in the order they came as records free.  An answer
// given while others wait ends its connection.
TEST_F(SlowTest, AcceptPausesAndResumesInOrder) {
    hold_up_to(HTTPD_MAX_CONNS - 1);
    int fresh = open_conn(); // sends nothing: taken after the grace
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == HTTPD_MAX_CONNS; }));
    int waiting[3];
    for (int i = 0; i < 3; i++) {
        waiting[i] = open_conn();
        ASSERT_TRUE(ts::send_all(waiting[i], "GET /hold?n=" + std::to_string(i + 1) + " HTTP/1.1\r\n\r\n"));
        ts::run_passes(2);
    }
    ts::advance_ticks(HTTPD_CLAIM_GRACE_TICKS - 10);
    ts::run_passes(3);
    EXPECT_EQ(seen_order(), "") << "a connection inside its grace was taken";
    EXPECT_FALSE(ts::peer_closed(fresh, 20));
    ts::advance_ticks(10);
    ts::run_passes(3);
    ASSERT_TRUE(ts::wait_for([] { return seen_count.load() == 1; }));
    EXPECT_TRUE(ts::peer_closed(fresh, 50));
    EXPECT_EQ(seen_order(), "1");
    for (int i = 0; i < 3; i++) {
        released = i + 1;
        ts::run_passes(3);
        // The last one too is answered within the claim grace after others
        // waited, so it ends its connection as well.
        EXPECT_EQ(ts::recv_exact(waiting[i], kHeldClosing.size()), kHeldClosing) << i;
        if (i < 2) {
            EXPECT_TRUE(ts::peer_closed(waiting[i], 1000)) << i;
            EXPECT_TRUE(ts::wait_for([i] { return seen_count.load() == i + 2; })) << i;
            EXPECT_EQ(seen_order(), std::string("123").substr(0, (size_t)i + 2));
        }
    }
}

// A connection that has not sent its whole request (nothing yet, or part of
// its header) keeps its record for the claim grace: the next newcomer waits
// meanwhile, and then takes it.
TEST_F(SlowTest, ConnectionWithoutItsRequestKeepsItsRecordForTheGrace) {
    for (const char *sent : {"", "GET /hold?n=1 HTTP/1.1\r\nX-Half: "}) {
        hold_up_to(HTTPD_MAX_CONNS - 1);
        int young = open_conn();
        ASSERT_TRUE(ts::send_all(young, sent));
        ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == HTTPD_MAX_CONNS; }));
        ts::run_passes(2);
        int newcomer = open_conn();
        ASSERT_TRUE(ts::send_all(newcomer, "GET /x.html HTTP/1.1\r\n\r\n"));
        ts::run_passes(3);
        ts::advance_ticks(HTTPD_CLAIM_GRACE_TICKS - 10);
        ts::run_passes(3);
        EXPECT_FALSE(ts::peer_closed(young, 50)) << "taken at once: '" << sent << "'";
        EXPECT_EQ(ts::recv_exact(newcomer, 1, 50), "");
        ts::advance_ticks(10);
        ts::run_passes(3);
        EXPECT_TRUE(ts::peer_closed(young, 1000)) << sent;
        // Answered while others were seen waiting a moment ago, its answer ends
        // its connection.
        std::string want = ts::not_found("/x.html");
        want.insert(want.find("\r\n") + 2, "Connection: close\r\n");
        EXPECT_EQ(ts::recv_exact(newcomer, want.size()), want) << sent;
        // Everything closed for the next case.
        released = 100;
        for (int fd : fds) rs::close_socket(fd);
        fds.clear();
        ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; }));
        released = 0;
    }
}

// A file of a write-protected image holds none of the drive's ten handles
// while it is sent: twelve clients that stop reading it leave every handle
// free, and other files are served beside them.
TEST_F(SlowTest, ImageFilesHoldNoHandleWhileTheyAreSent) {
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    for (int i = 0; i < 12; i++) reader(i, "/img.bin");
    second(std::vector<int64_t>(12, 0));
    EXPECT_EQ(free_handles(), 10);
    for (const char *path : {"/small.txt", "/big.bin"}) {
        std::string r = ts::exchange(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(r.substr(r.find("\r\n\r\n") + 4) == (path[1] == 's' ? "tiny" : pattern(kBig))) << path;
    }
    // Read at last, each of them gets the image's bytes whole.
    for (int s = 0; s < 10 && got[11].size() < kBig; s++) second(std::vector<int64_t>(12, kBig));
    for (int i = 0; i < 12; i++) EXPECT_TRUE(got[i] == pattern(kBig)) << i << ": " << got[i].size() << " bytes";
}

// Clients that read a file of the writable drive slowly hold its handles,
// but not for good: while a request waits for a handle, the slowest of them
// below the pressure floor gives its handle up once past the grace.
TEST_F(SlowTest, SlowReadersOfAWritableDriveGiveTheirHandlesUp) {
    std::vector<int64_t> rates(10, 500);
    rates[3] = 0;
    for (int i = 0; i < 10; i++) reader(i);
    int waiting = open_conn();
    ASSERT_TRUE(ts::send_all(waiting, "GET /big.bin HTTP/1.0\r\n\r\n"));
    second(rates);
    EXPECT_EQ(ts::recv_exact(waiting, 1, 20), "") << "a handle freed within the grace";
    for (int s = 2; s <= 3; s++) second(rates);
    EXPECT_TRUE(ts::peer_closed(reader_fd[3], 50)) << "the slowest gives its handle up";
    std::string r = ts::recv_until_close(waiting);
    EXPECT_TRUE(r.substr(r.find("\r\n\r\n") + 4) == pattern(kBig)) << r.size() << " bytes";
    for (int i = 0; i < 10; i++) {
        if (i == 3) continue;
        EXPECT_FALSE(ts::peer_closed(reader_fd[i], 5)) << i;
    }
}

} // namespace
