// What a file request is answered with, over real sockets and compared
// byte for byte: NAME.gz for a client that accepts gzip (and not for one
// that does not, or weighs it 0), Vary on both forms, the redirect of a
// folder named without its slash (query kept), the site's pages for error
// statuses, and HEAD of every answer carrying the header of its GET; curl
// --compressed gets the original bytes back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "tests/support/http_pages.h"
#include "tests/support/leave.h"
#include "tests/support/test_server.h"

namespace {

// A whole file answer as the server composes it.
std::string file_answer(const std::string &status, const std::string &type, const std::string &body,
                        const std::string &after_type = "", const std::string &before_length = "", int minor = 1) {
    return "HTTP/1." + std::to_string(minor) + " " + status + "\r\n" + before_length +
           "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " + type + "\r\n" + after_type +
           "\r\n" + body;
}

const std::string kGzip = "Content-Encoding: gzip\r\n";
const std::string kVary = "Vary: Accept-Encoding\r\n";

// One request on a fresh connection; reads the expected number of bytes
// and reports whether the connection stayed open.
std::string get(const std::string &request, size_t want, bool *open = nullptr) {
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, request);
    std::string r = ts::recv_exact(fd, want, 2000);
    if (open) *open = !ts::peer_closed(fd, 100);
    rs::close_socket(fd);
    return r;
}

// One answer on a fresh connection: its header and, but for HEAD, its body
// by its Content-Length; whether the connection stayed open.
std::string answer_of(const std::string &request, bool *open) {
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, request);
    std::string r;
    while (r.find("\r\n\r\n") == std::string::npos) {
        std::string b = ts::recv_exact(fd, 1, 2000);
        if (b.empty()) break;
        r += b;
    }
    size_t at = r.find("Content-Length: ");
    if (request.compare(0, 5, "HEAD ") != 0 && at != std::string::npos)
        r += ts::recv_exact(fd, std::stoul(r.substr(at + 16)), 2000);
    *open = !ts::peer_closed(fd, 100);
    rs::close_socket(fd);
    return r;
}

// What `command` writes on standard output.
std::string run(const std::string &command) {
    FILE *f = popen(command.c_str(), "r");
    if (!f) return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// `text` compressed by the system's gzip, as a packer would store it.
std::string gzip_of(const std::string &text) {
    char name[] = "/tmp/choice_gzXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string z = run(std::string("gzip -9 -n -c ") + name);
    remove(name);
    return z;
}

const std::string kScript = [] {
    std::string s;
    for (int i = 0; i < 40; i++) s += "console.log('line " + std::to_string(i) + " of a script');\n";
    return s;
}();

class ChoiceTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override {
        EXPECT_EQ(ts::stop_server(), 0);
        for (int code = 400; code < 600; code++) httpd_set_error_page(code, nullptr);
    }
    void start() {
        ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
        gz = gzip_of(kScript);
        ASSERT_GT(gz.size(), 20u);
        ASSERT_TRUE(ts::write_file("app.js", kScript));
        ASSERT_TRUE(ts::write_file("app.js.gz", gz));
        ASSERT_TRUE(ts::write_file("plain.txt", "no sibling"));
        ASSERT_TRUE(ts::write_file("lone.css.gz", "only the gzip form"));
        ASSERT_EQ(fs_mkdir("sub"), 0);
        ASSERT_TRUE(ts::write_file("sub/index.html", "<p>sub</p>"));
        ASSERT_TRUE(ts::write_file("sub/index.html.gz", "GZ-OF-SUB"));
        ASSERT_EQ(fs_mkdir("dir.js.gz"), 0); // a folder is no sibling
        ASSERT_TRUE(ts::write_file("dir.js", "folder beside"));
        ASSERT_EQ(fs_mkdir("my dir"), 0);
        ASSERT_EQ(fs_mkdir("errors"), 0);
        ASSERT_TRUE(ts::write_file("errors/404.html", "<h1>Not here</h1>"));
        ASSERT_TRUE(ts::write_file("errors/404.html.gz", "GZ-OF-404"));
        ASSERT_TRUE(ts::write_file("bad.txt", "bad request"));
    }
    // Stops the server, maps the error pages, starts again with the files.
    void restart_with(const std::vector<std::pair<int32_t, const char *>> &pages) {
        ASSERT_EQ(ts::stop_server(), 0);
        for (const auto &p : pages) ASSERT_EQ(httpd_set_error_page(p.first, p.second), 0) << p.first;
        start();
    }
    std::string gz;
};

