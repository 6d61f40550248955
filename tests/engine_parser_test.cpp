// The request parser in memory, as a pure function over the bytes it is
// given: rows of (input, expected result and fields), each run whole, split
// in two at every offset and fed byte by byte.  Every piece lies against a
// guard page, so a read past the bytes handed over crashes the test.
#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "httpd/engine.h"

namespace {

// A piece of input placed so that its last byte is the last readable one.
class guarded {
  public:
    // Reserves four pages and makes the last one inaccessible, which leaves room for pieces of up
    // to three pages. With 4096-byte pages that is 12288 bytes, enough for the 8193-byte row.
    guarded() {
        // The size is asked of the host because mprotect works on whole pages, and the guard must
        // begin exactly where the readable bytes end.
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        base_ = (uint8_t *)mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(base_ + 3 * page_, page_, PROT_NONE);
    }
    ~guarded() { munmap(base_, 4 * page_); }
    // The returned bytes stay valid until the next call, which writes over the same area. An empty
    // piece would give a pointer to the guard page itself.
    const uint8_t *place(const std::string &bytes) {
        uint8_t *at = base_ + 3 * page_ - bytes.size();
        memcpy(at, bytes.data(), bytes.size());
        return at;
    }

  private:
    size_t page_;
    uint8_t *base_;
};

// What a parse leaves behind, as one comparable value. The defaults are those of a request about
// which nothing has been decided yet, so a row sets just the fields that differ.
struct outcome {
    int32_t result = PARSE_MORE;
    int32_t row = 0;
    uint32_t used = 0; // bytes taken in all
    uint32_t method = METHOD_NONE;
    // keep_alive is 0 when the connection must close, 1 when HTTP/1.1 keeps it open and 2 when an
    // HTTP/1.0 client asked for that.
    int32_t minor = 0, keep_alive = 1;
    uint32_t length = 0;
    uint32_t expect = 0;
    std::string path, query;

