// Registration against start and stop: other threads register and remove
// servlets, and ask the server how it is, at every moment of a start or a
// stop.  Each call takes effect or returns -1; none touches a lock or an
// entry that is gone (run under AddressSanitizer and ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "httpd/engine.h"
#include "httpd/httpd.h"
#include "tests/support/test_server.h"

namespace {

int32_t page_a(httpd_conn *c) { return httpd_printf(c, "a") > 0 ? HTTPD_OK : HTTPD_ERROR; }
int32_t page_b(httpd_conn *c) { return httpd_printf(c, "b") > 0 ? HTTPD_OK : HTTPD_ERROR; }
int32_t page_c(httpd_conn *c) { return httpd_printf(c, "c") > 0 ? HTTPD_OK : HTTPD_ERROR; }
int32_t page_d(httpd_conn *c) { return httpd_printf(c, "d") > 0 ? HTTPD_OK : HTTPD_ERROR; }

TEST(RegistryStopRace, RegistrationFromOtherThreadsWhileTheServerStartsAndStops) {
    const servlet_fn fns[] = {page_a, page_b, page_c, page_d};
    const char *const names[] = {"a", "b", "c", "d"};
    std::atomic<bool> go{true};
    std::atomic<int> added{0}, removed{0}, refused{0}, odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            while (go.load()) {
                int32_t r = httpd_add_servlet(fns[t], names[t]);
                (r == 0 ? added : r == -1 ? refused : odd)++;
                r = httpd_remove_servlet(fns[t]);
                (r == 0 ? removed : r == -1 ? refused : odd)++;
            }
        });
    threads.emplace_back([&] {
        // The calls that only look at the server.
        while (go.load()) {
            int32_t running = httpd_is_running();
            int32_t port = httpd_port();
            httpd_counts k = httpd_get_counts();
            if (running < 0 || port < -1 || k.servlets > 4) odd++;
        }
    });
    const int rounds = 40;
    int served = 0;
    for (int round = 0; round < rounds; round++) {
        ASSERT_GT(ts::start_server({.auto_tick = false, .ram_drive = false}), 0) << round;
        // A second start while the server runs changes nothing.
        EXPECT_EQ(httpd_run("/", 1024, 0), 0);
        if (round % 4 == 0) {
            std::string r = ts::exchange("GET /a HTTP/1.0\r\n\r\n", 2000);
            EXPECT_EQ(r.substr(0, 9), "HTTP/1.0 ") << round;
            served += r.find("\r\n\r\na") != std::string::npos;
        }
        if (round % 2) usleep(2000);
        ASSERT_EQ(ts::stop_server(), 0) << round;
        EXPECT_EQ(httpd_get_counts().servlets, 0u) << round;
    }
    go = false;
    for (auto &t : threads) t.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_GT(added.load(), 0);
    EXPECT_GT(refused.load(), 0);
    // Stopped: nothing can be registered, and nothing is left registered.
    EXPECT_EQ(httpd_add_servlet(page_a, "a"), -1);
    EXPECT_EQ(httpd_remove_servlet(page_a), -1);
    EXPECT_EQ(httpd_get_counts().servlets, 0u);
    RecordProperty("served_by_servlet", served);
}

// Two starts at once: one runs the loop, the other returns 0 at once.
TEST(RegistryStopRace, TwoStartsAtOnceRunOneLoop) {
    httpd_set_port(0);
    std::atomic<int> returned{0};
    std::thread first([&] {
        httpd_run("/", 4096, 0);
        returned++;
    });
    std::thread second([&] {
        httpd_run("/", 4096, 0);
        returned++;
    });
    ASSERT_TRUE(ts::wait_for([] { return httpd_is_running() != 0; }));
    // One of the two has returned at once; the other runs until the stop.
    EXPECT_TRUE(ts::wait_for([&] { return returned.load() == 1; }));
    EXPECT_EQ(httpd_stop(), 0);
    first.join();
    second.join();
    EXPECT_EQ(returned.load(), 2);
}

} // namespace
