// The registry and the running of servlets against the real engine over
// 127.0.0.1: the response of each servlet result, registration by handler,
// hiding by name, the root name, and registration outside the server's run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"
#include "servlet/servlet.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

namespace {

// These tests run small servlets inside the real server and compare whole responses byte for byte.
// The fixture starts a server for each test and stops it afterwards; a test registers handlers,
// sends raw HTTP/1.1 requests over a socket and checks the reply against text put together by the
// helper functions. One servlet is steered through shared atomics that a test sets before it sends
// the request, and it counts its own runs. The other two print the name they are registered under,
// so a page shows which entry answered.
std::atomic<int32_t> result_code{0};
std::atomic<const char *> page_text{nullptr};
std::atomic<int> runs{0};

// Passes the text as an argument of "%s", so a percent sign in it would not be read as a format. A
// null page_text prints nothing, which lets a row test a result code without a page.
int32_t result_servlet(httpd_conn *c) {
    runs++;
    if (const char *t = page_text.load()) httpd_printf(c, "%s", t);
    return result_code.load();
}

// Each names itself and its registered path in its page.
int32_t servlet_one(httpd_conn *c) {
    httpd_printf(c, "one:%s", httpd_servlet_path(c));
    return HTTPD_OK;
}
int32_t servlet_two(httpd_conn *c) {
    httpd_printf(c, "two:%s", httpd_servlet_path(c));
    return HTTPD_OK;
}

// The page's size becomes the expected Content-Length, so a changed byte here alters the expected
// header as well as the body.
std::string error_page(const std::string &status, const std::string &message, const std::string &path) {
    return "<html><head>\r\n<title>" + status + "</title>\r\n</head><body>\r\n<h1>" + message +
           "</h1>\r\n<hr><br>\r\n<code><b>File:  " + path + "</b></code>\r\n</body></html>\r\n";
}

// A servlet response on HTTP/1.1: Cache-Control first, then the lines that
// apply.
std::string servlet_header(const std::string &status, bool close, size_t length, bool html) {
    std::string h = "HTTP/1.1 " + status + "\r\nCache-Control: no-cache\r\n";
    if (close) h += "Connection: close\r\n";
    // A length of 0 leaves the line out altogether: the bare 204, 201, 202 and 206 answers are
    // expected without any Content-Length.
    if (length) h += "Content-Length: " + std::to_string(length) + "\r\n";
    if (html) h += "Content-Type: text/html\r\n";
    return h + "\r\n";
}

// The status goes into the status line and the title, the message into the heading; they differ
// for answers such as "200 OK (server busy)". With servlet false the result is the engine's own
// error page, which has no Cache-Control line.
std::string page_response(const std::string &status, const std::string &message, bool close, const std::string &path,
                          bool servlet = true) {
    std::string page = error_page(status, message, path);
    std::string h = servlet_header(status, close, page.size(), true);
    // 25 is the length of the erased line: 23 visible characters plus CR and LF.
    if (!servlet) h.erase(h.find("Cache-Control: no-cache\r\n"), 25);
    return h + page;
}

std::string not_found(const std::string &path) {
    return page_response("404 File Not Found", "404 File Not Found", false, path, false);
}

struct RegistryTest : ::testing::Test {
    // The shared values are reset before the server starts, so no request can see what an earlier
    // test left. If the start fails, the fatal assertion keeps the test body from running.
    void SetUp() override {
        result_code = 0;
        page_text = nullptr;
        runs = 0;
        ASSERT_GT(ts::start_server(), 0);
    }
    // Stopping also empties the registry, so each test begins without servlets and may reuse names
    // and handlers.
    void TearDown() override { EXPECT_EQ(ts::stop_server(), 0); }

