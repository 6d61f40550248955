// Deferred servlets against the real engine over 127.0.0.1: the output pool
// shared by waiting requests, sessions that end while a request is pending
// on them, and servlets unregistered while a request still uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "httpd/httpd.h"
#include "servlet/servlet.h"
#include "tests/support/test_server.h"
#include "tests/support/net_hooks.h"

namespace {

std::atomic<uint32_t> hold_bytes{0};
std::atomic<bool> release_pending{false};
std::atomic<int> hold_runs{0}, pend_runs{0}, gone_runs{0};
std::atomic<int32_t> pend_size_seen{-2};
std::mutex log_mutex;
std::vector<std::string> served; // "n" of each page request, in run order

// Takes hold_bytes of output and keeps them while release_pending is unset.
int32_t hold_servlet(httpd_conn *c) {
    hold_runs++;
    int32_t r = httpd_reserve_output(c, hold_bytes.load());
    if (r != 0) return r;
    if (!release_pending.load()) return HTTPD_LATER;
    httpd_printf(c, "held");
    return HTTPD_OK;
}

int32_t page_servlet(httpd_conn *c) {
    const char *n = httpd_get_param(c, "n");
    {
        std::lock_guard<std::mutex> g(log_mutex);
        served.push_back(n ? n : "");
    }
    httpd_printf(c, "page %s", n ? n : "");
    return HTTPD_OK;
}

// Wants two blocks in all: waits in the queue while the pool is exhausted.
int32_t big_servlet(httpd_conn *c) {
    int32_t r = httpd_reserve_output(c, 2048);
    if (r != 0) return r;
    httpd_printf(c, "big");
    return HTTPD_OK;
}

int32_t nop_servlet(httpd_conn *) { return HTTPD_OK; }

int32_t make_session_servlet(httpd_conn *c) {
    if (!httpd_session_create(c, 16, 60)) return HTTPD_ERROR;
    httpd_link_begin(c, "s", HTTPD_LINK_SID | HTTPD_LINK_BARE);
    httpd_link_print(c, nullptr);
    return HTTPD_OK;
}

// Pending until release_pending; touches its session's data on every run.
int32_t pend_servlet(httpd_conn *c) {
    pend_runs++;
    pend_size_seen = httpd_session_size(c);
    if (uint8_t *d = (uint8_t *)httpd_session_data(c)) d[15]++;
    if (!release_pending.load()) return HTTPD_LATER;
    httpd_printf(c, "size=%d", httpd_session_size(c));
    return HTTPD_OK;
}

// A session that needs the whole of the default session memory.
int32_t make_big_session_servlet(httpd_conn *c) {
    if (!httpd_session_create(c, 2048 - 28, 60)) return HTTPD_ERROR;
    httpd_printf(c, "big session");
    return HTTPD_OK;
}

int32_t kill_servlet(httpd_conn *c) {
    httpd_printf(c, "killed %d", httpd_session_destroy(c));
    return HTTPD_OK;
}

int32_t gone_servlet(httpd_conn *) {
    gone_runs++;
    return HTTPD_LATER;
}

// 496 lines of 62 digits and CR LF: exactly the 31744 bytes of 31 blocks.
std::string big_page_text() {
    std::string s;
    char line[80];
    for (unsigned i = 0; i < 496; i++) {
        snprintf(line, sizeof line, "%062u\r\n", i);
        s += line;
    }
    return s;
}

int32_t big_page_servlet(httpd_conn *c) {
    int32_t r = httpd_reserve_output(c, 31744);
    if (r != 0) return r;
    for (unsigned i = 0; i < 496; i++) httpd_printf(c, "%062u\n", i);
    return HTTPD_OK;
}

std::string ok_response(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + body;
}

std::string error_page(const std::string &status, const std::string &message, const std::string &path) {
    return "<html><head>\r\n<title>" + status + "</title>\r\n</head><body>\r\n<h1>" + message +
           "</h1>\r\n<hr><br>\r\n<code><b>File:  " + path + "</b></code>\r\n</body></html>\r\n";
}

std::string page_response(const std::string &status, const std::string &message, const std::string &path,
                          bool servlet) {
    std::string page = error_page(status, message, path);
    return "HTTP/1.1 " + status + "\r\n" + (servlet ? "Cache-Control: no-cache\r\n" : "") +
           "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// Sends would block while `stall` is set, after `stall_allowance` more
// sends have gone through.
std::atomic<bool> stall{false};
std::atomic<int> stall_allowance{0}, stall_refusals{0};

int stalling_send(net_socket s, const void *buf, int len) {
    if (stall.load() && stall_allowance.fetch_sub(1) <= 0) {
        stall_refusals++;
        net_set_last_error(NET_EWOULDBLOCK);
        return -1;
    }
    return net_system_ops.send(s, buf, len);
}

struct PoolTest : ::testing::Test {
    void SetUp() override {
        hold_bytes = 0;
        release_pending = false;
        hold_runs = pend_runs = gone_runs = 0;
        pend_size_seen = -2;
        served.clear();
        stall = false;
        stall_refusals = 0;
    }
    void TearDown() override {
        if (httpd_is_running()) {
            EXPECT_EQ(ts::stop_server(), 0);
        }
        net_sys = net_system_ops;
    }
    void start(uint32_t out_limit) {
        ts::server_options o;
        o.out_limit = out_limit;
        ASSERT_GT(ts::start_server(o), 0);
        for (auto [fn, name] : {std::pair<servlet_fn, const char *>{hold_servlet, "hold"},
                                {page_servlet, "page"},
                                {big_servlet, "big"},
                                {nop_servlet, "nop"},
                                {make_session_servlet, "mk"},
                                {make_big_session_servlet, "mkbig"},
                                {pend_servlet, "pend"},
                                {kill_servlet, "kill"},
                                {gone_servlet, "gone"},
                                {big_page_servlet, "bigpage"}})
            ASSERT_EQ(httpd_add_servlet(fn, name), 0);
    }
    static int open_request(const std::string &path) {
        int fd = ts::connect_to(ts::server_port());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(ts::send_all(fd, "GET " + path + " HTTP/1.1\r\n\r\n"));
        return fd;
    }
    static std::string get(const std::string &path) {
        int fd = open_request(path);
        std::string r = ts::recv_response(fd);
        close(fd);
        return r;
    }
    // A servlet that returned HTTPD_LATER runs again when the loop visits its
    // connection on a pass with other traffic: provide that traffic until
    // the response on `fd` arrives.
    static std::string poke_until_response(int fd) {
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(get("/nop"), "HTTP/1.1 204 No Content\r\nCache-Control: no-cache\r\n\r\n");
            std::string r = ts::recv_response(fd, 20);
            if (!r.empty()) return r;
        }
        return "";
    }
};

// limit 3000: two blocks in all.
TEST_F(PoolTest, WaitingRequestsAreServedInTheirOrder) {
    start(3000);
    hold_bytes = 2048;
    int holder = open_request("/hold");
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().blocks_created == 2 && hold_runs > 0; }));
    int first = open_request("/page?n=1");
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().blocks_waiting == 1; }));
    int second = open_request("/page?n=2");
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().blocks_waiting == 2; }));
    {
        std::lock_guard<std::mutex> g(log_mutex);
        EXPECT_TRUE(served.empty()) << "neither runs while the pool is exhausted";
    }

    close(holder); // its close returns both blocks
    EXPECT_EQ(ts::recv_response(first), ok_response("page 1"));
    EXPECT_EQ(ts::recv_response(second), ok_response("page 2"));
    {
        std::lock_guard<std::mutex> g(log_mutex);
        EXPECT_EQ(served, (std::vector<std::string>{"1", "2"}));
    }
    EXPECT_TRUE(ts::wait_for([] {
        httpd_counts k = httpd_get_counts();
        return k.blocks_in_pool == 2 && k.blocks_waiting == 0 && k.blocks_created == 2;
    }));
    close(first);
    close(second);
}

