// Requests that each need most of the output pool, many at once: every one
// is served in turn without the idle sweep having to break a deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

#include "httpd/engine.h"
#include "tests/support/test_server.h"

namespace {

// Reserves 28 of the 31 blocks that a 32768-byte limit allows, then prints
// a page that fills them.
int32_t big_page(httpd_conn *c) {
    int32_t r = httpd_reserve_output(c, 28 * 1024);
    if (r != 0) return r;
    for (int i = 0; i < 28 * 16; i++) httpd_printf(c, "%063d\n", i);
    return HTTPD_OK;
}

TEST(ServletStarvation, SixteenLargePagesAtOnceAreAllServed) {
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0); // no sweep can help
    ASSERT_EQ(httpd_add_servlet(big_page, "big"), 0);
    std::string want;
    {
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, "GET /big HTTP/1.1\r\n\r\n");
        want = ts::recv_response(fd);
        close(fd);
    }
    ASSERT_EQ(want.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    for (int round = 0; round < 3; round++) {
        std::atomic<int> good{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 16; i++)
            clients.emplace_back([&] {
                int fd = ts::connect_to(ts::server_port());
                ts::send_all(fd, "GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n");
                if (ts::recv_exact(fd, 2 * want.size(), 10000) == want + want) good++;
                close(fd);
            });
        for (auto &t : clients) t.join();
        EXPECT_EQ(good.load(), 16) << "round " << round;
    }
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; }));
    ts::run_passes();
    httpd_counts k = httpd_get_counts();
    EXPECT_EQ(k.blocks_in_pool, k.blocks_created);
    EXPECT_EQ(k.blocks_waiting, 0u);
    EXPECT_EQ(ts::stop_server(), 0);
}

} // namespace
