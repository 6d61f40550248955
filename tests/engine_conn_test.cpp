// Connection handling over real sockets: the connection limit, the idle
// sweep driven through sys_ticks, stopping with connections open, and
// socket numbers above the select limit of old.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "httpd/engine.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

namespace {

const std::string kRequest = "GET /x.html HTTP/1.1\r\n\r\n";

class ConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ts::server_options o;
        o.auto_tick = false;
        ASSERT_GT(ts::start_server(o), 0);
    }
    void TearDown() override { EXPECT_EQ(ts::stop_server(), 0); }

    static bool answers(int fd) {
        const std::string want = ts::not_found("/x.html");
        return ts::send_all(fd, kRequest) && ts::recv_exact(fd, want.size()) == want;
    }
    static bool active_is(uint32_t n) {
        return ts::wait_for([n] { return httpd_get_counts().conns_active == n; });
    }
};

TEST_F(ConnTest, FortyNinthConnectionIsClosedAtOnce) {
    std::vector<int> fds;
    for (int i = 0; i < HTTPD_MAX_CONNS; i++) {
        fds.push_back(ts::connect_to(ts::server_port()));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(active_is(HTTPD_MAX_CONNS));
    int extra = ts::connect_to(ts::server_port());
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(ts::peer_closed(extra, 2000));
    close(extra);
    for (int fd : fds) EXPECT_TRUE(answers(fd));
    EXPECT_EQ(httpd_get_counts().conns_active, (uint32_t)HTTPD_MAX_CONNS);
    for (int fd : fds) close(fd);
    EXPECT_TRUE(active_is(0));
    // Every record is back in the free list, none lost.
    EXPECT_EQ(httpd_get_counts().conns_idle, httpd_get_counts().conns_created);
}

// A connection that sends nothing is closed by the first sweep at which 3000
// ticks have passed since it was accepted: between 3000 and 3500 ticks.
TEST_F(ConnTest, IdleConnectionIsSweptBetween3000And3500Ticks) {
    for (uint32_t offset : {0u, 137u, 499u}) {
        ts::advance_ticks(offset);
        ts::run_passes();
        uint32_t accepted_at = sys_ticks.load();
        int fd = ts::connect_to(ts::server_port());
        ASSERT_TRUE(active_is(1));
        uint32_t closed_at = 0;
        for (uint32_t step = 0; step < 40 && !closed_at; step++) {
            ts::advance_ticks(100);
            ts::run_passes();
            if (httpd_get_counts().conns_active == 0) closed_at = sys_ticks.load();
        }
        EXPECT_GE(closed_at - accepted_at, 3000u) << "offset " << offset;
        EXPECT_LE(closed_at - accepted_at, 3600u) << "offset " << offset; // one 100-tick step late at most
        EXPECT_TRUE(ts::peer_closed(fd, 1000));
        close(fd);
    }
}

TEST_F(ConnTest, ActivityRestartsTheIdleTime) {
    int fd = ts::connect_to(ts::server_port());
    ASSERT_TRUE(active_is(1));
    for (int i = 0; i < 5; i++) {
        ts::advance_ticks(2000);
        ASSERT_TRUE(answers(fd)) << "round " << i;
    }
    close(fd);
}

TEST_F(ConnTest, StopClosesOpenConnections) {
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) fds.push_back(ts::connect_to(ts::server_port()));
    ts::send_all(fds[0], "GET /x.html HTTP/1.1\r\nHost: a"); // a request half received
    ASSERT_TRUE(answers(fds[1]));
    ASSERT_TRUE(active_is(5));
    EXPECT_EQ(ts::stop_server(), 0);
    EXPECT_EQ(httpd_is_running(), 0);
    for (int fd : fds) {
        EXPECT_TRUE(ts::peer_closed(fd, 2000));
        close(fd);
    }
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0); // for TearDown
}

TEST_F(ConnTest, SecondRunWhileRunningChangesNothing) {
    EXPECT_EQ(httpd_run("/elsewhere", 1, 1), 0);
    int fd = ts::connect_to(ts::server_port());
    EXPECT_TRUE(answers(fd));
    close(fd);
}

TEST(ConnStop, StopOfAStoppedServerReturnsAtOnce) {
    EXPECT_EQ(httpd_is_running(), 0);
    EXPECT_EQ(httpd_stop(), 0);
}

// Socket numbers above 1024 are served like any other: the readiness wait
// has no descriptor-number limit.
TEST(ConnHighDescriptors, FortyEightConnectionsAboveDescriptor1024) {
    std::vector<int> filler;
    for (int i = 0; i < 1100; i++) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    ASSERT_GT(filler.back(), 1024) << "could not open enough descriptors";
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    std::vector<int> fds;
    for (int i = 0; i < HTTPD_MAX_CONNS; i++) fds.push_back(ts::connect_to(ts::server_port()));
    const std::string want = ts::not_found("/x.html");
    for (int round = 0; round < 3; round++)
        for (int fd : fds) {
            ASSERT_GT(fd, 1024);
            ASSERT_TRUE(ts::send_all(fd, kRequest));
            ASSERT_EQ(ts::recv_exact(fd, want.size()), want);
        }
    for (int fd : fds) close(fd);
    EXPECT_EQ(ts::stop_server(), 0);
    for (int fd : filler) close(fd);
}

} // namespace