    // Leaves the socket open, so a caller can send a second request on the same connection and see
    // whether it persists.
    static std::string request(int fd, const std::string &path, const char *method = "GET") {
        EXPECT_TRUE(ts::send_all(fd, std::string(method) + " " + path + " HTTP/1.1\r\n\r\n"));
        return ts::recv_response(fd);
    }
    // One request on a fresh connection that is closed afterwards.
    static std::string get(const std::string &path) {
        int fd = ts::connect_to(ts::server_port());
        std::string r = request(fd, path);
        close(fd);
        return r;
    }
};

// ------------------------------------------------------------- results ----

struct result_row {
    int32_t code;
    const char *printed;
    std::string response;
    // Kept apart from the header because the two can differ: the 404 and 201 rows with printed
    // text expect the connection to end although their headers carry no "Connection: close".
    bool closes;
    const char *note;
};

TEST_F(RegistryTest, ResultTable) {
    // One registration serves the whole table, since the servlet reads its result and text anew on
    // each run.
    ASSERT_EQ(httpd_add_servlet(result_servlet, "r"), 0);
    auto page = [](const char *status, bool close) { return page_response(status, status, close, "/r"); };
    const result_row rows[] = {
        {HTTPD_OK, "hello\n", servlet_header("200 OK", false, 7, true) + "hello\r\n", false, "page"},
        {HTTPD_OK, nullptr, servlet_header("204 No Content", false, 0, false), false, "no page"},
        {HTTPD_ERROR, nullptr, page("500 Internal Server Error", true), true, "-1"},
        {HTTPD_BAD_REQUEST, nullptr, page("400 Bad Request", true), true, "-3"},
        {HTTPD_NOT_FOUND, nullptr, page("404 File Not Found", false), false, "-4 without text"},
        {HTTPD_NOT_FOUND, "ignored", page("404 File Not Found", false), true,
         "-4 after text: the text is not sent, the announced count is off, so it closes"},
        {-5, nullptr, page("500 Internal Server Error", true), true, "-5 is no result code"},
        {HTTPD_CREATED, nullptr, servlet_header("201 Created", false, 0, false), false, "-6"},
        {HTTPD_CREATED, "abc", servlet_header("201 Created", false, 3, false), true,
         "-6 after text announces its length, sends none"},
        {HTTPD_ACCEPTED, nullptr, servlet_header("202 Accepted", false, 0, false), false, "-7"},
        {HTTPD_PARTIAL, nullptr, servlet_header("206 Partial Content", false, 0, false), false, "-8"},
        {HTTPD_FORBIDDEN, nullptr, page("403 Forbidden", true), true, "-9"},
        {HTTPD_TOO_LARGE, nullptr, page("413 Request Entity Too Large", true), true, "-10"},
        {HTTPD_UNAVAILABLE, nullptr, page("503 Service Unavailable", true), true, "-11"},
        {HTTPD_BUSY, nullptr, page_response("200 OK (server busy)", "The server is busy.", false, "/r"), false, "-12"},
        {-13, nullptr, page("500 Internal Server Error", true), true, "below -12"},
        {7, nullptr, page("500 Internal Server Error", true), true, "positive"},
    };
    for (const auto &r : rows) {
        // Both values must be set before the request goes out, because the servlet reads them
        // while it answers.
        result_code = r.code;
        page_text = r.printed;
        int fd = ts::connect_to(ts::server_port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(request(fd, "/r"), r.response) << r.note;
        if (r.closes)
            EXPECT_TRUE(ts::peer_closed(fd)) << r.note;
        else
            EXPECT_EQ(request(fd, "/r"), r.response) << r.note << " (persistent)";
        close(fd);
    }
}

// The servlet runs for HEAD as for GET; the header announces its page, and
// with nothing more owed the connection stays open for the next request.
TEST_F(RegistryTest, HeadAnnouncesThePageAndKeepsTheConnection) {
    ASSERT_EQ(httpd_add_servlet(result_servlet, "r"), 0);
    page_text = "hello\n";
    const std::string head = servlet_header("200 OK", false, 7, true);
    int fd = ts::connect_to(ts::server_port());
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(ts::send_all(fd, "HEAD /r HTTP/1.1\r\n\r\n"));
        // Reads exactly the header's bytes. If the server sent a body for HEAD, "hello" would turn
        // up at the start of the GET response below and fail it.
        EXPECT_EQ(ts::recv_exact(fd, head.size()), head) << round;
        EXPECT_EQ(request(fd, "/r"), head + "hello\r\n") << round;
    }
    EXPECT_FALSE(ts::peer_closed(fd, 200));
    close(fd);
    // Two rounds of one HEAD and one GET make four runs.
    EXPECT_EQ(runs.load(), 4);
}

TEST_F(RegistryTest, UnknownSessionIdGetsTheTimedOutPage) {
    ASSERT_EQ(httpd_add_servlet(result_servlet, "r"), 0);
    int fd = ts::connect_to(ts::server_port());
    // The expected path is "/r" without the query, although the requests carry one.
    std::string want = page_response("200 OK (session ID timed out)", "The requested session timed out.", false, "/r");
    EXPECT_EQ(request(fd, "/r?sid=0123456789abcdef0123456789abcdef"), want);
    // 28 zeros and "abcd" make 32 digits, a well-formed id that belongs to no session. Here it is
    // also the second parameter, so the search has to go past the first.
    EXPECT_EQ(request(fd, "/r?a=1&SID=" + std::string(28, '0') + "abcd"), want)
        << "persistent, the name's letter case ignored";
    EXPECT_EQ(runs.load(), 0) << "the servlet does not run";
    // Values that do not have the form of an id are not an error: the servlet runs and its
    // one-byte page comes back.
    page_text = "x";
    EXPECT_EQ(request(fd, "/r?sid=xyz"), servlet_header("200 OK", false, 1, true) + "x");
    EXPECT_EQ(request(fd, "/r?sid=0000abcd"), servlet_header("200 OK", false, 1, true) + "x")
        << "eight digits are no id: no session";
    close(fd);
}

// -------------------------------------------------------- registration ----

TEST_F(RegistryTest, PathMatching) {
    ASSERT_EQ(httpd_add_servlet(servlet_one, "counter"), 0);
    // The page holds the name as registered, so "/COUNTER" must also yield "one:counter", 11
    // bytes.
    const std::string ok = servlet_header("200 OK", false, 11, true) + "one:counter";
    for (const char *p : {"/counter", "/COUNTER", "//counter", "/counter?x=1"}) EXPECT_EQ(get(p), ok) << p;
    for (const char *p : {"/counter/", "/counter.html", "/count"}) EXPECT_EQ(get(p), not_found(p)) << p;
}

// A servlet hides the file of its name under every spelling of the path
// that would reach the file; a path that names a directory reaches neither.
TEST_F(RegistryTest, AServletHidesItsFileUnderEverySpelling) {
    ASSERT_TRUE(ts::write_file("admin", "the file"));
    // The directory has to exist so that spellings such as "/x/../admin" lead through a real one.
    ASSERT_EQ(fs_mkdir("x"), 0);
    const std::string file = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: application/octet-stream\r\n" +
                             ts::file_lines("admin") + "\r\nthe file";
    // Shows that a dotted spelling reaches the file while no servlet is registered; without this
    // the checks below would not prove that anything is hidden.
    EXPECT_EQ(get("/./admin"), file) << "the file alone";
    ASSERT_EQ(httpd_add_servlet(servlet_one, "admin"), 0);
    const std::string ok = servlet_header("200 OK", false, 9, true) + "one:admin";
    for (const char *p : {"/admin", "/ADMIN", "//admin", "/./admin", "/x/../admin", "/x/./../admin", "/admin/.",
                          "/x%2F..%2Fadmin", "/x\\..\\admin", "/../admin", "/%2E/admin"})
        EXPECT_EQ(get(p), ok) << p;
    for (const char *p : {"/admin/", "/x/../admin/", "/x/admin"}) EXPECT_EQ(get(p), not_found(p)) << p;
}

TEST_F(RegistryTest, LeadingSlashesAreNotStored) {
    ASSERT_EQ(httpd_add_servlet(servlet_one, "//switch"), 0);
    EXPECT_EQ(get("/switch"), servlet_header("200 OK", false, 10, true) + "one:switch");
}

TEST_F(RegistryTest, ReplacementIsByHandler) {
    ASSERT_EQ(httpd_add_servlet(servlet_one, "a"), 0);
    ASSERT_EQ(httpd_add_servlet(servlet_one, "b"), 0);
    EXPECT_EQ(httpd_servlet_count(), 1u);
    // The second call moved the handler to "b" instead of adding an entry, so the old name is
    // unknown again.
    EXPECT_EQ(get("/a"), not_found("/a"));
    EXPECT_EQ(get("/b"), servlet_header("200 OK", false, 5, true) + "one:b");
}

TEST_F(RegistryTest, ALaterEntryHidesAnEarlierName) {
    ASSERT_EQ(httpd_add_servlet(servlet_one, "same"), 0);
    ASSERT_EQ(httpd_add_servlet(servlet_two, "same"), 0);
    // Different handlers keep separate entries even under one name. Removing the later one
    // therefore uncovers the earlier one, as the next requests show.
    EXPECT_EQ(httpd_servlet_count(), 2u);
    EXPECT_EQ(get("/same"), servlet_header("200 OK", false, 8, true) + "two:same");
    EXPECT_EQ(httpd_remove_servlet(servlet_two), 0);
    EXPECT_EQ(get("/same"), servlet_header("200 OK", false, 8, true) + "one:same");
    EXPECT_EQ(httpd_remove_servlet(servlet_two), -1) << "no longer registered";
    EXPECT_EQ(httpd_remove_servlet(servlet_one), 0);
    EXPECT_EQ(httpd_servlet_count(), 0u);
    EXPECT_EQ(get("/same"), not_found("/same"));
}

TEST_F(RegistryTest, RootNameAnswersBeforeTheIndexFile) {
    ASSERT_TRUE(ts::write_file("index.html", "INDEX"));
    const std::string index = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/html\r\n" +
                              ts::file_lines("index.html") + "\r\nINDEX";
    EXPECT_EQ(get("/"), index);
    ASSERT_EQ(httpd_add_servlet(servlet_one, "/"), 0);
    // The name "/" is stored without its slash, so the servlet prints an empty path and the page
    // is just the 4 bytes "one:".
    EXPECT_EQ(get("/"), servlet_header("200 OK", false, 4, true) + "one:");
    EXPECT_EQ(get("///"), servlet_header("200 OK", false, 4, true) + "one:");
    EXPECT_EQ(httpd_remove_servlet(servlet_one), 0);
    EXPECT_EQ(get("/"), index);
}

TEST_F(RegistryTest, RefusedRegistrations) {
    // An empty name is refused, although "/" is accepted as the root name and also ends up empty.
    EXPECT_EQ(httpd_add_servlet(servlet_one, ""), -1);
    EXPECT_EQ(httpd_add_servlet(nullptr, "x"), -1);
    EXPECT_EQ(httpd_add_servlet(servlet_one, nullptr), -1);
    // The limit applies to the name without its leading slash: 260 characters are too many, while
    // the 259 below still fit.
    EXPECT_EQ(httpd_add_servlet(servlet_one, ("/" + std::string(260, 'n')).c_str()), -1);
    EXPECT_EQ(httpd_servlet_count(), 0u);
    EXPECT_EQ(httpd_add_servlet(servlet_one, ("/" + std::string(259, 'n')).c_str()), 0);
    EXPECT_EQ(httpd_servlet_count(), 1u);
    // A refused name does not unregister the handler's entry.
    EXPECT_EQ(httpd_add_servlet(servlet_one, std::string(260, 'm').c_str()), -1);
    EXPECT_EQ(httpd_servlet_count(), 1u);
}

// Does without the fixture because it needs calls made before the start and after the stop. It
// relies on earlier tests having stopped their server.
TEST(RegistryLifetime, RegistrationOnlyWhileTheServerRuns) {
    ASSERT_FALSE(httpd_is_running());
    EXPECT_EQ(httpd_add_servlet(servlet_one, "early"), -1);
    EXPECT_EQ(httpd_remove_servlet(servlet_one), -1);
    ASSERT_GT(ts::start_server(), 0);
    EXPECT_EQ(httpd_servlet_count(), 0u) << "nothing was registered before the start";
    EXPECT_EQ(httpd_add_servlet(servlet_one, "x"), 0);
    EXPECT_EQ(httpd_add_servlet(servlet_two, "y"), 0);
    EXPECT_EQ(ts::stop_server(), 0);
    EXPECT_EQ(httpd_get_counts().servlets, 0u) << "the stop removes every entry";
    EXPECT_EQ(httpd_add_servlet(servlet_one, "late"), -1);
    EXPECT_EQ(httpd_remove_servlet(servlet_one), -1);
}

} // namespace
