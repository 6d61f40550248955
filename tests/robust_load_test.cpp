// Load and soak over loopback against the demo, bounded in count and time:
// persistent connections, churn, pipelined bursts, slow readers, the
// connection limit under load, and sessions beyond their limit and expiry.
// HTTPD_LOAD_SCALE multiplies the counts (1 by default; the soak command
// runs with more).  Every response is compared byte for byte, and at the
// end every connection record and output block is back in its pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/install.h"
#include "httpd/engine.h"
#include "tests/support/test_server.h"

namespace {

int scale() {
    const char *s = getenv("HTTPD_LOAD_SCALE");
    int v = s ? atoi(s) : 1;
    return v > 0 ? v : 1;
}

// Console lines of the servlets would flood the log under load: standard
// output goes to /dev/null while a load runs.
struct quiet_stdout {
    int saved;
    quiet_stdout() {
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quiet_stdout() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

const char *const kUrls[] = {"/",           "/chargen1?sc=5&ln=12", "/counter?c=7", "/chargen1?ln=1",
                             "/index.html", "/nothing.html"};
enum { URL_COUNT = sizeof kUrls / sizeof *kUrls };

class Load : public ::testing::Test {
  protected:
    std::string golden[URL_COUNT];

    void SetUp() override {
        ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
        quiet_stdout q;
        ASSERT_EQ(install_servlets(), 0);
        // The answers of a quiet server are the reference for the loaded one.
        int fd = ts::connect_to(ts::server_port());
        for (int i = 0; i < URL_COUNT; i++) {
            ts::send_all(fd, request(i));
            golden[i] = ts::recv_response(fd);
            ASSERT_EQ(golden[i].substr(0, 9), "HTTP/1.1 ") << kUrls[i];
        }
        close(fd);
    }
    void TearDown() override {
        // Everything went back to its pool: no record, block or waiter lost.
        ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; }, 5000));
        ts::run_passes();
        httpd_counts k = httpd_get_counts();
        EXPECT_EQ(k.conns_idle, k.conns_created);
        EXPECT_EQ(k.blocks_in_pool, k.blocks_created);
        EXPECT_EQ(k.blocks_waiting, 0u);
        EXPECT_EQ(ts::stop_server(), 0);
    }
    static std::string request(int url) { return std::string("GET ") + kUrls[url] + " HTTP/1.1\r\n\r\n"; }
};

TEST_F(Load, FortyEightPersistentConnections) {
    const int per_conn = 40 * scale();
    std::atomic<int> bad{0}, done{0};
    std::string first_bad;
    {
        quiet_stdout q;
        std::vector<std::thread> clients;
        for (int t = 0; t < HTTPD_MAX_CONNS; t++)
            clients.emplace_back([&, t] {
                int fd = ts::connect_to(ts::server_port());
                for (int i = 0; i < per_conn; i++) {
                    int url = (t + i) % URL_COUNT;
                    std::string got;
                    if (!ts::send_all(fd, request(url)) || (got = ts::recv_response(fd, 10000)) != golden[url]) {
                        if (bad++ == 0) first_bad = std::string(kUrls[url]) + " got: " + got.substr(0, 300);
                        break;
                    }
                    done++;
                }
                close(fd);
            });
        for (auto &c : clients) c.join();
    }
    EXPECT_EQ(bad.load(), 0) << first_bad;
    EXPECT_EQ(done.load(), HTTPD_MAX_CONNS * per_conn);
}

