// Request framing over real sockets: header lines around the line limit in
// a pipeline of three, the header size limit, long pipelines in one write
// and a client that sends far more than the receive buffer holds while it
// reads.  Every request that arrived whole gets its answer, in order, and
// the answers are compared byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "httpd/engine.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

using ts::error_response;
using ts::not_found;

namespace {

class Framing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ts::count_receives();
        ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
        ASSERT_TRUE(ts::write_file("a.txt", std::string(1500, 'a')));
        ASSERT_TRUE(ts::write_file("b.txt", "bee"));
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(ts::stop_server(), 0);
        net_sys = net_system_ops;
    }

    // Sends `request` whole (split 0) or in two parts, the second only after
    // the server has taken the first; returns `want` bytes of the answer and
    // whether the connection is still open afterwards.
    static std::string run(const std::string &request, size_t split, size_t want, bool *open) {
        int fd = ts::connect_to(ts::server_port());
        ts::send_split(fd, request, split);
        std::string got = ts::recv_exact(fd, want);
        *open = ts::send_all(fd, "GET /b.txt HTTP/1.1\r\n\r\n") && ts::recv_exact(fd, bee().size()) == bee();
        rs::close_socket(fd);
        return got;
    }
    static std::string bee() {
        return "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n" + ts::file_lines("b.txt") +
               "\r\nbee";
    }
};

// Three pipelined requests, the first with a header line of `len` characters
// before its CR LF: lines end only at CR LF, a line that does not fit is
// skipped whole, and the three are answered 1, 2, 3.
std::string three_with_line(size_t len) {
    std::string line = "X-Long: ";
    line += std::string(len - line.size(), 'l');
    return "GET /1.html HTTP/1.1\r\n" + line + "\r\n\r\nGET /2.html HTTP/1.1\r\n\r\nGET /3.html HTTP/1.1\r\n\r\n";
}
const std::string kOneTwoThree = not_found("/1.html") + not_found("/2.html") + not_found("/3.html");

TEST_F(Framing, HeaderLinesAroundTheLimitInAPipelineOfThree) {
    for (size_t len : {505u, 506u, 507u, 508u, 509u, 510u,  511u,  512u,  513u,  514u,  515u, 516u,
                       517u, 518u, 519u, 520u, 600u, 1022u, 1023u, 1024u, 1025u, 3000u, 7000u}) {
        bool open = false;
        EXPECT_EQ(run(three_with_line(len), 0, kOneTwoThree.size(), &open), kOneTwoThree) << len;
        EXPECT_TRUE(open) << len;
    }
}

// Split at every offset for the three lengths at the limit; for the others
// of 505 to 520, at every offset around the line's end and the two request
// boundaries, where the framing is decided.
TEST_F(Framing, HeaderLinesAroundTheLimitSplitAtEveryOffset) {
    for (size_t len = 505; len <= 520; len++) {
        std::string request = three_with_line(len);
        size_t line_end = request.find("\r\n\r\n");
        size_t second = line_end + 4, third = request.find("GET /3");
        for (size_t split = 1; split < request.size(); split++) {
            bool all = len >= 510 && len <= 512;
            bool near = (split + 16 >= line_end && split <= second + 24) || (split + 4 >= third && split <= third + 24);
            if (!all && !near) continue;
            bool open = false;
            ASSERT_EQ(run(request, split, kOneTwoThree.size(), &open), kOneTwoThree) << len << ", split at " << split;
            ASSERT_TRUE(open) << len << ", split at " << split;
        }
    }
}

// A header of up to 8192 bytes in all, its line ends and empty line
// included, is read; one byte more is answered "400 Bad Request".
TEST_F(Framing, TheHeaderMayHold8192Bytes) {
    auto header_of = [](size_t total) {
        std::string head = "GET /1.html HTTP/1.1\r\n";
        while (head.size() + 7 + 16 < total) head += "X-Fill: " + std::string(6, 'f') + "\r\n";
        // The last line ("X: ", filler, CR LF) and the empty line make up the rest.
        return head + "X: " + std::string(total - head.size() - 7, 'x') + "\r\n\r\n";
    };
    const std::string refused = error_response(1, "400 Bad Request", "/1.html", "Connection: close\r\n");
    for (size_t total : {8191u, 8192u, 8193u, 8300u}) {
        std::string request = header_of(total) + "GET /2.html HTTP/1.1\r\n\r\n";
        ASSERT_EQ(header_of(total).size(), total);
        for (size_t split : {(size_t)0, (size_t)1, total - 3, total - 2, total - 1, total}) {
            bool open = false;
            if (total <= 8192) {
                std::string want = not_found("/1.html") + not_found("/2.html");
                EXPECT_EQ(run(request, split, want.size(), &open), want) << total << " split " << split;
                EXPECT_TRUE(open) << total;
            } else {
                EXPECT_EQ(run(request, split, refused.size() + 1, &open), refused) << total << " split " << split;
                EXPECT_FALSE(open) << total;
            }
        }
    }
}

// 120 requests in one write, far more than the 1024-byte receive buffer
// holds: all answered in order, and the connection is kept.
TEST_F(Framing, ABurstOf120PipelinedRequestsInOneWrite) {
    std::string burst, want;
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 1500\r\nContent-Type: text/plain\r\n" +
                          ts::file_lines("a.txt") + "\r\n" + std::string(1500, 'a');
    for (int i = 0; i < 120; i++) {
        switch (i % 3) {
        case 0:
            burst += "GET /a.txt HTTP/1.1\r\n\r\n";
            want += a;
            break;
        case 1:
            burst += "GET /n" + std::to_string(i) + ".html HTTP/1.1\r\nHost: x\r\n\r\n";
            want += not_found("/n" + std::to_string(i) + ".html");
            break;
        default:
            burst += "HEAD /b.txt HTTP/1.1\r\n\r\n";
            want += "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n" + ts::file_lines("b.txt") +
                    "\r\n";
        }
    }
    ASSERT_GT(burst.size(), 3000u);
    bool open = false;
    EXPECT_EQ(run(burst, 0, want.size(), &open), want);
    EXPECT_TRUE(open);
}

// A client that writes 2000 requests while it reads the answers: the server
// stops reading while its buffer is full and a response is on its way, and
// nothing received is ever dropped.
TEST_F(Framing, AClientThatSendsFarAheadGetsEveryAnswerInOrder) {
    ts::set_auto_tick(true); // blocked sends are retried every 10 ticks
    const int count = 2000;
    const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 1500\r\nContent-Type: text/plain\r\n" +
                          ts::file_lines("a.txt") + "\r\n" + std::string(1500, 'a');
    int fd = ts::connect_to(ts::server_port());
    std::thread writer([fd] {
        for (int i = 0; i < count; i += 50) {
            std::string part;
            for (int k = 0; k < 50; k++) part += "GET /a.txt HTTP/1.1\r\n\r\n";
            if (!ts::send_all(fd, part)) return;
        }
    });
    int answered = 0;
    for (; answered < count; answered++)
        if (ts::recv_exact(fd, a.size(), 5000) != a) break;
    writer.join();
    EXPECT_EQ(answered, count);
    ASSERT_TRUE(ts::send_all(fd, "GET /b.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ts::recv_exact(fd, bee().size()), bee());
    rs::close_socket(fd);
    ts::set_auto_tick(false);
}

} // namespace
