// Test support: clients that go away at a chosen byte (leave.h).
#include "tests/support/leave.h"
#include "tests/support/http_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

#include "tests/raw/raw_socket.h"
#include "tests/support/test_server.h"

namespace ts {

// Plays clients that leave a connection early against a live server, then checks that the next
// client is still answered in full. expect_every_leave_is_ordinary walks the list from leave_cases
// in order, puts describe's text into the failure trace, lets visit_and_leave act the case out,
// and follows it with a whole visit on a new connection. The cases share one port, so each one
// waits for settled before the next begins.
std::string describe(const leave_case &c) {
    // Indexed by c.how, so the words must stand in the order of leave_how.
    static const char *const how[] = {"close", "shutdown", "reset"};
    std::string s = how[c.how];
    if (c.response_bytes == 0 && c.request_bytes == 0) return s + " before the request";
    if (c.response_bytes == 0) return s + " after " + std::to_string(c.request_bytes) + " bytes of the request";
    return s + " after " + std::to_string(c.response_bytes) + " bytes of the answer";
}

std::vector<leave_case> leave_cases(size_t request_size, size_t answer_size, int random_offsets, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<leave_case> out;
    for (leave_how how : {LEAVE_CLOSE, LEAVE_SHUTDOWN, LEAVE_RESET}) {
        out.push_back({how, 0, 0});
        // Offsets lie strictly inside the request, from 1 to request_size - 1. A request of one
        // byte has none, and the distribution would be given the range 1 to 0, which it does not
        // allow.
        for (int i = 0; i < random_offsets && request_size > 1; i++)
            out.push_back({how, std::uniform_int_distribution<size_t>(1, request_size - 1)(gen), 0});
        out.push_back({how, request_size, 0});
        for (int i = 0; i < random_offsets && answer_size > 1; i++)
            out.push_back({how, request_size, std::uniform_int_distribution<size_t>(1, answer_size - 1)(gen)});
    }
    return out;
}

bool visit_and_leave(int port, const std::string &request, const leave_case &c) {
    int fd = rs::connect_loopback(port);
    if (fd < 0) return false;
    size_t n = c.request_bytes < request.size() ? c.request_bytes : request.size();
    for (size_t at = 0; at < n;) {
        long k = rs::send_some(fd, request.data() + at, n - at);
        if (k <= 0) break;
        at += (size_t)k;
    }
    if (n == request.size()) {
        char buf[16384];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (size_t got = 0; got < c.response_bytes && std::chrono::steady_clock::now() < end;) {
            if (rs::wait_readable(fd, 100) <= 0) continue;
            // Asking for no more than what is left makes the client stop at the chosen byte: for
            // 20000 bytes the first read asks for 16384 and, once those have come, the next for
            // 3616.
            size_t want = c.response_bytes - got < sizeof buf ? c.response_bytes - got : sizeof buf;
            long k = rs::recv_some(fd, buf, want);
            if (k <= 0) break;
            got += (size_t)k;
        }
    }
    switch (c.how) {
    case LEAVE_CLOSE: rs::close_socket(fd); break;
    case LEAVE_SHUTDOWN:
        rs::shutdown_send(fd);
        rs::sleep_ms(5);
        rs::close_socket(fd);
        break;
    case LEAVE_RESET: rs::reset_socket(fd); break;
    }
    return true;
}

void expect_every_leave_is_ordinary(int port, const std::string &request, const std::string &want,
                                    const std::function<bool()> &settled, int random_offsets, uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const leave_case &c : leave_cases(request.size(), want.size(), random_offsets, seed)) {
        SCOPED_TRACE(describe(c));
        ASSERT_TRUE(visit_and_leave(port, request, c)) << "no connection: the server has gone";
        int fd = connect_to(port);
        ASSERT_GE(fd, 0) << "the server has gone";
        EXPECT_TRUE(send_all(fd, request));
        std::string got = recv_response(fd, 5000);
        rs::close_socket(fd);
        // A file's Date may move on between the answers of a separate process.
        EXPECT_TRUE(masked(got) == masked(want))
            << "the next answer: " << got.size() << " of " << want.size() << " bytes, first difference at "
            << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        EXPECT_TRUE(wait_for(settled, 5000)) << "the server closed both connections";
        // HasFailure looks at the whole test, so the first case that fails ends the run and later
        // cases do not bury its trace.
        if (::testing::Test::HasFailure()) return;
    }
}

int open_descriptors(int pid) {
#ifdef _WIN32
    (void)pid; // handles, not descriptors; under Wine /proc is the host's
    return -1;
#else
    std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
    std::error_code e;
    std::filesystem::directory_iterator it(dir, e);
    if (e) return -1;
    // For pid 0 the descriptor that the iterator itself holds on the directory is in the count, so
    // compare one result with another rather than with a fixed number.
    int n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(e)) {
        if (e) return -1;
        n++;
    }
    return n;
#endif
}

} // namespace ts
