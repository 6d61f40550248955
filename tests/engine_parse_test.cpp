// Request-line and header handling over real sockets: every case is sent
// whole and split at every byte offset, and the answer, compared byte for
// byte, must not depend on how the bytes arrive.
#include <gtest/gtest.h>

#include <atomic>

#include "httpd/engine.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

using ts::error_response;
using ts::not_found;

namespace {

// Requests go to the server over real sockets and the answers are compared byte for byte. The
// table from cases() is run whole and then cut in two at each inner offset, with a new connection
// for every run. run() returns the answer and reports whether the connection outlived it, which
// must be the opposite of the case's closes flag. The other tests send their own requests, for
// late arrival, pipelining, idle time, page size and half-closing. ParseTest shares one server
// across its tests, while the last two tests each start and stop their own.
struct parse_case {
    const char *note;
    // A std::string and not a char pointer, because some requests contain NUL bytes that would end
    // a C string early; those are built with bytes().
    std::string request;
    // Must be the exact answer. For a case that stays open its size also decides how many bytes
    // run() reads, so a wrong length upsets the check that follows as well.
    std::string response;
    bool closes; // the server closes after the response
};

std::string rep(char c, size_t n) { return std::string(n, c); }

// A literal with its NUL bytes, without the terminator.
template <size_t N> std::string bytes(const char (&s)[N]) { return std::string(s, N - 1); }

const std::string kPlain404 = not_found("/x.html");
// The leading 1 goes with errors found in a header line, after a request line with HTTP/1.1 was
// read. Errors in the URI in the table use 0 and carry no Connection line.
const std::string kBadLine = error_response(1, "400 Bad Request", "/x.html", "Connection: close\r\n");
const std::string kBadLength = kBadLine;

// Builds the whole table anew on each call. Both table tests loop over the temporary directly,
// which the range-for keeps alive until the loop ends.
std::vector<parse_case> cases() {
    // The slash counts towards the limit: 1 + 254 makes 255 characters, the longest path accepted,
    // and path256 is one more and gets 414. The %41 case reaches the same 255 with a slash, 253
    // letters and one decoded character.
    std::string path255 = "/" + rep('a', 254);
    std::string path256 = "/" + rep('a', 255);
    // "X-Filler: " is 10 characters, so 501 more fill a line of 511 exactly and the Connection
    // text starts right behind it. If the server took the overflow for a new line it would close;
    // the expected plain 404 on an open connection shows that it does not.
    std::string long_line = "X-Filler: " + rep('z', 501) + "Connection: close"; // 511 + rest
    // Lengths are chosen against the 511-character line limit, CR LF not counted. "GET /x.html?"
    // is 12 characters and " HTTP/1.1" is 9, so 490 q's give exactly 511, 487 give 508 and 511
    // give 532. "Connection: close" is 17, so 494 trailing spaces also give 511. When changing a
    // method, path or header name in such a row, adjust the filler too.
    return {
        {"plain GET, persistent", "GET /x.html HTTP/1.1\r\n\r\n", kPlain404, false},
        {"method names are case-sensitive", "get / HTTP/1.1\r\n\r\n", error_response(0, "501 Not Implemented", ""),
         true},
        {"POST is not implemented", "POST /x.html HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         error_response(1, "501 Not Implemented", "", "Connection: close\r\n"), true},
        {"a word beginning with GET is GET", "GETX /x.html HTTP/1.1\r\n\r\n", kPlain404, false},
        {"an empty first line", "\r\n\r\n", error_response(0, "501 Not Implemented", ""), true},
        {"colon without //", "GET /a:b HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", ""), true},
        {"absolute URI names the path after the host", "GET http://example.org/x.html HTTP/1.1\r\n\r\n", kPlain404,
         false},
        {"absolute URI without a path", "GET http://example.org HTTP/1.1\r\n\r\n",
         error_response(0, "400 Bad Request", ""), true},
        {"% before a space", "GET /a% HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", "/a"), true},
        {"% with no hex digit", "GET /a%zz HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", "/a"), true},
        {"escapes decode into the path", "GET /x%2Ehtml HTTP/1.1\r\n\r\n", kPlain404, false},
        {"one hex digit gives its value alone", "GET /x%2g HTTP/1.1\r\n\r\n", not_found("/x\x02"), false},
        {"empty path", "GET ?a=1 HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", ""), true},
        {"255 decoded characters are a path", "GET " + path255 + " HTTP/1.1\r\n\r\n", not_found(path255), false},
        {"256 characters are too many", "GET " + path256 + " HTTP/1.1\r\n\r\n",
         error_response(0, "414 Request-URI Too Large", path256), true},
        {"%41 counts once", "GET /" + rep('a', 253) + "%41 HTTP/1.1\r\n\r\n", not_found("/" + rep('a', 253) + "A"),
         false},
        {"a long query within one line", "GET /x.html?" + rep('q', 487) + " HTTP/1.1\r\n\r\n", kPlain404, false},
        // A request line that does not fit the line buffer is refused before
        // its version is read.
        {"a request line beyond 511 characters", "GET /x.html?" + rep('q', 511) + " HTTP/1.1\r\n\r\n",
         error_response(0, "414 Request-URI Too Large", "/x.html"), true},
        {"a request line of 511 characters", "GET /x.html?" + rep('q', 490) + " HTTP/1.1\r\n\r\n", kPlain404, false},
        {"HTTP/1.0 closes", "GET /x.html HTTP/1.0\r\n\r\n", not_found("/x.html", "", 0), true},
        {"no version closes", "GET /x.html\r\n\r\n", not_found("/x.html", "", 0), true},
        {"HTTP/1.0 with Keep-Alive stays", "GET /x.html HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         not_found("/x.html", "Connection: Keep-Alive\r\n", 0), false},
        {"Connection: close", "GET /x.html HTTP/1.1\r\nconnection:close\r\n\r\n",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"folded Connection header", "GET /x.html HTTP/1.1\r\nConnection:\r\n close\r\n\r\n",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"tab folds like a space", "GET /x.html HTTP/1.1\r\nConnection:\r\n\tclose\r\n\r\n",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"a fold after a value", "GET /x.html HTTP/1.1\r\nX-Foo: a\r\n Connection: close\r\n\r\n", kPlain404, false},
        {"white space alone folds on", "GET /x.html HTTP/1.1\r\nConnection: close\r\n \r\n\r\n",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"a header line beyond 511 characters is skipped whole", "GET /x.html HTTP/1.1\r\n" + long_line + "\r\n\r\n",
         kPlain404, false},
        {"so is its continuation", "GET /x.html HTTP/1.1\r\n" + long_line + "\r\n Connection: close\r\n\r\n", kPlain404,
         false},
        {"a fold that makes a line too long skips it whole",
         "GET /x.html HTTP/1.1\r\nConnection: close\r\n " + rep('f', 600) + "\r\n\r\n", kPlain404, false},
        {"a header line of 511 characters", "GET /x.html HTTP/1.1\r\nConnection: close" + rep(' ', 494) + "\r\n\r\n",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"Content-Length on a GET closes", "GET /x.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"Content-Length first, Keep-Alive cannot reopen",
         "GET /x.html HTTP/1.0\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello",
         not_found("/x.html", "", 0), true},
        {"Content-Length: 0 keeps it", "GET /x.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kPlain404, false},
        {"Content-Length without a number", "GET /x.html HTTP/1.1\r\nContent-Length: abc\r\n\r\n", kBadLength, true},
        {"Content-Length as a list", "GET /x.html HTTP/1.1\r\nContent-Length: 0, 29\r\n\r\n", kBadLength, true},
        {"Content-Length beyond 32 bits", "GET /x.html HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n", kBadLength,
         true},
        {"Content-Length of eleven digits", "GET /x.html HTTP/1.1\r\nContent-Length: 00000000000\r\n\r\n", kBadLength,
         true},
        {"Content-Length with a sign", "GET /x.html HTTP/1.1\r\nContent-Length: +0\r\n\r\n", kBadLength, true},
        {"negative Content-Length", "GET /x.html HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kBadLength, true},
        {"Content-Length in hex", "GET /x.html HTTP/1.1\r\nContent-Length: 0x1d\r\n\r\n", kBadLength, true},
        {"empty Content-Length", "GET /x.html HTTP/1.1\r\nContent-Length:\r\n\r\n", kBadLength, true},
        {"two different Content-Lengths", "GET /x.html HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 29\r\n\r\n",
         kBadLength, true},
        {"Content-Length and Transfer-Encoding",
         "GET /x.html HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", kBadLength, true},
        {"Transfer-Encoding and Content-Length",
         "GET /x.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", kBadLength, true},
        {"the same Content-Length twice", "GET /x.html HTTP/1.1\r\nContent-Length: 0\r\ncontent-length:   0  \r\n\r\n",
         kPlain404, false},
        {"the longest Content-Length", "GET /x.html HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"NUL in the request line", bytes("GET /x.html\0 HTTP/1.1\r\n\r\n"), error_response(0, "400 Bad Request", ""),
         true},
        {"NUL at the start of a header line", bytes("GET /x.html HTTP/1.1\r\n\0X: 1\r\n\r\n"), kBadLine, true},
        {"NUL inside a header value", bytes("GET /x.html HTTP/1.1\r\nX: a\0b\r\n\r\n"), kBadLine, true},
        {"%00 in the path", "GET /x.html%00.txt HTTP/1.1\r\n\r\n", error_response(0, "400 Bad Request", "/x.html"),
         true},
        {"Transfer-Encoding closes", "GET /x.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         not_found("/x.html", "Connection: close\r\n"), true},
        {"Expect: 100-continue", "GET /x.html HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n" + kPlain404, false},
        {"Expect on HTTP/1.0 is ignored", "GET /x.html HTTP/1.0\r\nExpect: 100-continue\r\n\r\n",
         not_found("/x.html", "", 0), true},
        {"Expect with another value", "GET /x.html HTTP/1.1\r\nExpect: 200-ok\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n", true},
        {"HEAD gets the header of the page, not the page", "HEAD /x.html HTTP/1.1\r\n\r\n", ts::head_of(kPlain404),
         false},
        {"the File line is escaped", "GET /<b>&\"'.html HTTP/1.1\r\n\r\n", not_found("/&lt;b&gt;&amp;&quot;&#39;.html"),
         false},
    };
}

class ParseTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. count_receives comes before the server starts,
    // and auto_tick is off, so the line-feed test can move the clock by itself with advance_ticks.
    static void SetUpTestSuite() {
        ts::count_receives();
        ts::server_options o;
        o.auto_tick = false;
        ASSERT_GT(ts::start_server(o), 0);
    }
    static void TearDownTestSuite() {
        // EXPECT and not ASSERT, so that net_sys is put back even when stopping fails. It is
        // restored after the stop, not while the server may still be using it.
        EXPECT_EQ(ts::stop_server(), 0);
        net_sys = net_system_ops;
    }

    // Sends the request, split after `split` bytes (0: whole), and returns
    // what arrives: everything up to the close, or the expected length.
    static std::string run(const parse_case &pc, size_t split, bool *open_after) {
        // A connection of its own for each run keeps leftovers of one case, such as an unread body
        // or a half-read header, from reaching the next.
        int fd = ts::connect_to(ts::server_port());
        // No expected response equals this text, so a failed connect shows up as a failed
        // comparison. open_after is left as the caller set it, which is why callers initialise it
        // to false.
        if (fd < 0) return "<no connection>";
        ts::send_split(fd, pc.request, split);
        std::string got;
        if (pc.closes) {
            // Reading up to the close, not just the expected length, means that surplus bytes
            // after the response also make the comparison fail.
            got = ts::recv_until_close(fd, 3000);
            *open_after = false;
        } else {
            // Surplus bytes are caught here too: they stay in the socket, are read as the start of
            // the next answer, and make the kPlain404 comparison below false.
            got = ts::recv_exact(fd, pc.response.size());
            // Still persistent: a further request is answered on the socket.
            ts::send_all(fd, "GET /x.html HTTP/1.1\r\n\r\n");
            *open_after = ts::recv_exact(fd, kPlain404.size()) == kPlain404;
        }
        rs::close_socket(fd);
        return got;
    }
};

TEST_F(ParseTest, WholeRequests) {
    for (const parse_case &pc : cases()) {
        bool open_after = false;
        // A split of 0 sends the request in one piece. EXPECT lets the loop go on, so one run
        // lists each failing case by its note.
        EXPECT_EQ(run(pc, 0, &open_after), pc.response) << pc.note;
        EXPECT_EQ(open_after, !pc.closes) << pc.note;
    }
}

TEST_F(ParseTest, RequestsSplitAtEveryOffset) {
    for (const parse_case &pc : cases()) {
        // Starts at 1 and stops before the size, so neither part is empty. The plain GET of 24
        // bytes is tried at offsets 1 to 23.
        for (size_t split = 1; split < pc.request.size(); split++) {
            bool open_after = false;
            std::string got = run(pc, split, &open_after);
            // ASSERT ends the test at the first mismatch; otherwise one broken case could report
            // hundreds of offsets.
            ASSERT_EQ(got, pc.response) << pc.note << ", split at " << split;
            ASSERT_EQ(open_after, !pc.closes) << pc.note << ", split at " << split;
        }
    }
}

// A folded line means the same however its bytes arrive: its continuation
// is joined also when it comes long after the line end before it.
TEST_F(ParseTest, FoldArrivingLateIsJoinedAllTheSame) {
    // The two rows fail in opposite ways if the continuation is not joined. In the first,
    // "Connection: close" is part of X-Foo's value and must have no effect; in the second, "
    // close" is the value of Connection and must close the connection.
    for (const char *fold : {"X-Foo: a\r\n Connection: close\r\n\r\n", "Connection:\r\n close\r\n\r\n"}) {
        std::string request = std::string("GET /x.html HTTP/1.1\r\n") + fold;
        // The cut falls between the CR LF and the space, so the first part ends with a line that
        // looks complete. For the X-Foo row the CR LF is at 30 and the cut at 32.
        size_t at = request.find("\r\n ") + 2;
        bool x_foo = request.find("X-Foo") != std::string::npos;
        // Serves only to hold the expected answer and closes flag. The case does not go through
        // run(), because this test needs a long pause between the parts.
        parse_case pc = {"", request, x_foo ? kPlain404 : not_found("/x.html", "Connection: close\r\n"), !x_foo};
        bool open_after = false;
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, request.substr(0, at));
        // The pause and the two passes give the server time to process the finished line with
        // nothing behind it. Without them the two parts could arrive together and the late fold
        // would go untested.
        rs::sleep_ms(300);
        ts::run_passes(2);
        ts::send_all(fd, request.substr(at));
        // The open connection has no end to wait for, so its answer is read by length; the other
        // is read up to the close.
        std::string got = x_foo ? ts::recv_exact(fd, kPlain404.size()) : ts::recv_until_close(fd);
        // Must be asked before the socket is closed on this side.
        open_after = !ts::peer_closed(fd, 100);
        rs::close_socket(fd);
        EXPECT_EQ(got, pc.response) << fold;
        EXPECT_EQ(open_after, !pc.closes) << fold;
    }
}

