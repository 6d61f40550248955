// Malformed requests against the demo: each row is answered as the engine
// specifies or closed, and afterwards the same server still answers a normal
// request on a new connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/install.h"
#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "servlet/servlet.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

using ts::error_response;
using ts::not_found;

namespace {

std::string index_page() {
    std::string s;
    int32_t h = fs_open("index.html", FS_READ_ONLY);
    char buf[1024];
    // Reads pieces of up to 1024 bytes until fs_read gives 0 or a negative result; appending by
    // count keeps NUL bytes in the page.
    for (int32_t n; (n = fs_read(h, buf, sizeof buf)) > 0;) s.append(buf, (size_t)n);
    fs_close(h);
    return s;
}

// Builds the expected answer from the stored file itself, so a changed index.html needs no change
// here. `extra` stands directly behind the status line, and the order of the lines matters because
// the answers are compared byte for byte.
std::string index_response(int minor, const std::string &extra = "") {
    std::string page = index_page();
    return "HTTP/1." + std::to_string(minor) + " 200 OK\r\n" + extra +
           "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n" +
           ts::file_lines("index.html") + "\r\n" + page;
}

// One malformed request and what must come back. An empty response has two meanings: with `swept`
// the connection must close without a single byte sent, without it a servlet page is expected, of
// which the status line alone is checked.
struct bad_row {
    const char *note;
    // A std::string rather than a C string, because one request holds a NUL byte; that row passes
    // a length, as the constructor would otherwise stop at the NUL.
    std::string request;
    std::string response; // exact bytes up to the close; "" = no answer
    bool swept = false;   // incomplete: only the idle sweep ends it
};

std::string rep(const std::string &s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; i++) r += s;
    return r;
}

std::vector<bad_row> rows() {
    // The first argument is the minor version of the expected answer, the third the path shown on
    // the error page. Faults in the request line, such as "%g1", expect version 0 although the
    // request says HTTP/1.1, while a bad Content-Length expects version 1 with "Connection:
    // close".
    const std::string e501 = error_response(0, "501 Not Implemented", "");
    const std::string e501_11 = error_response(1, "501 Not Implemented", "", "Connection: close\r\n");
    const std::string e400 = error_response(0, "400 Bad Request", "");
    // 1000 characters with the slash; the expected error page shows the first 256 of them.
    std::string long_path = "/" + std::string(999, 'p');
    // For a bad escape the page shows the path decoded up to the fault: "/a%2" gives "/a", and
    // "/%%41" gives "/". A lone LF or CR does not end a line, so those two requests stay
    // incomplete and wait for the sweep. The 600-character line is 8 characters of "X-Long: " and
    // 592 of filler; it is still served, unlike the header of 64 KiB.
    return {
        // Methods beyond GET and HEAD are read whole, so the answer knows
        // the version.
        {"POST", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", e501_11},
        {"PUT", "PUT /index.html HTTP/1.1\r\n\r\n", e501_11},
        {"DELETE", "DELETE /index.html HTTP/1.1\r\n\r\n", e501_11},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", e501_11},
        {"PATCH over HTTP/1.0", "PATCH /index.html HTTP/1.0\r\n\r\n", e501},
        {"a word beginning with POST", "POSTING /index.html HTTP/1.1\r\n\r\n", e501},
        {"lower-case get", "get / HTTP/1.1\r\n\r\n", e501},
        {"only spaces", "   \r\n\r\n", e501},
        {"colon in the path", "GET /a:b HTTP/1.1\r\n\r\n", e400},
        {"scheme with one slash", "GET http:/x HTTP/1.1\r\n\r\n", e400},
        {"scheme alone", "GET http:// HTTP/1.1\r\n\r\n", e400},
        {"no URI at all", "GET\r\n\r\n", e400},
        {"% at the end", "GET /%\r\n\r\n", error_response(0, "400 Bad Request", "/")},
        {"% before a space", "GET /a%2 HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", "/a")},
        {"%%", "GET /%%41 HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", "/")},
        {"%g1", "GET /%g1 HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", "/")},
        {"1000-character path", "GET " + long_path + " HTTP/1.1\r\n\r\n",
         error_response(0, "414 Request-URI Too Large", long_path.substr(0, 256))},
        {"query beyond the line", "GET /index.html?" + std::string(2000, 'q') + " HTTP/1.1\r\n\r\n",
         error_response(0, "414 Request-URI Too Large", "/index.html")},
        {"lone LF", "GET /index.html HTTP/1.1\n\n", "", true},
        {"lone CR", "GET /index.html HTTP/1.1\r\r", "", true},
        {"NUL in the request line", std::string("GET /index.html\0 HTTP/1.1\r\n\r\n", 30), e400},
        {"%00 in the path", "GET /index.html%00.txt HTTP/1.0\r\n\r\n",
         error_response(0, "400 Bad Request", "/index.html")},
        {"600-character header line", "GET /index.html HTTP/1.0\r\nX-Long: " + std::string(592, 'h') + "\r\n\r\n",
         index_response(0)},
        {"5000 header lines", "GET /index.html HTTP/1.0\r\n" + rep("X-Many: yes\r\n", 5000) + "\r\n",
         error_response(0, "400 Bad Request", "/index.html")},
        {"a header of 64 KiB", "GET /index.html HTTP/1.0\r\nX-Big: " + std::string(65536, 'b') + "\r\n\r\n",
         error_response(0, "400 Bad Request", "/index.html")},
        {"a header of 16.7 MB", "GET /index.html HTTP/1.0\r\n" + rep("X-Many: yes, many of them\r\n", 760000) + "\r\n",
         error_response(0, "400 Bad Request", "/index.html")},
        {"huge Content-Length", "GET /index.html HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         error_response(1, "400 Bad Request", "/index.html", "Connection: close\r\n")},
        {"negative Content-Length", "GET /index.html HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         error_response(1, "400 Bad Request", "/index.html", "Connection: close\r\n")},
        {"Content-Length without digits", "GET /index.html HTTP/1.1\r\nContent-Length: x\r\n\r\n",
         error_response(1, "400 Bad Request", "/index.html", "Connection: close\r\n")},
        {"bytes of 128 and above in the path", "GET /\x80\xff\xfe.html HTTP/1.0\r\n\r\n",
         not_found("/\x80\xff\xfe.html", "", 0)},
        {"bytes of 128 and above in a header", "GET /index.html HTTP/1.0\r\nX-B: \x90\xa0\xff\r\n\r\n",
         index_response(0)},
        {"CR LF inside an escaped path", "GET /a%0D%0AX-Injected%3A%201 HTTP/1.0\r\n\r\n",
         not_found("/a\r\nX-Injected: 1", "", 0)},
        {"escaped markup in the path", "GET /%3Cscript%3E HTTP/1.0\r\n\r\n", not_found("/&lt;script&gt;", "", 0)},
        {"Expect of another kind", "GET /index.html HTTP/1.1\r\nExpect: 101-x\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n"},
        {"version without numbers", "GET /index.html HTTP/x.y\r\n\r\n", index_response(0)},
        {"version 0.9", "GET /index.html HTTP/0.9\r\n\r\n", index_response(0)},
        {"servlet with a bad sid", "GET /counter?sid=zzzz HTTP/1.0\r\n\r\n", ""},
    };
}

