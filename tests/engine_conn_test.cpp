// Connection handling over real sockets: the connection limit, the idle
// sweep driven through plat_ticks, stopping with connections open, and
// socket numbers above the select limit of old.
#include <gtest/gtest.h>

#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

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
    // Sends the request, to be answered later.
    static bool answers_later(int fd) { return ts::send_all(fd, kRequest); }
    static bool active_is(uint32_t n) {
        return ts::wait_for([n] { return httpd_get_counts().conns_active == n; });
    }
};

// With all 48 records in use a newcomer takes the record of the connection
// that has waited longest for a next request without a byte of it, once it
// has waited for the claim grace; the others are unaffected.
TEST_F(ConnTest, FortyNinthTakesTheRecordOfTheLongestIdle) {
    std::vector<int> fds;
    for (int i = 0; i < HTTPD_MAX_CONNS; i++) {
        fds.push_back(ts::connect_to(ts::server_port()));
        ASSERT_GE(fds.back(), 0);
        // One answered request each, oldest first: idle keep-alive connections.
        ASSERT_TRUE(answers(fds.back())) << i;
        ts::advance_ticks(1);
    }
    ASSERT_TRUE(active_is(HTTPD_MAX_CONNS));
    ts::advance_ticks(HTTPD_CLAIM_GRACE_TICKS);
    for (int round = 0; round < 3; round++) {
        int extra = ts::connect_to(ts::server_port());
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(answers(extra)) << round;
        EXPECT_TRUE(ts::peer_closed(fds[round], 2000)) << round;
        rs::close_socket(fds[round]);
        fds[round] = extra;
        ts::advance_ticks(1);
    }
    for (size_t i = 3; i < fds.size(); i++) EXPECT_TRUE(answers(fds[i])) << i;
    EXPECT_EQ(httpd_get_counts().conns_active, (uint32_t)HTTPD_MAX_CONNS);
    for (int fd : fds) rs::close_socket(fd);
    EXPECT_TRUE(active_is(0));
    // Every record is back in the free list, none lost.
    EXPECT_EQ(httpd_get_counts().conns_idle, httpd_get_counts().conns_created);
}

// Without an idle one, the connection whose unfinished header began longest
// ago makes room; idle ones go first even when they are younger.  Both only
// once they are older than the claim grace.
TEST_F(ConnTest, FortyNinthTakesTheOldestUnfinishedHeaderWhenNoneIsIdle) {
    std::vector<int> fds;
    for (int i = 0; i < HTTPD_MAX_CONNS; i++) {
        fds.push_back(ts::connect_to(ts::server_port()));
        ASSERT_TRUE(ts::send_all(fds.back(), "GET /x.html HTTP/1.1\r\nX-Half: ")) << i;
        ASSERT_TRUE(ts::wait_for([i] { return httpd_get_counts().conns_active == (uint32_t)i + 1; }));
        ts::run_passes(2);
        ts::advance_ticks(1);
    }
    // One idle connection, the youngest of all.
    ASSERT_TRUE(ts::send_all(fds[47], "1\r\n\r\n"));
    ASSERT_EQ(ts::recv_exact(fds[47], ts::not_found("/x.html").size()), ts::not_found("/x.html"));
    ts::run_passes(2);
    ts::advance_ticks(HTTPD_CLAIM_GRACE_TICKS);
    // Newcomers that begin their headers at once.
    int a = ts::connect_to(ts::server_port());
    ASSERT_TRUE(ts::send_all(a, "GET /x.html HTTP/1.1\r\n"));
    EXPECT_TRUE(ts::peer_closed(fds[47], 2000)); // the idle one went first
    ts::advance_ticks(1);
    int b = ts::connect_to(ts::server_port());
    ASSERT_TRUE(ts::send_all(b, "GET /x.html HTTP/1.1\r\n"));
    EXPECT_TRUE(ts::peer_closed(fds[0], 2000)); // then the oldest header
    EXPECT_TRUE(answers(a));
    EXPECT_TRUE(answers(b));
    for (int i = 1; i < 47; i++) {
        ASSERT_TRUE(ts::send_all(fds[i], "1\r\n\r\n"));
        EXPECT_EQ(ts::recv_exact(fds[i], ts::not_found("/x.html").size()), ts::not_found("/x.html")) << i;
    }
    for (int fd : fds) rs::close_socket(fd);
    rs::close_socket(a);
    rs::close_socket(b);
}