// ----------------------------------------------------- precompressed files --

// A site without any ".gz" name skips the sibling lookup; a sibling that
// appears on the writable drive after the start, written or renamed to (in
// any case), is served and named in Vary from the next request on.
TEST(ChoiceLateTest, SiblingMadeAfterTheStartIsFound) {
    const std::string text = "plain text, later also zipped";
    struct {
        const char *note, *made_as;
        bool renamed;
    } rows[] = {{"written", "late.txt.gz", false}, {"renamed to", "late.txt.GZ", true}};
    for (const auto &r : rows) {
        ASSERT_GT(ts::start_server({.auto_tick = false}), 0) << r.note;
        ASSERT_TRUE(ts::write_file("late.txt", text));
        ASSERT_TRUE(ts::write_file("other.gzip", "no sibling name"));
        EXPECT_EQ(fs_gz_names(), 0) << r.note;
        const std::string alone = file_answer("200 OK", "text/plain", text, ts::file_lines("late.txt"));
        EXPECT_EQ(get("GET /late.txt HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", alone.size()), alone) << r.note;
        if (r.renamed) {
            ASSERT_TRUE(ts::write_file("zipped.tmp", "GZ-OF-LATE"));
            ASSERT_EQ(fs_rename("zipped.tmp", r.made_as), 0) << r.note;
        } else {
            ASSERT_TRUE(ts::write_file(r.made_as, "GZ-OF-LATE"));
        }
        EXPECT_EQ(fs_gz_names(), 1) << r.note;
        const std::string zipped =
            file_answer("200 OK", "text/plain", "GZ-OF-LATE", ts::file_lines(r.made_as) + kGzip + kVary);
        const std::string identity = file_answer("200 OK", "text/plain", text, ts::file_lines("late.txt") + kVary);
        EXPECT_EQ(get("GET /late.txt HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", zipped.size()), zipped) << r.note;
        EXPECT_EQ(get("GET /late.txt HTTP/1.1\r\n\r\n", identity.size()), identity) << r.note;
        ASSERT_EQ(ts::stop_server(), 0) << r.note;
    }
}