TEST_F(ParseTest, PipelinedRequestsAreAnsweredInTurn) {
    int fd = ts::connect_to(ts::server_port());
    // The second request carries "Connection: close" so that recv_until_close has an end and
    // collects both answers in one string, which also fixes their order.
    std::string two = "GET /a.html HTTP/1.1\r\n\r\nGET /b.html HTTP/1.1\r\nConnection: close\r\n\r\n";
    ts::send_all(fd, two);
    EXPECT_EQ(ts::recv_until_close(fd), not_found("/a.html") + not_found("/b.html", "Connection: close\r\n"));
    rs::close_socket(fd);
}

TEST_F(ParseTest, LoneLineFeedsNeverEndALine) {
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "GET /x.html HTTP/1.1\n\n");
    // Two bare line feeds would look like the end of a header to a lenient reader. Here not even
    // one byte of answer may come within the wait.
    EXPECT_EQ(ts::recv_exact(fd, 1, 300), "");
    // The idle sweep closes it: 3000 ticks without a complete request.
    ts::advance_ticks(3600);
    // Moving the ticks only changes the time; the server needs passes to notice that the
    // connection has been idle too long and close it.
    ts::run_passes();
    EXPECT_TRUE(ts::peer_closed(fd, 2000));
    rs::close_socket(fd);
}

} // namespace

