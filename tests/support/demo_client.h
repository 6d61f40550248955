// Test support for servlet pages: the text as it reaches the wire, the
// answers of the servlet layer, and a one-request client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/install.h"
#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"
#include "tests/support/test_server.h"

namespace ts {

// A server with the demo installed for a whole suite; the link calls of
// the servlets are the real ones again after every test.
class DemoFixture : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_GT(start_server(), 0);
        ASSERT_EQ(install_servlets(), 0);
    }
    static void TearDownTestSuite() { stop_server(); }
    void TearDown() override { demo_test.links = &demo_link_default; }
};

// Link calls whose begin fails on its fail_begin_at-th use, counted in
// begin_calls; the other calls are the real ones.
inline std::atomic<int> begin_calls{0}, fail_begin_at{0};
inline int32_t counting_begin(httpd_conn *c, const char *t, uint32_t f) {
    return ++begin_calls == fail_begin_at.load() ? -1 : httpd_link_begin(c, t, f);
}
inline const demo_link_calls failing_begin = {counting_begin, httpd_link_add_str, httpd_link_add_num, httpd_link_print};

// Servlet text as it reaches the wire: every "\n" is sent as "\r\n".
inline std::string crlf(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A servlet page answered "200 OK" on a persistent HTTP/1.1 connection.
inline std::string servlet_ok(const std::string &page) {
    return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + page;
}

const std::string servlet_no_content = "HTTP/1.1 204 No Content\r\nCache-Control: no-cache\r\n\r\n";

// One HTTP/1.1 GET on a fresh connection; the response by its length.
inline std::string get(const std::string &target) {
    int fd = connect_to(server_port());
    if (fd < 0) return "<connect failed>";
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string r = recv_response(fd, 5000);
    rs::close_socket(fd);
    return r;
}

// GET with standard output captured; the console text goes to `console`.
// The console writer is drained before and after, so that exactly the
// request's lines are captured.
inline std::string get_capturing(const std::string &target, std::string *console) {
    EXPECT_EQ(httpd_console_drain(3000), 0);
    testing::internal::CaptureStdout();
    std::string r = get(target);
    EXPECT_EQ(httpd_console_drain(3000), 0);
    *console = testing::internal::GetCapturedStdout();
    return r;
}

// The lower-case hexadecimal digits after the first "sid=" of a response
// (an id has 32), or "" when it has none.
inline std::string sid_of(const std::string &response) {
    size_t p = response.find("sid=");
    if (p == std::string::npos) return "";
    size_t end = response.find_first_not_of("0123456789abcdef", p + 4);
    return response.substr(p + 4, (end == std::string::npos ? response.size() : end) - (p + 4));
}

} // namespace ts