TEST_F(PoolTest, AHalfClosedWaiterIsServedAndAGoneHolderGivesItsBlocksOn) {
    start(3000);
    hold_bytes = 1024;
    int holder = open_request("/hold");
    ASSERT_TRUE(ts::wait_for([] { return hold_runs > 0; }));
    int waiter = open_request("/big"); // second block, then waits for a third
    ASSERT_TRUE(ts::wait_for([] {
        httpd_counts k = httpd_get_counts();
        return k.blocks_waiting == 1 && k.blocks_created == 2;
    }));
    int next = open_request("/page?n=next");
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().blocks_waiting == 2; }));

    // A client that has finished sending may still wait for the answer: the
    // waiter keeps its place and its block after its end of input.
    shutdown(waiter, SHUT_WR);
    EXPECT_EQ(ts::recv_response(next, 300), "");
    EXPECT_EQ(httpd_get_counts().blocks_waiting, 2u);
    // A holder that has all it wanted and defers its page is given up when
    // its client goes: its block goes to the waiter, and the waiter's pair,
    // once its page is out, to the next.
    close(holder);
    EXPECT_EQ(ts::recv_until_close(waiter), ok_response("big"));
    EXPECT_EQ(ts::recv_response(next), ok_response("page next"));
    EXPECT_TRUE(ts::wait_for([] { return httpd_get_counts().blocks_waiting == 0; }));
    EXPECT_TRUE(ts::wait_for([] { return httpd_get_counts().blocks_in_pool == 2; }));
    close(waiter);
    close(next);
}