namespace {

// A path that escapes to more than the page can hold is cut at a whole
// entity; the page still ends properly and its length is announced.
TEST(ParseErrorPage, EscapedPathNeverOverrunsThePage) {
    ts::server_options o;
    o.auto_tick = false;
    ASSERT_GT(ts::start_server(o), 0);
    // The first two characters grow when escaped, to 5 and 6 characters: 254 of them need 1270 and
    // 1524, more than the 1024 bytes allowed for the whole response. The plain letter does not
    // grow and is the control.
    for (char ch : {'&', '"', 'a'}) {
        // 255 characters, the longest path the server accepts, so the answer is the 404 page and
        // not a 414.
        std::string path = "/" + std::string(254, ch);
        std::string r = ts::exchange("GET " + path + " HTTP/1.0\r\n\r\n");
        size_t body_at = r.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        std::string body = r.substr(body_at + 4);
        EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        // The limit is on header and body together, not on the page alone.
        EXPECT_LE(r.size(), 1024u);
        const std::string tail = "</b></code>\r\n</body></html>\r\n";
        // Guards the subtraction in the next line, which would wrap around if the body were
        // shorter than the tail.
        ASSERT_GE(body.size(), tail.size());
        EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
        // 7 is the length of "File:  " with its two spaces. The text then runs to the end of the
        // body, and the next line takes the closing markup off.
        std::string shown = body.substr(body.find("File:  ") + 7);
        shown = shown.substr(0, shown.size() - tail.size());
        const std::string entity = ch == '&' ? "&amp;" : ch == '"' ? "&quot;" : "a";
        EXPECT_EQ(shown.substr(0, 1), "/");
        // The slash is left out of the count, and the rest must be whole entities. 100 ampersands
        // shown give 501 characters and 500 % 5 is 0; a cut after "&am" would leave a remainder of
        // 3.
        EXPECT_EQ((shown.size() - 1) % entity.size(), 0u) << ch;
        for (size_t i = 1; i < shown.size(); i += entity.size())
            ASSERT_EQ(shown.substr(i, entity.size()), entity) << ch;
        if (ch == 'a') {
            EXPECT_EQ(shown, path); // ordinary paths are shown whole
        }
    }
    EXPECT_EQ(ts::stop_server(), 0);
}

} // namespace