    bool operator==(const outcome &o) const {
        return result == o.result && row == o.row && used == o.used && method == o.method && minor == o.minor &&
               keep_alive == o.keep_alive && length == o.length && expect == o.expect && path == o.path &&
               query == o.query;
    }
};

// Lets gtest print both outcomes when a comparison fails.
std::ostream &operator<<(std::ostream &os, const outcome &o) {
    return os << "{result " << o.result << ", row " << o.row << ", used " << o.used << ", method " << o.method
              << ", minor " << o.minor << ", keep_alive " << o.keep_alive << ", length " << o.length << ", expect "
              << o.expect << ", path '" << o.path << "', query '" << o.query << "'}";
}

// Feeds `input` in pieces that end at the given offsets, as receives would
// hand them over, and stops at the first result other than PARSE_MORE.
outcome parse_pieces(const std::string &input, const std::vector<size_t> &ends) {
    // One guarded area serves all calls, while the connection is new each time, so no parser state
    // passes from one row or split to the next.
    static guarded g;
    httpd_conn *c = new httpd_conn();
    httpd_conn_reset(c);
    outcome o;
    size_t from = 0;
    for (size_t end : ends) {
        // The parser is shown this piece alone. Whatever it needs from earlier pieces it must have
        // kept in the connection.
        std::string piece = input.substr(from, end - from);
        uint32_t used = 0;
        int32_t row = 0;
        o.result = httpd_parse(c, g.place(piece), (uint32_t)piece.size(), &used, &row);
        o.used += used;
        o.row = row;
        // The next piece starts at `end`, not behind the bytes reported as used. This relies on
        // PARSE_MORE having taken the whole piece; bytes left over would be lost.
        from = end;
        if (o.result != PARSE_MORE) break;
    }
    o.method = c->method;
    o.minor = c->minor_version;
    o.keep_alive = c->keep_alive;
    o.length = c->req_content_length;
    o.expect = c->expect_continue;
    // After a 501 the path is not part of the contract: it is left empty here, and the 501 rows
    // expect an empty one.
    if (o.result != PARSE_ERROR || o.row != ROW_501_NOT_IMPLEMENTED) o.path = c->path;
    // The query items, '&' between them.
    for (const char *q = c->query; *q; q += strlen(q) + 1) o.query += std::string(o.query.empty() ? "" : "&") + q;
    delete c;
    return o;
}

struct row {
    const char *note;
    std::string input;
    outcome want;
};

// The length is passed explicitly because a string built from the pointer alone would end at the
// first NUL, the very byte these rows test.
std::string bytes(const char *s, size_t n) { return std::string(s, n); }

// The outcome of a complete header. Body length and Expect stay 0; rows that need them set them
// afterwards.
outcome done(uint32_t used, uint32_t method, const char *path, int32_t minor, int32_t keep_alive,
             const char *query = "") {
    outcome o;
    o.result = PARSE_DONE;
    o.used = used;
    o.method = method;
    o.path = path;
    o.minor = minor;
    o.keep_alive = keep_alive;
    // Items are written joined by '&', as parse_pieces joins them, so a decoded '&' inside a value
    // looks like a separator here.
    o.query = query;
    return o;
}

// The outcome of a refusal. `used` counts up to and including the byte that decided it, which must
// be the same however the input was split.
outcome refused(int32_t row, uint32_t used, uint32_t method, const char *path, int32_t minor = 0,
                int32_t keep_alive = 1) {
    outcome o;
    o.result = PARSE_ERROR;
    o.row = row;
    o.used = used;
    o.method = method;
    o.path = path;
    o.minor = minor;
    o.keep_alive = keep_alive;
    return o;
}

std::vector<row> rows() {
    std::vector<row> r;
    // A complete header given with used 0 takes the whole input.
    auto add = [&](const char *note, const std::string &in, outcome o) {
        if (o.result == PARSE_DONE && o.used == 0) o.used = (uint32_t)in.size();
        r.push_back({note, in, o});
    };
    // This line is 17 bytes long with its CR LF; the fixed `used` counts below build on that.
    std::string g = "GET /a HTTP/1.1\r\n";
    add("plain GET", g + "\r\n", done(0, METHOD_GET, "/a", 1, 1));
    // 17 bytes of request line and 2 of the empty line make 19. The third byte of "\r\nGET" onward
    // belongs to the next request.
    add("bytes behind the header are left", g + "\r\nGET /b", done(19, METHOD_GET, "/a", 1, 1));
    add("HEAD, HTTP/1.0", "HEAD /a HTTP/1.0\r\n\r\n", done(0, METHOD_HEAD, "/a", 0, 0));
    // '+' and the escapes are decoded after the items are separated: %26 becomes part of y's value
    // and does not start a third item.
    add("query items", "GET /a%20b?x=1+2&y=%26 HTTP/1.0\r\n\r\n", done(0, METHOD_GET, "/a b", 0, 0, "x=1 2&y=&"));
    add("leading white space before the request line", "  GET /a HTTP/1.1\r\n\r\n", done(0, METHOD_GET, "/a", 1, 1));
    add("a lone CR and LF are ordinary", "GET /a\rb\nc HTTP/1.1\r\n\r\n", done(0, METHOD_GET, "/a\rb\nc", 1, 1));
    {
        outcome o = done(0, METHOD_GET, "/a", 1, 0);
        add("Connection: close", g + "Connection: close\r\n\r\n", o);
    }
    add("folded Connection header", g + "Connection:\r\n close\r\n\r\n", done(0, METHOD_GET, "/a", 1, 0));
    add("a tab folds like a space", g + "Connection:\r\n\tclose\r\n\r\n", done(0, METHOD_GET, "/a", 1, 0));
    add("a fold onto another header", g + "X: a\r\n Connection: close\r\n\r\n", done(0, METHOD_GET, "/a", 1, 1));
    // The version stands on the continuation line, so a minor version of 1 shows that the fold was
    // joined before the line was read.
    add("a fold onto the request line", "GET /a\r\n HTTP/1.1\r\n\r\n", done(0, METHOD_GET, "/a", 1, 1));
    add("HTTP/1.0 Keep-Alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", done(0, METHOD_GET, "/a", 0, 2));
    {
        outcome o = done(0, METHOD_GET, "/a", 1, 1);
        o.expect = 1;
        add("Expect: 100-continue", g + "Expect: 100-continue\r\nContent-Length: 0\r\n\r\n", o);
    }
    {
        outcome o = done(0, METHOD_GET, "/a", 1, 0);
        // The largest value 32 bits hold. A declared body also turns keep_alive to 0, even on a
        // GET.
        o.length = 4294967295u;
        add("the largest Content-Length", g + "Content-Length: 4294967295\r\n\r\n", o);
    }
    // 3 characters of "X: " and 508 of value make 511, the longest line still read.
    std::string line511 = "X: " + std::string(508, 'v');
    add("a header line of 511 characters", g + line511 + "\r\nConnection: close\r\n\r\n",
        done(0, METHOD_GET, "/a", 1, 0));
    // The added 'v' is the 512th character. The Connection text behind it is on the same line, so
    // it has no effect.
    add("a header line of 512 characters is skipped whole", g + line511 + "v Connection: close\r\n\r\n",
        done(0, METHOD_GET, "/a", 1, 1));
    add("so is its continuation", g + line511 + "vv\r\n Connection: close\r\n\r\n", done(0, METHOD_GET, "/a", 1, 1));
    add("the line after a skipped one counts", g + line511 + "vv\r\nConnection: close\r\n\r\n",
        done(0, METHOD_GET, "/a", 1, 0));
    // 7 characters before the query, 495 in it and 9 of " HTTP/1.1" make 511.
    std::string rl511 = "GET /a?" + std::string(495, 'q') + " HTTP/1.1";
    add("a request line of 511 characters", rl511 + "\r\n\r\n",
        done(0, METHOD_GET, "/a", 1, 1, std::string(495, 'q').c_str()));
    {
        // Refused at its 512th character; what fits still gives the path.
        outcome o = refused(ROW_414_URI_TOO_LARGE, 512, METHOD_GET, "/a");
        // 7 + 496 + 9 is 512, so the refusal falls on the version's last digit. The query is
        // complete by then, but the minor version is still 0.
        o.query = std::string(496, 'q');
        add("a request line of 512 characters", "GET /a?" + std::string(496, 'q') + " HTTP/1.1\r\n\r\n", o);
    }
    // The method decides before the length does: an overlong POST line gets 501, not 414.
    add("a POST line that is too long", "POST /" + std::string(600, 'p') + "\r\n\r\n",
        refused(ROW_501_NOT_IMPLEMENTED, 512, METHOD_POST, ""));
    // 5 + 300 + 9 is the request line; the last 3 are its CR LF and the byte after, which shows
    // that no fold follows. The path keeps the slash and the first 255 characters.
    add("the 414 of a path beyond 255", "GET /" + std::string(300, 'p') + " HTTP/1.1\r\n\r\n",
        refused(ROW_414_URI_TOO_LARGE, 5 + 300 + 9 + 3, METHOD_GET, ("/" + std::string(255, 'p')).c_str()));
    add("an empty first line", "\r\n", refused(ROW_501_NOT_IMPLEMENTED, 2, METHOD_NONE, ""));
    // The methods beyond GET and HEAD are read whole: their servlet decides.
    add("POST", "POST /a HTTP/1.1\r\n\r\n", done(0, METHOD_POST, "/a", 1, 1));
    add("DELETE", "DELETE /a?x=1 HTTP/1.1\r\n\r\n", done(0, METHOD_DELETE, "/a", 1, 1, "x=1"));
    add("OPTIONS", "OPTIONS /a HTTP/1.0\r\n\r\n", done(0, METHOD_OPTIONS, "/a", 0, 0));
    add("PATCH and PUT", "PATCH /a HTTP/1.1\r\n\r\n", done(0, METHOD_PATCH, "/a", 1, 1));
    // The line is 19 bytes with its CR LF, and the 20th rules out a fold.
    add("a word beginning with POST is no method", "POSTX /a HTTP/1.1\r\n\r\n",
        refused(ROW_501_NOT_IMPLEMENTED, 20, METHOD_OTHER, ""));
    {
        // Its body is never read: the connection cannot be used again.
        outcome o = done(0, METHOD_POST, "/a", 1, 0);
        // The Connection header comes after the length and asks for keep-alive, yet keep_alive
        // must stay 0.
        o.length = 3;
        add("a POST with a body", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", o);
    }
    // Refused at the NUL itself, the 7th byte, before the line is interpreted, so even the method
    // is unknown.
    add("NUL in the request line", bytes("GET /a\0 HTTP/1.1\r\n\r\n", 20),
        refused(ROW_400_BAD_REQUEST, 7, METHOD_NONE, ""));
    // Here the NUL is the first character after the request line, which ends that line: method,
    // path and version are already set when byte 18 is refused.
    add("NUL at the start of a header line", g + bytes("\0X\r\n\r\n", 6),
        refused(ROW_400_BAD_REQUEST, 18, METHOD_GET, "/a", 1));
    add("NUL in a value", g + bytes("X: a\0\r\n\r\n", 9), refused(ROW_400_BAD_REQUEST, 22, METHOD_GET, "/a", 1));
    // The whole line is read first: 24 bytes and one more to rule out a fold. The path stops
    // before the escape, and the version is not reached.
    add("%00 in the path", "GET /a%00.txt HTTP/1.1\r\n\r\n", refused(ROW_400_BAD_REQUEST, 25, METHOD_GET, "/a"));
    for (const char *v :
         {"0, 29", "4294967296", "+0", "0x1d", "-1", "", "00000000000", "1 2", "99999999999999999999"}) {
        std::string in = g + "Content-Length: " + v + "\r\n\r\n";
        // The CR of the empty line shows that the header is not folded and so triggers its check;
        // the final LF is not taken, hence size - 1.
        add("Content-Length refused", in, refused(ROW_400_BAD_REQUEST, (uint32_t)(in.size() - 1), METHOD_GET, "/a", 1));
    }
    {
        // The first value is 0, so the length expected after the refusal is the default.
        std::string in = g + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n";
        add("two Content-Lengths that differ", in,
            refused(ROW_400_BAD_REQUEST, (uint32_t)in.size() - 1, METHOD_GET, "/a", 1));
        in = g + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n";
        // Unlike the other refusals this one has keep_alive 0: Transfer-Encoding comes first and
        // has cleared it before the Content-Length is refused.
        outcome o = refused(ROW_400_BAD_REQUEST, (uint32_t)in.size() - 1, METHOD_GET, "/a", 1, 0);
        add("Transfer-Encoding and Content-Length", in, o);
    }
    {
        outcome o = done(0, METHOD_GET, "/a", 1, 0);
        // Also shows that header names match in either case and that spaces behind the value are
        // ignored.
        o.length = 7;
        add("the same Content-Length twice", g + "Content-Length: 7\r\ncontent-length: 7  \r\n\r\n", o);
    }
    // 17 bytes of request line, 16 of this header and the one that rules out a fold make 34.
    add("Expect of another kind", g + "Expect: 200-ok\r\n\r\n", refused(ROW_417_EXPECTATION, 34, METHOD_GET, "/a", 1));
    {
        // 8192 bytes in all are read, one more is refused.
        std::string head = g;
        while (head.size() + 16 + 2 <= 8192) head += "X-Fill: 0123456\r\n";
        // The loop ends with 8177 bytes, 481 lines of 17. This last header takes the other 15: "X:
        // ", 8 times 'x' and two CR LF.
        std::string last = "X: " + std::string(8192 - head.size() - 7, 'x') + "\r\n\r\n";
        add("a header of 8192 bytes", head + last, done(0, METHOD_GET, "/a", 1, 1));
        add("a header of 8193 bytes", head + "x" + last, refused(ROW_400_BAD_REQUEST, 8193, METHOD_GET, "/a", 1));
    }
    return r;
}

TEST(Parser, Whole) {
    for (const row &r : rows()) EXPECT_EQ(parse_pieces(r.input, {r.input.size()}), r.want) << r.note;
}

TEST(Parser, SplitInTwoAtEveryOffset) {
    for (const row &r : rows())
        for (size_t at = 1; at < r.input.size(); at++)
            ASSERT_EQ(parse_pieces(r.input, {at, r.input.size()}), r.want) << r.note << ", split at " << at;
}

TEST(Parser, ByteByByte) {
    for (const row &r : rows()) {
        std::vector<size_t> ends;
        // Ends run from 1 to the full size, so each piece is one byte and none is empty.
        for (size_t i = 1; i <= r.input.size(); i++) ends.push_back(i);
        EXPECT_EQ(parse_pieces(r.input, ends), r.want) << r.note;
    }
}

// Header bytes that are not complete yet are all taken, and nothing is
// decided before the next line's first character: a line with its CR LF
// may still be folded on.
TEST(Parser, AnUnfinishedHeaderTakesEverythingAndWaits) {
    for (std::string in : {"GET /a HTTP/1.1", "GET /a HTTP/1.1\r", "GET /a HTTP/1.1\r\n", "GET /a HTTP/1.1\r\nX: 1\r\n",
                           "GET /a HTTP/1.1\r\nConnection: close\r\n"}) {
        outcome o = parse_pieces(in, {in.size()});
        EXPECT_EQ(o.result, PARSE_MORE) << in;
        EXPECT_EQ(o.used, in.size()) << in;
        // Holds for the last input too: its Connection: close line is complete but not yet
        // applied.
        EXPECT_EQ(o.keep_alive, 1) << in;
    }
}

// The version and the %-escapes are read as the scans "%u.%u" and "%02x"
// read them, odd forms included: each row's expected outcome comes from the
// scan itself.
TEST(Parser, VersionsAndEscapesReadAsTheScanReadsThem) {
    for (const char *v : {"1.1",
                          "1.0",
                          "2.0",
                          "0.9",
                          "01.01",
                          "1.01",
                          "1.1x",
                          "1.",
                          ".1",
                          "1",
                          "x1.1",
                          "-1.1",
                          "+1.+1",
                          "1.-1",
                          "123456789.1",
                          "1234567890.1",
                          "1.0000000001",
                          "4294967296.1",
                          "99999999999999999999.1",
                          "1 .1",
                          "1x1",
                          "1/1"}) {
        std::string in = std::string("GET /a HTTP/") + v + "\r\n\r\n";
        unsigned major = 0, minor = 0;
        // The word ends at the first space, as the request line is read.
        std::string word = std::string(v).substr(0, std::string(v).find(' '));
        // Both numbers must be read and be nonzero: "1.01" persists, while "2.0", "0.9" and "1."
        // do not. Values too large for the scan are whatever the host's sscanf makes of them.
        bool persistent = sscanf(word.c_str(), "%u.%u", &major, &minor) == 2 && major && minor;
        // The minor version is expected as 0 or 1, not as the number written.
        outcome want = done((uint32_t)in.size(), METHOD_GET, "/a", persistent ? 1 : 0, persistent ? 1 : 0);
        EXPECT_EQ(parse_pieces(in, {in.size()}), want) << v;
        for (size_t at = 1; at < in.size(); at++)
            ASSERT_EQ(parse_pieces(in, {at, in.size()}), want) << v << " at " << at;
    }
    for (const char *e : {"41", "4a", "4A", "fF", "7e", "20", "0x", "x1", "g0", "4", "+1", "-1", "\v5"}) {
        std::string after = std::string(e) + "b"; // what follows the '%'
        std::string in = "GET /a%" + after + " HTTP/1.1\r\n\r\n";
        unsigned v = 0;
        const char *p = after.c_str();
        // Two characters other than a space must follow the '%', and the value must not be 0, as a
        // NUL would end the path.
        bool ok = p[0] && p[0] != ' ' && p[1] && p[1] != ' ' && sscanf(p, "%02x", &v) == 1 && v != 0;
        outcome want;
        if (ok) {
            // Two characters are dropped whatever the scan used. "41" gives "/aAb"; "4" borrows
            // the 'b' and gives "/aK"; "\v5" skips the white space, reads 5b and still leaves the
            // 'b', giving "/a[b".
            std::string path = "/a" + std::string(1, (char)v) + after.substr(2);
            want = done((uint32_t)in.size(), METHOD_GET, path.c_str(), 1, 1);
        } else {
            // The path keeps what came before the '%'. The refusal comes with the byte after the
            // request line's CR LF, one before the end.
            want = refused(ROW_400_BAD_REQUEST, (uint32_t)in.size() - 1, METHOD_GET, "/a");
        }
        EXPECT_EQ(parse_pieces(in, {in.size()}), want) << e;
    }
}

} // namespace