// The pending request's next run finds no session, whichever way it ended:
// destroyed by another request, or its memory taken by a newcomer that
// needs all of it.  Under ASan a use of the freed session would stop here.
TEST_F(PoolTest, ASessionEndedWhileARequestIsPendingOnIt) {
    const struct {
        const char *ender; // the request that ends the session ("@": its id)
        std::string answer;
        const char *note;
    } rows[] = {
        {"/kill?sid=@", ok_response("killed 0"), "destroyed"},
        {"/mkbig", ok_response("big session"), "its memory taken"},
    };
    for (const auto &r : rows) {
        start(32768);
        std::string made = get("/mk");
        size_t at = made.find("s?sid=");
        ASSERT_NE(at, std::string::npos) << made;
        std::string sid = made.substr(at + 6, 32);
        ASSERT_EQ(made, ok_response("s?sid=" + sid)) << r.note;

        int pending = open_request("/pend?sid=" + sid);
        ASSERT_TRUE(ts::wait_for([] { return pend_runs > 0; }));
        EXPECT_EQ(pend_size_seen.load(), 16) << r.note;

        std::string ender = r.ender;
        if (size_t p = ender.find('@'); p != std::string::npos) ender.replace(p, 1, sid);
        EXPECT_EQ(get(ender), r.answer) << r.note;
        // The counts are those of the last finished pass; the answer may
        // arrive before the pass that sent it has ended.
        EXPECT_TRUE(ts::wait_for([&] {
            return httpd_get_counts().sessions == (r.answer == ok_response("killed 0") ? 0u : 1u);
        })) << r.note;
        release_pending = true;
        EXPECT_EQ(poke_until_response(pending), ok_response("size=-1")) << r.note;
        EXPECT_EQ(pend_size_seen.load(), -1) << r.note;
        close(pending);

        EXPECT_EQ(get("/pend?sid=" + sid),
                  page_response("200 OK (session ID timed out)", "The requested session timed out.", "/pend", true))
            << r.note;
        EXPECT_EQ(ts::stop_server(), 0);
        release_pending = false;
        pend_runs = 0;
        pend_size_seen = -2;
    }
}

TEST_F(PoolTest, APendingRequestOfARemovedServletIsAnsweredNotFound) {
    start(32768);
    int pending = open_request("/gone");
    ASSERT_TRUE(ts::wait_for([] { return gone_runs > 0; }));
    ASSERT_EQ(httpd_remove_servlet(gone_servlet), 0);
    int runs_at_removal = gone_runs.load();
    EXPECT_EQ(poke_until_response(pending), page_response("404 File Not Found", "404 File Not Found", "/gone", true));
    EXPECT_EQ(gone_runs.load(), runs_at_removal) << "the handler does not run again";
    // The connection stays open, and the name now goes to the file lookup.
    EXPECT_TRUE(ts::send_all(pending, "GET /gone HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ts::recv_response(pending), page_response("404 File Not Found", "404 File Not Found", "/gone", false));
    close(pending);
}

TEST_F(PoolTest, RemovingAServletWhileItsPageIsSent) {
    ts::route_sends_through(stalling_send);
    start(32768);
    const std::string body = big_page_text();
    ASSERT_EQ(body.size(), 31744u);
    const std::string header = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: 31744\r\n"
                               "Content-Type: text/html\r\n\r\n";
    stall_allowance = 2; // the header and the first 1024 bytes
    stall = true;
    int fd = open_request("/bigpage");
    EXPECT_EQ(ts::recv_exact(fd, header.size() + 1024), header + body.substr(0, 1024));
    ASSERT_TRUE(ts::wait_for([] { return stall_refusals > 0; }));

    ASSERT_EQ(httpd_remove_servlet(big_page_servlet), 0);
    EXPECT_EQ(httpd_servlet_count(), 9u);
    stall = false;
    EXPECT_EQ(ts::recv_exact(fd, body.size() - 1024), body.substr(1024));
    EXPECT_TRUE(ts::wait_for([] { return httpd_get_counts().blocks_in_pool == 31; }));

    EXPECT_TRUE(ts::send_all(fd, "GET /bigpage HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ts::recv_response(fd), page_response("404 File Not Found", "404 File Not Found", "/bigpage", false));
    close(fd);
}

} // namespace