// One server serves the whole suite, so damage done by one row would show in the rows after it.
// With auto_tick off, the test moves the server's time forward itself.
class BadInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
        // Needs the running server; when the start fails, the assertion before it returns from
        // this function and nothing is installed.
        ASSERT_EQ(install_servlets(), 0);
    }
    static void TearDownTestSuite() { EXPECT_EQ(ts::stop_server(), 0); }
};

TEST_F(BadInput, EveryRowIsAnsweredOrClosedAndTheServerLivesOn) {
    // Also the expected answer to "GET /", which serves the same page as index.html.
    const std::string good = index_response(0);
    for (const bad_row &r : rows()) {
        int fd = ts::connect_to(ts::server_port());
        ASSERT_GE(fd, 0) << r.note;
        // The result is not checked, because the server may refuse a long request and close before
        // all of it is sent.
        ts::send_all(fd, r.request);
        if (r.swept) {
            // First shows that the server stays silent on an incomplete request; the ticks are
            // advanced after that, so the close that follows comes from the sweep and not from the
            // request itself.
            EXPECT_EQ(ts::recv_exact(fd, 1, 200), "") << r.note;
            ts::advance_ticks(3600);
            ts::run_passes();
        }
        std::string got = ts::recv_until_close(fd, 3000);
        if (!r.response.empty() || r.swept) {
            EXPECT_EQ(got, r.response) << r.note;
        } else {
            // 17 characters are the status line with its CR LF; the rest of the servlet page is
            // not compared.
            EXPECT_EQ(got.substr(0, 17), "HTTP/1.0 200 OK\r\n") << r.note; // a servlet page
        }
        close(fd);
        // Runs on a connection of its own after each row, so a row that harmed the server is named
        // in the failure message.
        EXPECT_EQ(ts::exchange("GET / HTTP/1.0\r\n\r\n"), good) << "after: " << r.note;
    }
    // The server may notice the closed connections a little later than the client closes them, so
    // the counts are read once none is active. Then the output blocks and connection records
    // created must all be back, or a row has leaked one.
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; }));
    httpd_counts k = httpd_get_counts();
    EXPECT_EQ(k.blocks_in_pool, k.blocks_created);
    EXPECT_EQ(k.conns_idle, k.conns_created);
}

} // namespace