// A request that waits for its servlet is owed a response and is never
// taken for a newcomer: with 48 of them newcomers wait in the listen queue,
// unanswered but not closed, and are served once records free.  Each of
// the 48 gets its answer.
std::atomic<bool> hold_release{false};
int32_t hold_servlet(httpd_conn *c) {
    if (!hold_release.load()) return HTTPD_LATER;
    httpd_printf(c, "held");
    return HTTPD_OK;
}

TEST_F(ConnTest, FortyNinthWaitsWhileEveryConnectionIsOwedAResponse) {
    hold_release = false;
    ASSERT_EQ(httpd_add_servlet(hold_servlet, "hold"), 0);
    std::vector<int> fds;
    for (int i = 0; i < HTTPD_MAX_CONNS; i++) {
        fds.push_back(ts::connect_to(ts::server_port()));
        ASSERT_TRUE(ts::send_all(fds.back(), "GET /hold HTTP/1.1\r\n\r\n"));
    }
    ASSERT_TRUE(active_is(HTTPD_MAX_CONNS));
    ts::run_passes(2);
    std::vector<int> extra;
    for (int round = 0; round < 3; round++) {
        extra.push_back(ts::connect_to(ts::server_port()));
        ASSERT_GE(extra.back(), 0);
        ASSERT_TRUE(answers_later(extra.back()));
    }
    for (int i = 0; i < 3; i++) {
        ts::advance_ticks(HTTPD_CLAIM_GRACE_TICKS);
        ts::run_passes(3);
    }
    for (int fd : extra) EXPECT_FALSE(ts::peer_closed(fd, 100)) << "a newcomer was closed";
    EXPECT_EQ(httpd_get_counts().conns_active, (uint32_t)HTTPD_MAX_CONNS);
    hold_release = true;
    // An answer given while newcomers wait ends its connection.
    const std::string held = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: 4\r\n"
                             "Content-Type: text/html\r\n\r\nheld";
    const std::string held_closing = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
                                     "Content-Length: 4\r\nContent-Type: text/html\r\n\r\nheld";
    int closing = 0;
    for (int fd : fds) {
        std::string got = ts::recv_exact(fd, held.size());
        if (got.size() == held.size() && got != held) {
            got += ts::recv_exact(fd, held_closing.size() - held.size());
            EXPECT_EQ(got, held_closing);
            EXPECT_TRUE(ts::peer_closed(fd, 2000));
            closing++;
        } else {
            EXPECT_EQ(got, held);
        }
        rs::close_socket(fd);
    }
    EXPECT_GT(closing, 0);
    // Answered a moment after newcomers waited, they end their connections.
    std::string want = ts::not_found("/x.html");
    want.insert(want.find("\r\n") + 2, "Connection: close\r\n");
    for (int fd : extra) {
        EXPECT_EQ(ts::recv_exact(fd, want.size()), want);
        rs::close_socket(fd);
    }
}

// A request header must be whole within the header deadline (1000 ticks by
// default) of its first byte, however its bytes trickle in; the time before
// the first byte does not count, and a whole header is not bound by it.
TEST_F(ConnTest, HeaderDeadlineCountsFromTheFirstByte) {
    int fd = ts::connect_to(ts::server_port());
    ASSERT_TRUE(active_is(1));
    ts::advance_ticks(2000); // waiting for a first byte is the idle sweep's business
    ts::run_passes(2);
    ASSERT_TRUE(ts::send_all(fd, "GET /x.html HTTP/1.1\r\n"));
    ts::run_passes(2);
    for (int i = 0; i < 9; i++) {
        ts::advance_ticks(100);
        ASSERT_TRUE(ts::send_all(fd, "X: 1\r\n")) << i;
        ts::run_passes(2);
    }
    ts::advance_ticks(99); // 999 ticks after the first byte
    ts::run_passes(2);
    EXPECT_FALSE(ts::peer_closed(fd, 50));
    ts::advance_ticks(11);
    ts::run_passes(2);
    EXPECT_TRUE(ts::peer_closed(fd, 2000));
    rs::close_socket(fd);

    // A whole header 999 ticks after its first byte is answered, and the
    // next request has a deadline of its own.
    fd = ts::connect_to(ts::server_port());
    ASSERT_TRUE(ts::send_all(fd, "GET /x.html HTTP/1.1\r\n"));
    ts::run_passes(2);
    ts::advance_ticks(999);
    EXPECT_TRUE(answers(fd));
    ts::advance_ticks(999);
    EXPECT_TRUE(answers(fd));
    rs::close_socket(fd);
}

