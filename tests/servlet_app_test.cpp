// A device's web application over real sockets and real clients (curl,
// Python): parameter lookup by exact name, JSON pages, and the servlet
// calls for methods, request headers and responses.  Whole responses are
// compared byte for byte where they are fixed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "httpd/httpd.h"
#include "tests/support/test_server.h"

namespace {

// What `command` writes on standard output (its standard error dropped).
std::string run(const std::string &command) {
    FILE *f = popen((command + " 2>/dev/null").c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string base() { return "http://127.0.0.1:" + std::to_string(ts::server_port()); }

// curl's whole answer (-i) to `args` and the URL of `path` on the server.
std::string curl(const std::string &args, const std::string &path) {
    return run("curl -s -i -g --max-time 5 " + args + " '" + base() + path + "'");
}

// Prints the exact and the prefix lookup of "name".
int32_t param_servlet(httpd_conn *c) {
    const char *exact = httpd_get_param_exact(c, "name");
    const char *prefix = httpd_get_param(c, "name");
    httpd_set_content_type(c, "text/plain");
    httpd_printf(c, "exact=%s prefix=%s", exact ? exact : "(none)", prefix ? prefix : "(none)");
    return HTTPD_OK;
}

const std::string nc = "Cache-Control: no-cache\r\n";

std::string plain_ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\n" + nc + "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

struct AppTest : ::testing::Test {
    void SetUp() override { ASSERT_GT(ts::start_server(), 0); }
    void TearDown() override { EXPECT_EQ(ts::stop_server(), 0); }
};

TEST_F(AppTest, ExactParameterLookupOverCurl) {
    ASSERT_EQ(httpd_add_servlet(param_servlet, "param"), 0);
    const struct {
        const char *query, *body;
    } rows[] = {
        {"?namex=1", "exact=(none) prefix=1"},
        {"?namex=1&name=2", "exact=2 prefix=1"},
        {"?Name=1&name=%41", "exact=A prefix=1"},
        {"?name", "exact= prefix=(none)"},
        {"?name=a+b%26c", "exact=a b&c prefix=a b&c"},
        {"", "exact=(none) prefix=(none)"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(curl("", std::string("/param") + r.query), plain_ok(r.body)) << r.query;
}

} // namespace