namespace {

// A client that half-closes after its request still gets the answer, and
// the connection closes after it; one that closes mid-request gets none.
TEST(ParseHalfClose, RequestThenShutdownIsAnswered) {
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    ASSERT_TRUE(ts::write_file("f.txt", std::string(3000, 'f')));
    // HTTP/1.0, so that the answer is the same whether the end of input is
    // seen before the response or after it.
    const std::string file = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n"
                             "Content-Type: text/plain\r\n" +
                             ts::file_lines("f.txt") + "\r\n" + std::string(3000, 'f');
    // The last two rows never complete a request: one stops inside a header line, the other sends
    // nothing. For both the server must close without sending a byte.
    struct {
        const char *request;
        std::string response;
    } rows[] = {
        {"GET /x.html HTTP/1.0\r\n\r\n", not_found("/x.html", "", 0)},
        {"GET /f.txt HTTP/1.0\r\n\r\n", file},
        {"GET /x.html HTTP/1.1\r\nHost: a", ""},
        {"", ""},
    };
    for (auto &r : rows) {
        // Without the pause the end of input may reach the server together with the request; with
        // it the server has had passes to work on the request first. Both orders must give the
        // same answer.
        for (bool pause : {false, true}) {
            int fd = ts::connect_to(ts::server_port());
            ts::send_all(fd, r.request);
            if (pause) ts::run_passes(2); // the request alone first, then the end of input
            // Ends only the sending direction. Closing the socket here would leave nothing to read
            // the answer from.
            rs::shutdown_send(fd);
            EXPECT_EQ(ts::recv_until_close(fd, 3000), r.response) << r.request << (pause ? " (paused)" : "");
            rs::close_socket(fd);
        }
    }
    // The client can see the end of a connection before the server has finished counting it out,
    // so this waits instead of checking once. It has to come before the stop, to show that the
    // server let go of all eight connections by itself.
    ASSERT_TRUE(ts::wait_for([] { return httpd_get_counts().conns_active == 0; }));
    EXPECT_EQ(ts::stop_server(), 0);
}

} // namespace