TEST(ConnHeaderTimeout, SetBeforeTheStartOnly) {
    EXPECT_EQ(httpd_set_header_timeout(0), -1);
    ASSERT_EQ(httpd_set_header_timeout(50), 0);
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    EXPECT_EQ(httpd_set_header_timeout(1000), -1); // the server runs
    int fd = ts::connect_to(ts::server_port());
    ASSERT_TRUE(ts::send_all(fd, "GET /x.html HTTP/1.1\r\n"));
    ts::run_passes(2);
    ts::advance_ticks(49);
    ts::run_passes(2);
    EXPECT_FALSE(ts::peer_closed(fd, 50));
    ts::advance_ticks(11);
    ts::run_passes(2);
    EXPECT_TRUE(ts::peer_closed(fd, 2000));
    rs::close_socket(fd);
    EXPECT_EQ(ts::stop_server(), 0);
    EXPECT_EQ(httpd_set_header_timeout(HTTPD_HEADER_TICKS), 0);
}

// A connection that sends nothing is closed by the first sweep at which 3000
// ticks have passed since it was accepted: between 3000 and 3500 ticks.
TEST_F(ConnTest, IdleConnectionIsSweptBetween3000And3500Ticks) {
    for (uint32_t offset : {0u, 137u, 499u}) {
        ts::advance_ticks(offset);
        ts::run_passes();
        uint32_t accepted_at = plat_ticks();
        int fd = ts::connect_to(ts::server_port());
        ASSERT_TRUE(active_is(1));
        uint32_t closed_at = 0;
        for (uint32_t step = 0; step < 40 && !closed_at; step++) {
            ts::advance_ticks(100);
            ts::run_passes();
            if (httpd_get_counts().conns_active == 0) closed_at = plat_ticks();
        }
        EXPECT_GE(closed_at - accepted_at, 3000u) << "offset " << offset;
        EXPECT_LE(closed_at - accepted_at, 3600u) << "offset " << offset; // one 100-tick step late at most
        EXPECT_TRUE(ts::peer_closed(fd, 1000));
        rs::close_socket(fd);
    }
}

TEST_F(ConnTest, ActivityRestartsTheIdleTime) {
    int fd = ts::connect_to(ts::server_port());
    ASSERT_TRUE(active_is(1));
    for (int i = 0; i < 5; i++) {
        ts::advance_ticks(2000);
        ASSERT_TRUE(answers(fd)) << "round " << i;
    }
    rs::close_socket(fd);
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
        rs::close_socket(fd);
    }
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0); // for TearDown
}

TEST_F(ConnTest, SecondRunWhileRunningChangesNothing) {
    EXPECT_EQ(httpd_run("/elsewhere", 1, 1), 0);
    int fd = ts::connect_to(ts::server_port());
    EXPECT_TRUE(answers(fd));
    rs::close_socket(fd);
}

TEST(ConnStop, StopOfAStoppedServerReturnsAtOnce) {
    EXPECT_EQ(httpd_is_running(), 0);
    EXPECT_EQ(httpd_stop(), 0);
}

#ifndef _WIN32
// Socket numbers above 1024 are served like any other: the readiness wait
// has no descriptor-number limit.  (Winsock handles are no descriptors.)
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
    for (int fd : fds) rs::close_socket(fd);
    EXPECT_EQ(ts::stop_server(), 0);
    for (int fd : filler) close(fd);
}
#endif

} // namespace
