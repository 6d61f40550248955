// A device's web application over real sockets and real clients (curl,
// Python): parameter lookup by exact name, JSON pages, and the servlet
// calls for methods, request headers and responses.  Whole responses are
// compared byte for byte where they are fixed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "httpd/httpd.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

namespace {

using ts::base;
using ts::run;

// curl's whole answer (-i) to `args` and the URL of `path` on the server.
std::string curl(const std::string &args, const std::string &path) {
    // -i puts the header in front of the body, so one string holds the whole answer. -g keeps curl
    // from expanding brackets and braces in the URL, and the time limit ends a request that hangs.
    // The URL is quoted because "&" would otherwise end the shell command; `args` goes in unquoted
    // and may hold several options.
    return run("curl -s -i -g --max-time 5 " + args + " '" + base() + path + "'");
}

// Prints the exact and the prefix lookup of "name".
int32_t param_servlet(httpd_conn *c) {
    // A null result is printed as "(none)", which keeps a missing parameter apart from one with an
    // empty value: "?name" prints "exact=" with nothing behind it.
    const char *exact = httpd_get_param_exact(c, "name");
    const char *prefix = httpd_get_param(c, "name");
    httpd_set_content_type(c, "text/plain");
    httpd_printf(c, "exact=%s prefix=%s", exact ? exact : "(none)", prefix ? prefix : "(none)");
    return HTTPD_OK;
}

// Expected in the answers of servlets; the answers for files, such as file_501 and the /f.txt row,
// come without it.
const std::string nc = "Cache-Control: no-cache\r\n";

// The length is computed from the body, and the order of the header lines is part of the check,
// since whole answers are compared.
std::string plain_ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\n" + nc + "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

// Each test gets a server of its own, so servlets added with httpd_add_servlet have to be added in
// the test that uses them.
struct AppTest : ::testing::Test {
    void SetUp() override { ASSERT_GT(ts::start_server(), 0); }
    void TearDown() override { EXPECT_EQ(ts::stop_server(), 0); }
};

// The prefix lookup takes the first parameter whose name begins with "name", so "?namex=1&name=2"
// gives 1 where the exact lookup gives 2. Both respect case, as "?Name=1" is passed over. Values
// are decoded after the query is split: "a+b%26c" becomes "a b&c", and the escaped "&" starts no
// new parameter.
TEST_F(AppTest, ExactParameterLookupOverCurl) {
    ASSERT_EQ(httpd_add_servlet(param_servlet, "param"), 0);
    const struct {
        const char *query, *body;
    } rows[] = {
        {"?namex=1", "exact=(none) prefix=1"},         {"?namex=1&name=2", "exact=2 prefix=1"},
        {"?Name=1&name=%41", "exact=A prefix=1"},      {"?name", "exact= prefix=(none)"},
        {"?name=a+b%26c", "exact=a b&c prefix=a b&c"}, {"", "exact=(none) prefix=(none)"},
    };
    for (const auto &r : rows) EXPECT_EQ(curl("", std::string("/param") + r.query), plain_ok(r.body)) << r.query;
}

// ---------------------------------------------------------------- methods --

// Takes POST, PUT and DELETE; prints the name of the method it was run for.
int32_t methods_servlet(httpd_conn *c) {
    static const struct {
        int32_t flag;
        const char *name;
    } names[] = {{HTTPD_METHOD_GET, "GET"},        {HTTPD_METHOD_HEAD, "HEAD"},   {HTTPD_METHOD_POST, "POST"},
                 {HTTPD_METHOD_PUT, "PUT"},        {HTTPD_METHOD_PATCH, "PATCH"}, {HTTPD_METHOD_DELETE, "DELETE"},
                 {HTTPD_METHOD_OPTIONS, "OPTIONS"}};
    // Stays "?" when the method matches no flag of the table, so an unexpected method shows up in
    // the compared body.
    const char *name = "?";
    for (const auto &n : names)
        if (n.flag == httpd_get_method(c)) name = n.name;
    httpd_set_content_type(c, "text/plain");
    httpd_printf(c, "%s", name);
    return HTTPD_OK;
}
// Functions of their own, so that a registration can be addressed by its function: the
// unregistering of old_servlet at the end of the methods test does not name methods_servlet.
int32_t options_servlet(httpd_conn *c) { return methods_servlet(c); }
int32_t old_servlet(httpd_conn *c) { return methods_servlet(c); }

std::string error_page(const std::string &status, const std::string &path) {
    std::string page = "<html><head>\r\n<title>" + status + "</title>\r\n</head><body>\r\n<h1>" + status + "</h1>\r\n";
    // The path line is left out for an empty path, which is how the 501 pages look; the 405 and
    // 431 pages name the path.
    if (!path.empty()) page += "<hr><br>\r\n<code><b>File:  " + path + "</b></code>\r\n";
    return page + "</body></html>\r\n";
}

// The answer when a servlet's URL is refused. It announces the close of the connection, and
// `extra`, used for the Allow line, comes last in the header.
std::string refused(const std::string &status, const std::string &path, const std::string &extra = "") {
    std::string page = error_page(status, path);
    return "HTTP/1.1 " + status + "\r\n" + nc + "Connection: close\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nContent-Type: text/html\r\n" + extra + "\r\n" + page;
}

// The refusal for a path without a servlet, the same whether the file exists (/f.txt) or not
// (/missing); it differs from refused() by the absent Cache-Control line.
std::string file_501() {
    std::string page = error_page("501 Not Implemented", "");
    return "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + page;
}

TEST_F(AppTest, MethodsAllowAndOptionsOverCurl) {
    // GET and HEAD are not among the flags and are served all the same, as the Allow line below
    // lists them first.
    ASSERT_EQ(
        httpd_add_servlet_methods(methods_servlet, "m", HTTPD_METHOD_POST | HTTPD_METHOD_PUT | HTTPD_METHOD_DELETE), 0);
    // With the OPTIONS flag the servlet itself runs for OPTIONS; /m lacks the flag, and the server
    // answers 204 with the Allow line in its place.
    ASSERT_EQ(httpd_add_servlet_methods(options_servlet, "o", HTTPD_METHOD_OPTIONS), 0);
    // Registered without methods: anything but GET in the table below gets 501 without an Allow
    // line, where /m would give 405.
    ASSERT_EQ(httpd_add_servlet(old_servlet, "old"), 0);
    ASSERT_TRUE(ts::write_file("f.txt", "file"));
    const std::string allow_m = "Allow: GET, HEAD, POST, PUT, DELETE\r\n";
    std::string old_501 = refused("501 Not Implemented", "");
    const struct {
        const char *args, *path;
        std::string want;
    } rows[] = {
        {"", "/m", plain_ok("GET")},
        {"-X POST", "/m", plain_ok("POST")},
        {"-X PUT", "/m", plain_ok("PUT")},
        {"-X DELETE", "/m", plain_ok("DELETE")},
        {"-X PATCH", "/m", refused("405 Method Not Allowed", "/m", allow_m)},
        {"-X OPTIONS", "/m", "HTTP/1.1 204 No Content\r\n" + nc + allow_m + "\r\n"},
        {"-X OPTIONS", "/o", plain_ok("OPTIONS")},
        {"-X DELETE", "/o", refused("405 Method Not Allowed", "/o", "Allow: GET, HEAD, OPTIONS\r\n")},
        {"-X POST", "/old", old_501},
        {"-X DELETE", "/old", old_501},
        {"-X OPTIONS", "/old", old_501},
        {"", "/old", plain_ok("GET")},
        {"-X POST", "/f.txt", file_501()},
        {"-X PUT", "/f.txt", file_501()},
        {"-X DELETE", "/f.txt", file_501()},
        {"-X OPTIONS", "/f.txt", file_501()},
        {"-X DELETE", "/missing", file_501()},
        {"", "/f.txt",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n" + ts::file_lines("f.txt") + "\r\nfile"},
    };
    // Every row is a curl run of its own and so a new connection; what follows a request on the
    // same connection is tested further down.
    for (const auto &r : rows) EXPECT_EQ(curl(r.args, r.path), r.want) << r.args << " " << r.path;
    // HEAD of a servlet that takes more: the header alone.
    EXPECT_EQ(curl("-I", "/m"), "HTTP/1.1 200 OK\r\n" + nc + "Content-Length: 4\r\nContent-Type: text/plain\r\n\r\n");
    // The body of a method the servlet takes is read as a body, however it
    // looks, and the connection goes on behind it; a body that is never read
    // (a servlet of httpd_add_servlet) closes the connection after the
    // answer: the next bytes are never taken for a request.
    std::string two = ts::exchange("POST /m HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /m HTTP/1.1\r\n\r\n"
                                   "GET /m HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The 19 bytes of the body are themselves the text "GET /m HTTP/1.1" with its two line ends
    // (15 + 4). Taken for a request, they would add a third answer between these two.
    EXPECT_EQ(two, plain_ok("POST") + "HTTP/1.1 200 OK\r\n" + nc +
                       "Connection: close\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nGET");
    // A single answer must come back. The body again looks like a GET, and a second answer would
    // mean that the unread bytes had been run as a request.
    EXPECT_EQ(ts::exchange("POST /old HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /m HTTP/1.1\r\n\r\n"), old_501);
    // Without a body the connection stays: DELETE, then OPTIONS, then GET.
    std::string three = ts::exchange("DELETE /m HTTP/1.1\r\n\r\nOPTIONS /m HTTP/1.1\r\n\r\n"
                                     "GET /m HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The first two answers carry no "Connection: close"; the third has it because its request
    // asked for it, and that close ends the exchange.
    EXPECT_EQ(three, plain_ok("DELETE") + "HTTP/1.1 204 No Content\r\n" + nc + allow_m + "\r\n" +
                         "HTTP/1.1 200 OK\r\n" + nc +
                         "Connection: close\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nGET");
    EXPECT_EQ(httpd_add_servlet_methods(methods_servlet, "bad", 128), -1) << "a flag of no method";
    // A lasting registration keeps its methods, also over a restart.
    EXPECT_EQ(httpd_register_servlet_methods(old_servlet, "lasting", 256), -1);
    // The refused call just before leaves nothing behind, so the same function and name can be
    // registered now with a valid flag.
    ASSERT_EQ(httpd_register_servlet_methods(old_servlet, "lasting", HTTPD_METHOD_PATCH), 0);
    EXPECT_EQ(curl("-X PATCH", "/lasting"), plain_ok("PATCH"));
    // Stops and starts within the test, so that TearDown again finds a running server to stop. The
    // servlet is not registered again in between, and the PATCH after the restart shows that both
    // the registration and its method lasted.
    EXPECT_EQ(ts::stop_server(), 0);
    ASSERT_GT(ts::start_server(), 0);
    EXPECT_EQ(curl("-X PATCH", "/lasting"), plain_ok("PATCH"));
    EXPECT_EQ(curl("-X PUT", "/lasting"), refused("405 Method Not Allowed", "/lasting", "Allow: GET, HEAD, PATCH\r\n"));
    // A lasting registration would otherwise outlive this test and still be there on the servers
    // of later ones.
    EXPECT_EQ(httpd_unregister_servlet(old_servlet), 0);
}

TEST_F(AppTest, MethodsOverPythonRequests) {
    ASSERT_EQ(
        httpd_add_servlet_methods(methods_servlet, "m", HTTPD_METHOD_POST | HTTPD_METHOD_PUT | HTTPD_METHOD_DELETE), 0);
    std::string script =
        "import requests\n"
        "u = '" +
        base() +
        "/m'\n"
        "for m in ('GET', 'POST', 'PUT', 'DELETE', 'PATCH', 'OPTIONS'):\n"
        "    r = requests.request(m, u, timeout=5)\n"
        "    print(m, r.status_code, r.headers.get('Allow'), r.text if r.status_code == 200 else '')\n";
    // The script stands in double quotes for the shell, so it uses single quotes for its own
    // strings and must not contain a "$", a backquote or a double quote.
    std::string out = run("python3 -c \"" + script + "\"");
    // print puts a space between its arguments, so the empty text of the 405 and 204 rows leaves a
    // space at the end of the line. "None" means that the answer had no Allow header.
    EXPECT_EQ(out, "GET 200 None GET\nPOST 200 None POST\nPUT 200 None PUT\nDELETE 200 None DELETE\n"
                   "PATCH 405 GET, HEAD, POST, PUT, DELETE \nOPTIONS 204 GET, HEAD, POST, PUT, DELETE \n");
}

// --------------------------------------------------------- request data --

// Prints the header named by ?h=, the cookie named by ?c= and the peer.
int32_t data_servlet(httpd_conn *c) {
    char buf[64];
    httpd_set_content_type(c, "text/plain");
    if (const char *h = httpd_get_param_exact(c, "h")) {
        // ?space= makes the buffer look smaller to httpd_get_header, to test a value that does not
        // fit; without it all 64 bytes are offered.
        uint32_t space = httpd_get_param_exact(c, "space") ? (uint32_t)atoi(httpd_get_param_exact(c, "space")) : 64;
        int32_t n = httpd_get_header(c, h, buf, space);
        // The number is the length of the value, -1 for a missing header or -2 for a value that
        // does not fit. After -2 the buffer is printed too, which shows that it was left as an
        // empty string ("-2[]"). With a space of 0 nothing can have been written to it, so it is
        // not read.
        httpd_printf(c, "%d[%s]", n, n >= 0 || (n == -2 && space) ? buf : "");
    }
    if (const char *k = httpd_get_param_exact(c, "c")) {
        int32_t n = httpd_get_cookie(c, k, buf, sizeof buf);
        httpd_printf(c, "%d[%s]", n, n >= 0 ? buf : "");
    }
    if (httpd_get_param_exact(c, "peer")) {
        uint16_t port = 0;
        int32_t n = httpd_get_peer(c, buf, sizeof buf, &port);
        httpd_printf(c, "%d %s %u", n, buf, port);
    }
    return HTTPD_OK;
}

TEST_F(AppTest, RequestHeadersCookiesAndPeer) {
    // Flag 0 allows no method beyond GET and HEAD. The servlet still goes through this call rather
    // than httpd_add_servlet, since the two treat header lines that do not fit differently, as the
    // 431 cases below show.
    ASSERT_EQ(httpd_add_servlet_methods(data_servlet, "d", 0), 0);
    // Repeated headers are joined with ", " and trimmed: "a" and " b c  " give "a, b c", 6
    // characters. The space has to hold the ending NUL as well: "abc" just fits in 4 bytes, while
    // "abc, d" does not. Header names ignore case, cookie names do not, and the quotes around a
    // cookie's value are removed.
    const struct {
        std::string request, body;
    } rows[] = {
        {"GET /d?h=user-agent HTTP/1.1\r\nUser-Agent: probe/1\r\n\r\n", "7[probe/1]"},
        {"GET /d?h=X-Rep HTTP/1.1\r\nx-rep: a\r\nX-Other: b\r\nX-REP:  b c  \r\n\r\n", "6[a, b c]"},
        {"GET /d?h=X-Fold HTTP/1.1\r\nX-Fold: a\r\n  b\r\n\r\n", "4[a  b]"}, // folded as it came
        {"GET /d?h=X-None HTTP/1.1\r\nX-Nonex: 1\r\n\r\n", "-1[]"},
        {"GET /d?h=X-E HTTP/1.1\r\nX-E:\r\n\r\n", "0[]"},
        {"GET /d?h=X-Rep&space=4 HTTP/1.1\r\nX-Rep: abc\r\nX-Rep: d\r\n\r\n", "-2[]"},
        {"GET /d?h=X-Rep&space=4 HTTP/1.1\r\nX-Rep: abc\r\n\r\n", "3[abc]"},
        {"GET /d?c=sid HTTP/1.1\r\nCookie: sidx=1; sid=\"two\"; a=b\r\n\r\n", "3[two]"},
        {"GET /d?c=SID HTTP/1.1\r\nCookie: sid=1\r\n\r\n", "-1[]"},
        {"GET /d?c=b HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n", "1[2]"},
        {"GET /d?c=a HTTP/1.1\r\n\r\n", "-1[]"},
    };
    for (const auto &r : rows) {
        // Cuts off the CR LF of the blank line, adds the Connection line and ends the header
        // again, so each request in the table has to end with a blank line. The server then closes
        // after its answer, which ends the exchange.
        std::string got = ts::exchange(r.request.substr(0, r.request.size() - 2) + "Connection: close\r\n\r\n");
        std::string want = "HTTP/1.1 200 OK\r\n" + nc +
                           "Connection: close\r\nContent-Length: " + std::to_string(r.body.size()) +
                           "\r\nContent-Type: text/plain\r\n\r\n" + r.body;
        EXPECT_EQ(got, want) << r.request;
    }
    // Header lines beyond the store: 431 for this servlet, files and the
    // servlets of httpd_add_servlet answer as ever.
    std::string many;
    // Ten lines of 64 bytes and thirty of 65, 2590 bytes in all: no line is long by itself, but
    // together they are more than the store takes. The single 600-character value further down
    // tests the other limit, that of one line.
    for (int i = 0; i < 40; i++) many += "X-Filler-" + std::to_string(i) + ": " + std::string(50, 'f') + "\r\n";
    // No Connection line is needed here, because the refusal closes the connection by itself.
    EXPECT_EQ(ts::exchange("GET /d?h=a HTTP/1.1\r\n" + many + "\r\n"),
              refused("431 Request Header Fields Too Large", "/d"));
    EXPECT_EQ(ts::exchange("GET /d?h=a HTTP/1.1\r\nX-Long: " + std::string(600, 'l') + "\r\n\r\n"),
              refused("431 Request Header Fields Too Large", "/d"))
        << "a line beyond the line buffer";
    ASSERT_EQ(httpd_add_servlet(param_servlet, "param"), 0);
    // The same lines are accepted for a servlet of httpd_add_servlet; 15 characters are the status
    // line without its CR LF.
    EXPECT_EQ(ts::exchange("GET /param?name=1 HTTP/1.1\r\n" + many + "Connection: close\r\n\r\n").substr(0, 15),
              "HTTP/1.1 200 OK");
    // The peer over IPv4 (its port as the client sees its own) and IPv6.
    int fd = ts::connect_to(ts::server_port());
    sockaddr_in me{};
    socklen_t len = sizeof me;
    // The port the system gave to this client is what the server must report as the peer's, since
    // nothing on the loopback rewrites it.
    ASSERT_EQ(getsockname(fd, (sockaddr *)&me, &len), 0);
    // "peer" has no value, which is enough: the exact lookup finds a name without a value and
    // gives an empty string, not null.
    ts::send_all(fd, "GET /d?peer HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string got = ts::recv_until_close(fd);
    rs::close_socket(fd);
    std::string body = "9 127.0.0.1 " + std::to_string(ntohs(me.sin_port));
    // Compares just the end of the answer, because the header stands in front of the body.
    EXPECT_EQ(got.substr(got.size() - body.size()), body);
    // The client's port cannot be read from outside curl, so it is confined to a range that the
    // result can be checked against. Without -i the output is the body alone, and -g lets the
    // brackets of the address through.
    std::string v6 =
        run("curl -s -g --max-time 5 --local-port 47100-47199 'http://[::1]:" + std::to_string(ts::server_port()) +
            "/d?peer'");
    // "3" is the length of "::1", and the last "4" is the first digit of a port in the 47100
    // range.
    ASSERT_EQ(v6.substr(0, 7), "3 ::1 4") << v6;
    // Skips the 6 characters of "3 ::1 " to reach the port.
    int port6 = atoi(v6.c_str() + 6);
    EXPECT_TRUE(port6 >= 47100 && port6 <= 47199) << v6;
}

// ------------------------------------------------------------- answers --

// Does what ?do= says: status, header, cookie, redirect; prints the result
// of the call unless ?quiet.
int32_t answer_servlet(httpd_conn *c) {
    const char *what = httpd_get_param_exact(c, "do");
    const char *a = httpd_get_param_exact(c, "a"), *b = httpd_get_param_exact(c, "b");
    // Remains when ?do= is missing or names no action, so such a request shows "r=-100" rather
    // than a result of a call.
    int32_t r = -100;
    std::string w = what ? what : "";
    // The status and redirect actions need ?a= in the request, because atoi cannot take a null
    // pointer.
    if (w == "status") r = httpd_set_status(c, atoi(a));
    if (w == "header") r = httpd_add_header(c, a, b);
    if (w == "redirect") r = httpd_redirect(c, atoi(a), b);
    if (w == "cookie")
        r = httpd_set_cookie(c, "sid", "abc", "/", 3600,
                             HTTPD_COOKIE_HTTPONLY | HTTPD_COOKIE_LAX | HTTPD_COOKIE_SECURE);
    // Stops at the first step that goes wrong. Two cookies must be accepted; the next two must be
    // refused, one for the ";" in its value and one for SameSite=None without Secure. A refusal
    // (-1) is turned into 0, so a final 0 means that all four went as expected, while -50 or -51
    // tells which bad cookie was taken.
    if (w == "cookies") {
        r = httpd_set_cookie(c, "a", "1", nullptr, HTTPD_COOKIE_SESSION, 0);
        if (r == 0) r = httpd_set_cookie(c, "b", "2", "/x", 0, HTTPD_COOKIE_STRICT);
        if (r == 0) r = httpd_set_cookie(c, "bad", "a;b", nullptr, -1, 0) == -1 ? 0 : -50;
        if (r == 0) r = httpd_set_cookie(c, "n", "1", nullptr, -1, HTTPD_COOKIE_NONE) == -1 ? 0 : -51;
    }
    // Adds the same header until the call fails, then prints how many fitted. The expected "2
    // added r=-2" means that the third was refused for lack of room, and the two before it are
    // still sent.
    if (w == "fill") {
        std::string v(100, 'v');
        int k = 0;
        while ((r = httpd_add_header(c, "X-Fill", v.c_str())) == 0) k++;
        httpd_printf(c, "%d added ", k);
    }
    // ?quiet leaves the page empty, which is needed to see the answers without a body.
    if (!httpd_get_param_exact(c, "quiet")) httpd_printf(c, "r=%d", r);
    return HTTPD_OK;
}

// The expected answer to a request that asked for the close. The type is text/html because
// answer_servlet sets none, and the line is absent when the body is empty.
std::string page_with(const std::string &status, const std::string &extra, const std::string &body) {
    return "HTTP/1.1 " + status + "\r\n" + nc + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
           (body.empty() ? "" : "\r\nContent-Type: text/html") + "\r\n" + extra + "\r\n" + body;
}

TEST_F(AppTest, StatusHeadersCookiesAndRedirects) {
    // POST is allowed for the curl and Python requests near the end of this test; the table itself
    // uses GET.
    ASSERT_EQ(httpd_add_servlet_methods(answer_servlet, "a", HTTPD_METHOD_POST), 0);
    // A refused call gives r=-1 and leaves the answer as it was, so those rows expect a plain 200
    // without an extra line. Escaped CR and LF reach the servlet decoded and would start a header
    // line of their own if they were accepted. Content-Length and Connection are refused too,
    // whatever their case, as the server writes these itself. A 204 has neither a length nor a
    // type.
    const struct {
        std::string query, want;
    } rows[] = {
        {"do=status&a=201", page_with("201 Created", "", "r=0")},
        {"do=status&a=422", page_with("422 Unprocessable Content", "", "r=0")},
        {"do=status&a=507", page_with("507 Insufficient Storage", "", "r=0")},
        {"do=status&a=401&quiet", page_with("401 Unauthorized", "", "")},
        {"do=status&a=404", page_with("404 File Not Found", "", "r=0")},
        {"do=status&a=204&quiet", "HTTP/1.1 204 No Content\r\n" + nc + "Connection: close\r\n\r\n"},
        {"do=status&a=299", page_with("200 OK", "", "r=-1")},
        {"do=status&a=100", page_with("200 OK", "", "r=-1")},
        {"do=header&a=X-Frame-Options&b=DENY", page_with("200 OK", "X-Frame-Options: DENY\r\n", "r=0")},
        {"do=header&a=X-A&b=1%0D%0AX-Injected%3A%201", page_with("200 OK", "", "r=-1")},
        {"do=header&a=X-A&b=1%0AX-Injected%3A%201", page_with("200 OK", "", "r=-1")},
        {"do=header&a=X-A%0D%0AX-B&b=1", page_with("200 OK", "", "r=-1")},
        {"do=header&a=X%20A&b=1", page_with("200 OK", "", "r=-1")},
        {"do=header&a=content-length&b=1", page_with("200 OK", "", "r=-1")},
        {"do=header&a=Connection&b=keep-alive", page_with("200 OK", "", "r=-1")},
        {"do=header&a=X-E&b=", page_with("200 OK", "X-E: \r\n", "r=0")},
        {"do=cookie",
         page_with("200 OK", "Set-Cookie: sid=abc; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax; Secure\r\n", "r=0")},
        {"do=cookies",
         page_with("200 OK", "Set-Cookie: a=1\r\nSet-Cookie: b=2; Path=/x; Max-Age=0; SameSite=Strict\r\n", "r=0")},
        {"do=fill", page_with(
                        "200 OK",
                        [] {
                            std::string s;
                            // The number of lines has to agree with the "2 added" expected in the
                            // body.
                            for (int i = 0; i < 2; i++) s += "X-Fill: " + std::string(100, 'v') + "\r\n";
                            return s;
                        }(),
                        "2 added r=-2")},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ts::exchange("GET /a?" + r.query + " HTTP/1.1\r\nConnection: close\r\n\r\n"), r.want) << r.query;
    // Every redirect with its Location, over curl; the empty page's length 0
    // keeps the connection for the next request.
    for (int code : {301, 302, 303, 307, 308}) {
        std::string status = code == 301   ? "301 Moved Permanently"
                             : code == 302 ? "302 Found"
                             : code == 303 ? "303 See Other"
                             : code == 307 ? "307 Temporary Redirect"
                                           : "308 Permanent Redirect";
        // "%3F" becomes "?" when the query is decoded, and the "=" behind it stays part of the
        // value, so Location reads "/next?x=1".
        std::string q = "/a?do=redirect&quiet&a=" + std::to_string(code) + "&b=/next%3Fx=1";
        EXPECT_EQ(curl("", q), "HTTP/1.1 " + status + "\r\n" + nc + "Content-Length: 0\r\nLocation: /next?x=1\r\n\r\n")
            << code;
        // curl is not told to follow redirects; it reports the target as an absolute URL made from
        // Location, hence the base in front. -o drops the header and body, leaving just the -w
        // line.
        EXPECT_EQ(curl("-X POST -o /dev/null -w '%{http_code} %{redirect_url}'", q),
                  std::to_string(code) + " " + base() + "/next?x=1");
    }
    // 200 is no redirect status, so the call is refused and the page comes back as a normal 200
    // without a Location.
    EXPECT_EQ(ts::exchange("GET /a?do=redirect&a=200&b=/x HTTP/1.1\r\nConnection: close\r\n\r\n"),
              page_with("200 OK", "", "r=-1"));
    // A line break in the target is refused like one in a header value; no Set-Cookie line may
    // appear in the answer.
    EXPECT_EQ(
        ts::exchange("GET /a?do=redirect&a=302&b=/x%0D%0ASet-Cookie%3A%20a=1 HTTP/1.1\r\nConnection: close\r\n\r\n"),
        page_with("200 OK", "", "r=-1"));
    // Python's http.client follows nothing and shows the header as sent.
    std::string script =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " +
        std::to_string(ts::server_port()) +
        ", timeout=5)\n"
        "for q in ('do=redirect&quiet&a=303&b=/done', 'do=cookie&quiet', 'do=status&a=429'):\n"
        "    c.request('POST', '/a?' + q)\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.reason, r.getheader('Location'), r.getheader('Set-Cookie'), r.read().decode())\n";
    // The second request prints nothing and sets no status, and is expected as 204, still with its
    // cookie. The empty bodies of the first two requests leave a space at the end of their lines.
    EXPECT_EQ(run("python3 -c \"" + script + "\""),
              "303 See Other /done None \n"
              "204 No Content None sid=abc; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax; Secure \n"
              "429 Too Many Requests None None r=0\n");
}

} // namespace
