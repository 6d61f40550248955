// Folder servlets (HTTPD_SERVLET_FOLDER) and the request calls that list
// what came: the path as the request wrote it and every kept header line.
// Over real sockets, with curl where a real client matters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"
#include "tests/support/test_server.h"

namespace {

using ts::base;
using ts::run;

// Prints its name, the method's flag and the path.
int32_t folder_servlet(httpd_conn *c) {
    httpd_set_content_type(c, "text/plain");
    httpd_printf(c, "folder %d %s", httpd_get_method(c), httpd_get_path(c));
    return HTTPD_OK;
}
int32_t exact_servlet(httpd_conn *c) {
    httpd_set_content_type(c, "text/plain");
    httpd_printf(c, "exact %d %s", httpd_get_method(c), httpd_get_path(c));
    return HTTPD_OK;
}

// Lists every kept header line as "name=value|".
int32_t headers_servlet(httpd_conn *c) {
    httpd_set_content_type(c, "text/plain");
    const char *name, *value;
    uint32_t i = 0;
    for (; httpd_get_header_at(c, i, &name, &value) == 0; i++) httpd_printf(c, "%s=%s|", name, value);
    httpd_printf(c, "%u", i);
    return HTTPD_OK;
}

std::string first_line(const std::string &r) { return r.substr(0, r.find("\r\n")); }
std::string body_of(const std::string &r) {
    size_t p = r.find("\r\n\r\n");
    return p == std::string::npos ? "" : r.substr(p + 4);
}

struct FolderTest : ::testing::Test {
    void SetUp() override { ASSERT_GT(ts::start_server(), 0); }
    void TearDown() override { EXPECT_EQ(ts::stop_server(), 0); }
};

TEST_F(FolderTest, TakesItsMethodsBelowTheFolderAndLeavesTheRestToTheFiles) {
    ASSERT_EQ(
        httpd_add_servlet_methods(folder_servlet, "up", HTTPD_SERVLET_FOLDER | HTTPD_METHOD_PUT | HTTPD_METHOD_DELETE),
        0);
    ASSERT_EQ(fs_mkdir("up"), 0);
    ASSERT_TRUE(ts::write_file("up/a.txt", "file a"));
    const struct {
        std::string request, status, body;
    } rows[] = {
        {"PUT /up/a.txt HTTP/1.1\r\n", "HTTP/1.1 200 OK", "folder 8 /up/a.txt"},
        {"DELETE /UP/x%20y HTTP/1.1\r\n", "HTTP/1.1 200 OK", "folder 32 /UP/x y"},
        {"DELETE /up/../index.html HTTP/1.1\r\n", "HTTP/1.1 200 OK", "folder 32 /up/../index.html"},
        {"PUT /up/sub/deeper HTTP/1.1\r\n", "HTTP/1.1 200 OK", "folder 8 /up/sub/deeper"},
        {"PUT //up/b?q=1 HTTP/1.1\r\n", "HTTP/1.1 200 OK", "folder 8 //up/b"},
        // GET and HEAD are the files', and so are the methods it did not take.
        {"GET /up/a.txt HTTP/1.1\r\n", "HTTP/1.1 200 OK", "file a"},
        {"POST /up/a.txt HTTP/1.1\r\n", "HTTP/1.1 501 Not Implemented", ""},
        // The folder itself, and its name as a prefix of another, are no servlet.
        {"PUT /up HTTP/1.1\r\n", "HTTP/1.1 501 Not Implemented", ""},
        {"PUT /up/ HTTP/1.1\r\n", "HTTP/1.1 501 Not Implemented", ""},
        {"PUT /upx/a HTTP/1.1\r\n", "HTTP/1.1 501 Not Implemented", ""},
        // A folder of the drive named without its slash is redirected to it.
        {"GET /up HTTP/1.1\r\n", "HTTP/1.1 301 Moved Permanently", ""},
    };
    for (const auto &r : rows) {
        std::string answer = ts::exchange(r.request + "Host: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(first_line(answer), r.status) << r.request;
        if (!r.body.empty()) {
            EXPECT_EQ(body_of(answer), r.body) << r.request;
        }
    }
    // A servlet of the exact name goes first, and the folder's stays below.
    ASSERT_EQ(httpd_add_servlet_methods(exact_servlet, "up/a.txt", HTTPD_METHOD_PUT), 0);
    EXPECT_EQ(body_of(ts::exchange("PUT /up/a.txt HTTP/1.1\r\nConnection: close\r\n\r\n")), "exact 8 /up/a.txt");
    EXPECT_EQ(body_of(ts::exchange("PUT /up/b.txt HTTP/1.1\r\nConnection: close\r\n\r\n")), "folder 8 /up/b.txt");
}

TEST_F(FolderTest, LastingRegistrationOverCurl) {
    ASSERT_EQ(httpd_register_servlet_methods(folder_servlet, "store", HTTPD_SERVLET_FOLDER | HTTPD_METHOD_DELETE), 0);
    EXPECT_EQ(run("curl -s -X DELETE --max-time 5 " + base() + "/store/k1"), "folder 32 /store/k1");
    EXPECT_EQ(ts::stop_server(), 0);
    ASSERT_GT(ts::start_server(), 0);
    EXPECT_EQ(run("curl -s -X DELETE --max-time 5 " + base() + "/store/k2"), "folder 32 /store/k2");
    // curl keeps "..": its --path-as-is sends the path as written.
    EXPECT_EQ(run("curl -s -X DELETE --path-as-is --max-time 5 " + base() + "/store/../k3"), "folder 32 /store/../k3");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -X PUT --max-time 5 " + base() + "/store/k4"), "501");
    EXPECT_EQ(httpd_unregister_servlet(folder_servlet), 0);
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -X DELETE --max-time 5 " + base() + "/store/k1"), "501");
}

TEST_F(FolderTest, EveryHeaderLineListed) {
    ASSERT_EQ(httpd_add_servlet_methods(headers_servlet, "h", 0), 0);
    EXPECT_EQ(body_of(ts::exchange("GET /h HTTP/1.1\r\nHost: x\r\nX-A:  1  \r\nx-a: 2\r\nX-Fold: a\r\n b\r\n"
                                   "Connection: close\r\n\r\n")),
              "Host=x|X-A=1|x-a=2|X-Fold=a b|Connection=close|5");
    EXPECT_EQ(body_of(ts::exchange("GET /h HTTP/1.0\r\n\r\n")), "0");
    EXPECT_EQ(run("curl -s --max-time 5 -A probe/2 -H 'Cookie: a=1; b=2' " + base() + "/h"),
              "Host=127.0.0.1:" + std::to_string(ts::server_port()) +
                  "|User-Agent=probe/2|Accept=*/*|Cookie=a=1; b=2|4");
}

} // namespace