TEST_F(ChoiceTest, GzipSiblingFollowsWhatTheRequestAccepts) {
    const std::string js = "text/javascript";
    const std::string identity = file_answer("200 OK", js, kScript, ts::file_lines("app.js") + kVary);
    const std::string zipped = file_answer("200 OK", js, gz, ts::file_lines("app.js.gz") + kGzip + kVary);
    struct {
        const char *note;
        std::string request, want;
    } rows[] = {
        {"no Accept-Encoding", "GET /app.js HTTP/1.1\r\n\r\n", identity},
        {"gzip", "GET /app.js HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", zipped},
        {"a browser's list", "GET /app.js HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n", zipped},
        {"gzip weighed 0", "GET /app.js HTTP/1.1\r\nAccept-Encoding: gzip;q=0, deflate\r\n\r\n", identity},
        {"gzip weighed 0 beside *", "GET /app.js HTTP/1.1\r\nAccept-Encoding: *, gzip;q=0\r\n\r\n", identity},
        {"identity only", "GET /app.js HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n", identity},
        {"an empty list", "GET /app.js HTTP/1.1\r\nAccept-Encoding:\r\n\r\n", identity},
        {"* with a weight", "GET /app.js HTTP/1.1\r\nAccept-Encoding: br, *;q=0.2\r\n\r\n", zipped},
        {"two lines", "GET /app.js HTTP/1.1\r\nAccept-Encoding: br\r\naccept-encoding: x-gzip\r\n\r\n", zipped},
        {"HTTP/1.0", "GET /app.js HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n",
         file_answer("200 OK", js, gz, ts::file_lines("app.js.gz") + kGzip + kVary, "", 0)},
        {"HEAD", "HEAD /app.js HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", ts::head_of(zipped)},
        {"HEAD, no gzip", "HEAD /app.js HTTP/1.1\r\n\r\n", ts::head_of(identity)},
        {"no sibling", "GET /plain.txt HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         file_answer("200 OK", "text/plain", "no sibling", ts::file_lines("plain.txt"))},
        {"a folder is no sibling", "GET /dir.js HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         file_answer("200 OK", js, "folder beside", ts::file_lines("dir.js"))},
        {"the index page's sibling", "GET /sub/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         file_answer("200 OK", "text/html", "GZ-OF-SUB", ts::file_lines("sub/index.html.gz") + kGzip + kVary)},
        {"the index page without", "GET /sub/ HTTP/1.1\r\n\r\n",
         file_answer("200 OK", "text/html", "<p>sub</p>", ts::file_lines("sub/index.html") + kVary)},
        {"the .gz asked for by name", "GET /app.js.gz HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         file_answer("200 OK", "application/zip", gz, ts::file_lines("app.js.gz"))},
        {"no NAME beside NAME.gz", "GET /lone.css HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         ts::not_found("/lone.css")},
    };
    for (const auto &r : rows) {
        bool open = false;
        EXPECT_EQ(get(r.request, r.want.size(), &open), r.want) << r.note;
        EXPECT_EQ(open, r.request.find("HTTP/1.0") == std::string::npos) << r.note;
    }
    // Both forms one after the other on one connection, each whole.
    int fd = ts::connect_to(ts::server_port());
    for (int i = 0; i < 4; i++) {
        const bool z = i % 2 == 1;
        ASSERT_TRUE(ts::send_all(fd, std::string("GET /app.js HTTP/1.1\r\n") + (z ? "Accept-Encoding: gzip\r\n" : "") +
                                         "\r\n"));
        EXPECT_EQ(ts::recv_exact(fd, (z ? zipped : identity).size()), z ? zipped : identity) << i;
    }
    rs::close_socket(fd);
}

// Real clients: curl --compressed inflates the gzip form to the original
// bytes; plain curl gets the original as it is.
TEST_F(ChoiceTest, CurlCompressedGetsTheOriginalBytes) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ts::server_port());
    EXPECT_EQ(run("curl -s --max-time 5 --compressed " + url + "/app.js"), kScript);
    EXPECT_EQ(run("curl -s --max-time 5 " + url + "/app.js"), kScript);
    EXPECT_EQ(run("curl -s --max-time 5 --compressed -o /dev/null -w '%{size_download}' " + url + "/app.js"),
              std::to_string(gz.size()))
        << "the gzip form went over the wire";
    EXPECT_EQ(run("curl -s --max-time 5 --compressed -D - -o /dev/null " + url + "/app.js"),
              ts::head_of(file_answer("200 OK", "text/javascript", gz, ts::file_lines("app.js.gz") + kGzip + kVary)));
}

// The value of header `name` in a whole answer, "" without one.
std::string header(const std::string &answer, const std::string &name) {
    size_t end = answer.find("\r\n\r\n");
    size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > end) return "";
    at += name.size() + 4;
    return answer.substr(at, answer.find("\r\n", at) - at);
}

std::string body(const std::string &answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The gzip form is an entity of its own: its validator differs from the
// file's, conditions compare with the form the request gets, and a range
// counts the encoded bytes.
TEST_F(ChoiceTest, ValidatorsAndRangesBelongToTheFormSent) {
    bool open = false;
    const std::string zip = "Accept-Encoding: gzip\r\n";
    std::string plain = answer_of("GET /app.js HTTP/1.1\r\n\r\n", &open);
    std::string zipped = answer_of("GET /app.js HTTP/1.1\r\n" + zip + "\r\n", &open);
    ASSERT_NE(header(plain, "ETag"), "") << plain;
    ASSERT_NE(header(zipped, "ETag"), "") << zipped;
    EXPECT_NE(header(plain, "ETag"), header(zipped, "ETag"));
    const std::string etag_gz = header(zipped, "ETag"), etag = header(plain, "ETag");
    std::string r = answer_of("GET /app.js HTTP/1.1\r\n" + zip + "If-None-Match: " + etag_gz + "\r\n\r\n", &open);
    EXPECT_EQ(r.substr(0, 25), "HTTP/1.1 304 Not Modified") << r;
    EXPECT_EQ(header(r, "Vary"), "Accept-Encoding") << r;
    EXPECT_EQ(header(r, "ETag"), etag_gz) << r;
    EXPECT_EQ(body(r), "");
    EXPECT_TRUE(open);
    // The gzip form's tag names nothing the plain form is.
    r = answer_of("GET /app.js HTTP/1.1\r\nIf-None-Match: " + etag_gz + "\r\n\r\n", &open);
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK") << r;
    EXPECT_EQ(body(r), kScript);
    r = answer_of("GET /app.js HTTP/1.1\r\n" + zip + "If-None-Match: " + etag + "\r\n\r\n", &open);
    EXPECT_EQ(body(r), gz) << "the plain form's tag does not match the gzip form";
    r = answer_of("GET /app.js HTTP/1.1\r\n" + zip + "Range: bytes=2-11\r\n\r\n", &open);
    EXPECT_EQ(r.substr(0, 28), "HTTP/1.1 206 Partial Content") << r;
    EXPECT_EQ(header(r, "Content-Range"), "bytes 2-11/" + std::to_string(gz.size())) << r;
    EXPECT_EQ(header(r, "Content-Encoding"), "gzip") << r;
    EXPECT_EQ(body(r), gz.substr(2, 10));
}

// ------------------------------------------------------------------ folders --

TEST_F(ChoiceTest, AFolderWithoutItsSlashIsRedirected) {
    struct {
        const char *request;
        std::string want;
    } rows[] = {
        {"GET /sub HTTP/1.1\r\n\r\n", ts::folder_moved("/sub", "/sub/")},
        {"GET /sub?a=1&b=x%20y HTTP/1.1\r\n\r\n", ts::folder_moved("/sub", "/sub/?a=1&b=x%20y")},
        {"GET /sub?q=a+b%26c%3D HTTP/1.1\r\n\r\n", ts::folder_moved("/sub", "/sub/?q=a%20b%26c=")},
        {"GET /a/../SUB?x HTTP/1.1\r\n\r\n", ts::folder_moved("/SUB", "/SUB/?x")},
        {"GET //sub HTTP/1.1\r\n\r\n", ts::folder_moved("/sub", "/sub/")}, // never "//sub/", another host
        {"GET /my%20dir HTTP/1.1\r\n\r\n", ts::folder_moved("/my dir", "/my%20dir/")},
        {"GET http://example.org/sub?k=v HTTP/1.1\r\n\r\n", ts::folder_moved("/sub", "/sub/?k=v")},
        {"GET /sub HTTP/1.0\r\n\r\n", ts::folder_moved("/sub", "/sub/", 0)},
        {"HEAD /sub?a=1 HTTP/1.1\r\n\r\n", ts::head_of(ts::folder_moved("/sub", "/sub/?a=1"))},
        // The answer does not vary with the codings, and has no sibling.
        {"GET /sub HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", ts::folder_moved("/sub", "/sub/")},
    };
    for (const auto &r : rows) {
        bool open = false;
        EXPECT_EQ(get(r.request, r.want.size(), &open), r.want) << r.request;
        EXPECT_EQ(open, std::string(r.request).find("HTTP/1.0") == std::string::npos) << r.request;
    }
    // The longest Location that fits ("/sub/?" and 231 spaces, each %20)
    // goes with the whole page; one more character is not cut but refused
    // with 414.
    static_assert(6 + 231 * 3 <= HTTPD_LOCATION_MAX && 6 + 232 * 3 > HTTPD_LOCATION_MAX, "the bound");
    std::string spaces;
    for (int i = 0; i < 231; i++) spaces += "%20";
    std::string want = ts::folder_moved("/sub", "/sub/?" + spaces);
    EXPECT_EQ(get("GET /sub?" + std::string(231, '+') + " HTTP/1.1\r\n\r\n", want.size()), want);
    want = ts::error_response(1, "414 Request-URI Too Large", "/sub", "Connection: close\r\n");
    bool open = true;
    EXPECT_EQ(get("GET /sub?" + std::string(232, '+') + " HTTP/1.1\r\n\r\n", want.size(), &open), want);
    EXPECT_FALSE(open);
}

// --------------------------------------------------------------- error pages --

int32_t missing_servlet(httpd_conn *) { return HTTPD_NOT_FOUND; }
int32_t failing_servlet(httpd_conn *) { return HTTPD_ERROR; }
int32_t own_404_servlet(httpd_conn *c) {
    httpd_set_content_type(c, "text/plain");
    httpd_set_status(c, 404);
    httpd_printf(c, "mine");
    return HTTPD_OK;
}

TEST_F(ChoiceTest, TheSitesPageGoesWithTheErrorStatus) {
    restart_with({{404, "/errors/404.html"}, {400, "bad.txt"}, {501, "/errors/501.html"}, {500, "errors"}});
    ASSERT_EQ(httpd_add_servlet(missing_servlet, "gone"), 0);
    ASSERT_EQ(httpd_add_servlet(failing_servlet, "fails"), 0);
    ASSERT_EQ(httpd_add_servlet(own_404_servlet, "own"), 0);
    // The page has a gzip form: both go with Vary.
    const std::string page = file_answer("404 File Not Found", "text/html", "<h1>Not here</h1>", kVary);
    struct {
        const char *note;
        std::string request, want;
        bool open;
    } rows[] = {
        {"no such file", "GET /missing.png HTTP/1.1\r\n\r\n", page, true},
        {"HEAD", "HEAD /missing.png HTTP/1.1\r\n\r\n", ts::head_of(page), true},
        {"its gzip form", "GET /missing HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         file_answer("404 File Not Found", "text/html", "GZ-OF-404", kGzip + kVary), true},
        {"HTTP/1.0", "GET /missing HTTP/1.0\r\n\r\n",
         file_answer("404 File Not Found", "text/html", "<h1>Not here</h1>", kVary, "", 0), false},
        {"a servlet's HTTPD_NOT_FOUND", "GET /gone HTTP/1.1\r\n\r\n", page, true},
        {"a servlet's own 404 page", "GET /own HTTP/1.1\r\n\r\n",
         file_answer("404 File Not Found", "text/plain", "mine", "", "Cache-Control: no-cache\r\n"), true},
        {"a refused request", "GET /%zz HTTP/1.1\r\n\r\n",
         file_answer("400 Bad Request", "text/plain", "bad request", "", "", 0), false},
        {"a refused header", "GET /x HTTP/1.1\r\nContent-Length: x\r\n\r\n",
         file_answer("400 Bad Request", "text/plain", "bad request", "", "Connection: close\r\n"), false},
        {"a mapped page that is missing", "DELETE /x HTTP/1.1\r\n\r\n",
         ts::error_response(1, "501 Not Implemented", "", "Connection: close\r\n"), false},
        {"a mapped page that is a folder", "GET /fails HTTP/1.1\r\n\r\n",
         ts::error_response(1, "500 Internal Server Error", "/fails",
                            "Cache-Control: no-cache\r\nConnection: close\r\n"),
         false},
    };
    for (const auto &r : rows) {
        bool open = !r.open;
        EXPECT_EQ(get(r.request, r.want.size(), &open), r.want) << r.note;
        EXPECT_EQ(open, r.open) << r.note;
    }
}

// The page needs a file handle; with none free the generated page goes out
// at once rather than waiting.
TEST_F(ChoiceTest, WithoutAFreeHandleTheGeneratedPageGoes) {
    restart_with({{404, "errors/404.html"}});
    std::vector<int32_t> held;
    for (int32_t h; (h = fs_open("plain.txt", FS_READ_ONLY)) >= 0;) held.push_back(h);
    ASSERT_FALSE(held.empty());
    std::string want = ts::not_found("/missing");
    EXPECT_EQ(get("GET /missing HTTP/1.1\r\n\r\n", want.size()), want);
    for (int32_t h : held) fs_close(h);
    want = file_answer("404 File Not Found", "text/html", "<h1>Not here</h1>", kVary);
    EXPECT_EQ(get("GET /missing HTTP/1.1\r\n\r\n", want.size()), want);
}

TEST_F(ChoiceTest, SetErrorPageContract) {
    EXPECT_EQ(httpd_set_error_page(404, "/errors/404.html"), -1) << "the server runs";
    ASSERT_EQ(ts::stop_server(), 0);
    for (int32_t code : {0, 200, 204, 301, 302, 399, 402, 417, 600, 999, -404})
        EXPECT_EQ(httpd_set_error_page(code, "/x.html"), -1) << code;
    for (const char *path : {"", "/", "//", "a/", "/a*.html", "/a?.html", "..", "/../"})
        EXPECT_EQ(httpd_set_error_page(404, path), -1) << path;
    EXPECT_EQ(httpd_set_error_page(404, std::string(256, 'a').c_str()), -1);
    EXPECT_EQ(httpd_set_error_page(404, nullptr), 0) << "removing what is not there";
    int32_t codes[] = {400, 401, 403, 404, 405, 409, 413, 414};
    for (int32_t code : codes) EXPECT_EQ(httpd_set_error_page(code, "/bad.txt"), 0) << code;
    EXPECT_EQ(httpd_set_error_page(500, "/bad.txt"), -1) << "a ninth";
    EXPECT_EQ(httpd_set_error_page(404, "/a/../errors/404.html"), 0) << "a mapped code is mapped anew";
    EXPECT_EQ(httpd_set_error_page(401, nullptr), 0);
    EXPECT_EQ(httpd_set_error_page(500, "/bad.txt"), 0) << "room again";
    start();
    std::string want = file_answer("404 File Not Found", "text/html", "<h1>Not here</h1>", kVary);
    EXPECT_EQ(get("GET /nothing HTTP/1.1\r\n\r\n", want.size()), want);
}

// A client may go at any byte of its request or of the mapped page; the
// server closes its side and the next visit gets the page whole.
TEST_F(ChoiceTest, APeerThatLeavesDuringTheMappedPageIsOrdinary) {
    restart_with({{404, "/errors/404.html"}});
    auto idle = [] { return httpd_get_counts().conns_active == 0; };
    std::string want = file_answer("404 File Not Found", "text/html", "<h1>Not here</h1>", kVary);
    ts::set_auto_tick(true);
    ts::expect_every_leave_is_ordinary(ts::server_port(), "GET /missing HTTP/1.1\r\n\r\n", want, idle, 4, 22);
    ts::expect_every_leave_is_ordinary(
        ts::server_port(), "GET /app.js HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
        file_answer("200 OK", "text/javascript", gz, ts::file_lines("app.js.gz") + kGzip + kVary), idle, 4, 23);
}

// ------------------------------------------------------------ HEAD of errors --

// HEAD of every answer has the header its GET has, and no body.
TEST_F(ChoiceTest, HeadCarriesTheHeaderOfItsGet) {
    ASSERT_EQ(httpd_add_servlet(missing_servlet, "gone"), 0);
    ASSERT_EQ(httpd_add_servlet(failing_servlet, "fails"), 0);
    const struct {
        const char *code, *path, *lines; // the status, the target and header lines of the request
    } rows[] = {
        {"404", "/missing", ""},
        {"404", "/gone", ""},
        {"500", "/fails", ""},
        {"301", "/sub", ""},
        {"301", "/sub?x=1", "Accept-Encoding: gzip\r\n"},
        {"200", "/app.js", ""},
        {"200", "/app.js", "Accept-Encoding: gzip\r\n"},
        {"200", "/sub/", ""},
        {"400", "/%zz", ""},
        {"404", "/a<b>.html", ""},
        {"412", "/app.js", "If-Match: \"other\"\r\n"},
        {"304", "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: *\r\n"},
    };
    for (const auto &r : rows) {
        const std::string t = std::string(r.path) + " HTTP/1.1\r\n" + r.lines + "\r\n";
        bool get_open = false, head_open = !get_open;
        std::string got_get = answer_of("GET " + t, &get_open);
        ASSERT_NE(got_get.find("\r\n\r\n"), std::string::npos) << t;
        EXPECT_EQ(got_get.substr(9, 3), r.code) << t;
        std::string want = ts::head_of(got_get);
        EXPECT_EQ(answer_of("HEAD " + t, &head_open), want) << t;
        EXPECT_EQ(head_open, get_open) << t;
        EXPECT_EQ(get_open, want.find("Connection: close") == std::string::npos && want.find("HTTP/1.0") != 0) << t;
        if (want.compare(9, 3, "304") == 0) continue; // no body and no length, for either
        EXPECT_LT(want.size(), got_get.size()) << t << ": the GET has a body";
        EXPECT_NE(want.find("Content-Length: "), std::string::npos) << t;
    }
}

} // namespace