TEST_F(Load, ConnectionChurn) {
    const int per_thread = 1000 * scale();
    std::atomic<int> bad{0};
    {
        quiet_stdout q;
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; t++)
            clients.emplace_back([&, t] {
                for (int i = 0; i < per_thread; i++) {
                    int url = (t + i) % URL_COUNT;
                    int fd = ts::connect_to(ts::server_port());
                    if (fd < 0 || !ts::send_all(fd, request(url)) || ts::recv_response(fd, 10000) != golden[url]) bad++;
                    if (fd >= 0) close(fd);
                }
            });
        for (auto &c : clients) c.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(Load, PipelinedBursts) {
    const int rounds = 10 * scale();
    // A burst that fills the 1024-byte receive buffer while a body is sent
    // closes the connection after that body: 36 requests of 24 bytes stay below.
    const int burst = 36;
    std::atomic<int> bad{0};
    {
        quiet_stdout q;
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; t++)
            clients.emplace_back([&, t] {
                int fd = ts::connect_to(ts::server_port());
                for (int r = 0; r < rounds; r++) {
                    std::string all, want;
                    for (int i = 0; i < burst; i++) {
                        int url = (t + i) % 2 ? 0 : 5; // "/" and the 404 page
                        all += std::string("GET ") + kUrls[url] + " HTTP/1.1\r\n\r\n";
                        want += golden[url];
                    }
                    if (!ts::send_all(fd, all) || ts::recv_exact(fd, want.size(), 10000) != want) bad++;
                }
                close(fd);
            });
        for (auto &c : clients) c.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

// Readers that stop mid-body hold their pages; everybody else is served
// meanwhile, and the slow readers get their pages whole when they read on.
TEST_F(Load, SlowReadersStopMidBody) {
    ts::set_auto_tick(true); // blocked sends are retried every 10 real ticks
    const std::string url = "/chargen1?ln=300";
    std::string page;
    {
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, "GET " + url + " HTTP/1.1\r\n\r\n");
        page = ts::recv_response(fd);
        close(fd);
    }
    ASSERT_GT(page.size(), 26000u); // about 27 KB in 26 output blocks
    std::vector<int> slow;
    for (int i = 0; i < 3; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 2048;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)ts::server_port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        ts::send_all(fd, "GET " + url + " HTTP/1.1\r\n\r\n");
        slow.push_back(fd);
    }
    usleep(300 * 1000);
    for (int i = 0; i < 20 * scale(); i++) {
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, request(0));
        EXPECT_EQ(ts::recv_response(fd), golden[0]);
        close(fd);
    }
    for (int fd : slow) {
        EXPECT_EQ(ts::recv_exact(fd, page.size(), 20000), page);
        close(fd);
    }
    ts::set_auto_tick(false);
}

// Crowds that hold every record: 48 idle keep-alive connections (what
// eight browsers keep open), or 48 that trickle their headers a byte at a
// time.  Newcomers are served within a second each, in real time.
enum crowd_kind { CROWD_IDLE, CROWD_TRICKLE };

static void crowd_then_newcomers(Load *t, crowd_kind kind, const std::string &golden_index) {
    ts::set_auto_tick(true);
    std::vector<int> crowd;
    for (int i = 0; i < HTTPD_MAX_CONNS; i++) {
        int fd = ts::connect_to(ts::server_port());
        ASSERT_GE(fd, 0);
        if (kind == CROWD_IDLE) {
            ASSERT_TRUE(ts::send_all(fd, "GET /index.html HTTP/1.1\r\n\r\n"));
            ASSERT_EQ(ts::recv_response(fd), golden_index) << i;
        } else {
            ASSERT_TRUE(ts::send_all(fd, "GET /index.html HTTP/1.1\r\nX-Slow: "));
        }
        crowd.push_back(fd);
    }
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == HTTPD_MAX_CONNS; }));
    std::atomic<bool> trickling{kind == CROWD_TRICKLE};
    std::thread trickler([&] {
        while (trickling.load()) {
            for (int fd : crowd) send(fd, "x", 1, MSG_NOSIGNAL);
            usleep(100 * 1000);
        }
    });
    std::string closing_index = golden_index;
    closing_index.insert(closing_index.find("\r\n") + 2, "Connection: close\r\n");
    int served = 0;
    double slowest = 0;
    for (int i = 0; i < 20; i++) {
        auto start = std::chrono::steady_clock::now();
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, "GET /index.html HTTP/1.1\r\n\r\n");
        std::string r = ts::recv_response(fd, 1000);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, took);
        // Answered just after it waited for a record, a newcomer's answer may
        // end its connection, so that the records go round.
        served += (r == golden_index || r == closing_index) && took < 1.0;
        close(fd);
    }
    trickling = false;
    trickler.join();
    for (int fd : crowd) close(fd);
    ts::set_auto_tick(false);
    EXPECT_EQ(served, 20) << "slowest newcomer: " << slowest << " s";
    (void)t;
}

TEST_F(Load, NewcomersAreServedPastFortyEightIdleConnections) { crowd_then_newcomers(this, CROWD_IDLE, golden[4]); }

TEST_F(Load, NewcomersAreServedPastFortyEightTricklingHeaders) { crowd_then_newcomers(this, CROWD_TRICKLE, golden[4]); }

TEST_F(Load, SessionsBeyondTheLimitAndExpired) {
    for (int round = 0; round < 3 * scale(); round++) {
        // 16 fill the memory; each one after takes the place of the oldest.
        for (int i = 0; i < 24; i++) {
            std::string r = ts::exchange("GET /chargen2 HTTP/1.0\r\n\r\n");
            ASSERT_EQ(r.substr(0, 17), "HTTP/1.0 200 OK\r\n") << "round " << round << " session " << i;
        }
        ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().sessions == 16; }));
        EXPECT_EQ(httpd_get_counts().session_used, 16u * 124u);
        ts::advance_ticks(12000 + 500);
        ts::run_passes(3);
        ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().sessions == 0; }));
        EXPECT_EQ(httpd_get_counts().session_used, 0u);
    }
}

} // namespace
