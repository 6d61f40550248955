// The console writer against a console that nobody reads: standard output is
// a pipe that fills up.  Text of the server thread never waits; what does not
// fit is dropped whole and counted, the count follows once the console has
// caught up, and what was kept is in its order.  A console whose reader has
// gone: its lines are dropped and counted the same way, without a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "httpd/console.h"

namespace {

TEST(Console, AConsoleThatNobodyReadsDropsLinesAndCountsThem) {
    ASSERT_EQ(httpd_console_drain(3000), 0);
    fflush(stdout);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[0], F_SETPIPE_SZ, 4096); // a small pipe fills sooner; the ring is the buffer under test
    int saved = dup(1);
    ASSERT_EQ(dup2(p[1], 1), 1);

    // Far more text than the pipe and the ring hold together.
    const int lines = 4000;
    std::thread puts([&] {
        for (int i = 0; i < lines; i++) httpd_console_printf("line %05d of the console test\n", i);
    });
    // Nobody reads, and the thread still finishes: httpd_console_put never waits.
    puts.join();
    EXPECT_EQ(httpd_console_drain(0), -1) << "the console is still full";

    // Now the console is read: the kept lines in order, then the count.
    std::string out;
    char buf[4096];
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find("lines dropped)\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0)
            out.append(buf, (size_t)n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(httpd_console_drain(3000), 0);
    dup2(saved, 1);
    close(saved);
    close(p[1]);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    close(p[0]);

    size_t report = out.find("(");
    ASSERT_NE(report, std::string::npos) << out.size();
    unsigned dropped = 0;
    ASSERT_EQ(sscanf(out.c_str() + report, "(%u lines dropped)\n", &dropped), 1);
    EXPECT_EQ(out.substr(out.find('\n', report) + 1), "") << "the count comes last";
    std::string kept = out.substr(0, report);
    // Whole lines only, in increasing order, and every line either kept or
    // counted.
    int count = 0, last = -1;
    for (size_t at = 0; at < kept.size();) {
        size_t nl = kept.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        int n = -1;
        ASSERT_EQ(sscanf(kept.c_str() + at, "line %05d of the console test", &n), 1) << kept.substr(at, 40);
        ASSERT_EQ(nl - at, 30u); // "line NNNNN of the console test"
        EXPECT_GT(n, last);
        last = n;
        count++;
        at = nl + 1;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(count, 0);
    EXPECT_EQ(count + (int)dropped, lines);
}

// While the console keeps up, nothing is dropped and every line is out as
// soon as the writer had a moment.
TEST(Console, LinesReachAConsoleThatKeepsUpInOrder) {
    ASSERT_EQ(httpd_console_drain(3000), 0);
    testing::internal::CaptureStdout();
    std::string want;
    for (int i = 0; i < 200; i++) {
        httpd_console_printf("kept %d\n", i);
        want += "kept " + std::to_string(i) + "\n";
        if (i % 50 == 0) {
            EXPECT_EQ(httpd_console_drain(3000), 0);
        }
    }
    httpd_console_say("said last\n"); // returns once all of it is out
    std::string got = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, want + "said last\n");
}

// Standard output is a pipe whose reader has gone: every line is dropped and
// counted, nothing waits for it (not even the dialogue's say), and no
// SIGPIPE reaches the program (unhandled, it would end this test program).
// Once output is taken again, the next line comes out, then the count.
TEST(Console, AConsoleWhoseReaderHasGoneDropsLinesAndCountsThem) {
    ASSERT_EQ(httpd_console_drain(3000), 0);
    fflush(stdout);
    int saved = dup(1);
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]);
    ASSERT_EQ(dup2(gone[1], 1), 1);
    close(gone[1]);
    const int lines = 20;
    for (int i = 0; i < lines; i++) {
        httpd_console_printf("lost %d\n", i);
        if (i % 2) httpd_console_printf("in two %d", i), httpd_console_put(" pieces\n");
    }
    EXPECT_EQ(httpd_console_drain(3000), 0) << "refused lines are done with";
    auto start = std::chrono::steady_clock::now();
    httpd_console_say("said to nobody\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[1], 1), 1);
    close(p[1]);
    httpd_console_say("back\n");
    EXPECT_EQ(httpd_console_drain(3000), 0);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    close(p[0]);
    // Each line counted once, also one that came in two pieces; the said line too.
    EXPECT_EQ(out, "back\n(" + std::to_string(lines + lines / 2 + 1) + " lines dropped)\n");
}

} // namespace
