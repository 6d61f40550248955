// The text work behind choosing an answer, as pure functions: what a
// request's Accept-Encoding lines accept (a table of values, lines folded
// in their order, and the lines as the parser reads them), and the URI of a
// folder's redirect written back from a decoded path and query (exact
// texts, and every row read back by the URI parser to the same path and
// query).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "httpd/engine.h"

namespace {

bool accepts(const std::vector<std::string> &lines) {
    uint8_t state = 0;
    for (const std::string &l : lines) httpd_accept_encoding(l.c_str(), &state);
    return httpd_gzip_accepted(state);
}

TEST(Coding, AcceptEncodingValues) {
    struct {
        const char *value;
        bool gzip;
    } rows[] = {
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br, zstd", true},
        {"deflate, br", false},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip ; q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;Q=0.", false},
        {"gzip;q=0.001", true},
        {"gzip;q=0.5", true},
        {"gzip;q=1", true},
        {"gzip;q=1.000", true},
        {"gzip;q=1.001", false}, // no such weight: the element does not count
        {"gzip;q=2", false},
        {"gzip;q=0.0001", false},
        {"gzip;q=", false},
        {"gzip;q=x", false},
        {"gzip;q", false},
        {"gzip q=1", false},
        {"gzip;level=9", true}, // a parameter of no meaning is passed over
        {"gzip;x=\"a, b\";q=0.5", true},
        {"gzip;x=\"a, gzip;q=0\"", true},
        {"gzipx", false},
        {"gzi", false},
        {"*", true},
        {"*;q=0", false},
        {"*;q=0.1, identity", true},
        {"gzip;q=0, *", false}, // named with 0: "*" does not bring it back
        {"*;q=0, gzip", true},
        {"x-gzip;q=0, gzip", false}, // the first mention decides
        {"gzip, gzip;q=0", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {" , ,\tgzip , ", true},
        {",", false},
        {"deflate;q=0.5,gzip;q=0.4", true},
        {"identity;q=0", false},
    };
    for (const auto &r : rows) EXPECT_EQ(accepts({r.value}), r.gzip) << "'" << r.value << "'";
}

// Repeated lines read as one list, in their order.
TEST(Coding, LinesFoldInOrder) {
    EXPECT_TRUE(accepts({"br", "gzip"}));
    EXPECT_FALSE(accepts({"gzip;q=0", "gzip"}));
    EXPECT_TRUE(accepts({"gzip", "gzip;q=0"}));
    EXPECT_TRUE(accepts({"*;q=0", "gzip"}));
    EXPECT_FALSE(accepts({"*", "gzip;q=0"}));
    EXPECT_FALSE(accepts({}));
}

// The parser hands every Accept-Encoding line, and only such lines, to the
// fold.
TEST(Coding, ParserReadsTheLines) {
    struct {
        const char *head;
        bool gzip;
    } rows[] = {
        {"Accept-Encoding: gzip\r\n", true},
        {"accept-encoding:gzip\r\n", true},
        {"ACCEPT-ENCODING :  gzip, br\r\n", true},
        {"Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n", true},
        {"Accept-Encoding: gzip;q=0\r\nAccept-Encoding: *\r\n", false},
        {"Accept-Encoding: deflate,\r\n gzip\r\n", true}, // folded onto the line before
        {"Accept-Encodings: gzip\r\n", false},
        {"X-Accept-Encoding: gzip\r\n", false},
        {"TE: gzip\r\n", false},
        {"Accept: gzip\r\n", false},
        {"", false},
    };
    for (const auto &r : rows) {
        httpd_conn *c = new httpd_conn();
        httpd_conn_reset(c);
        std::string req = std::string("GET /a HTTP/1.1\r\n") + r.head + "\r\n";
        uint32_t used = 0;
        int32_t row = 0;
        EXPECT_EQ(httpd_parse(c, (const uint8_t *)req.data(), (uint32_t)req.size(), &used, &row), PARSE_DONE) << r.head;
        EXPECT_EQ(httpd_gzip_accepted(c->accept_coding), r.gzip) << r.head;
        // The next request on the connection starts with nothing accepted.
        httpd_conn_reset(c);
        EXPECT_EQ(c->accept_coding, 0) << r.head;
        delete c;
    }
}

// A decoded path and query as the URI parser leaves them.
struct decoded {
    std::string path, query; // query items NUL-separated, as in the record
};

decoded parse(const std::string &target) {
    httpd_conn *c = new httpd_conn();
    httpd_conn_reset(c);
    decoded d;
    if (httpd_parse_uri(c, target.c_str()) == 0) {
        d.path = c->path;
        for (const char *q = c->query; *q; q += strlen(q) + 1) d.query += std::string(q) + '\0';
    }
    delete c;
    return d;
}

std::string encode(const decoded &d, bool slash, uint32_t space = 2048) {
    std::string q = d.query + '\0' + '\0';
    std::vector<char> out(space + 1, 'X');
    int32_t n = httpd_encode_uri(d.path.c_str(), slash, q.c_str(), out.data(), space);
    if (n < 0) return "<too long>";
    EXPECT_EQ(out[(size_t)n], 0);
    EXPECT_EQ(out[space], 'X') << "nothing written past the space";
    return std::string(out.data(), (size_t)n);
}

TEST(Coding, RedirectTargetsAreEncodedAndReadBackTheSame) {
    struct {
        const char *target; // as a client sent it
        const char *with_slash;
    } rows[] = {
        {"/sub", "/sub/"},
        {"/sub?a=1&b=2", "/sub/?a=1&b=2"},
        {"/a%20b?x=y%20z", "/a%20b/?x=y%20z"},
        {"/a+b?x=y+z", "/a+b/?x=y%20z"},
        {"/s?a=%2B%26%3D", "/s/?a=%2B%26="},
        {"/s?a=%23&b=%3F/%3A", "/s/?a=%23&b=%3F/%3A"},
        {"/%3F%23%25%22%3C%3E%5C%5E%60%7B%7C%7D", "/%3F%23%25%22%3C%3E%5C%5E%60%7B%7C%7D/"},
        {"/-._~!$&'()*+,;=@", "/-._~!$&'()*+,;=@/"},
        {"/a%3Ab", "/a%3Ab/"},
        {"/%C3%BC%01%7F", "/%C3%BC%01%7F/"},
        {"/s?", "/s/"},
        {"/s?%00x", "/s/"}, // a NUL ends the first item, as the parser keeps it
        {"/s?a&b", "/s/?a&b"},
    };
    for (const auto &r : rows) {
        decoded d = parse(r.target);
        ASSERT_FALSE(d.path.empty()) << r.target;
        std::string uri = encode(d, true);
        EXPECT_EQ(uri, r.with_slash) << r.target;
        decoded back = parse(uri);
        EXPECT_EQ(back.path, d.path + "/") << r.target;
        EXPECT_EQ(back.query, d.query) << r.target;
        EXPECT_EQ(parse(encode(d, false)).path, d.path) << r.target;
    }
}

TEST(Coding, RedirectTargetFitsItsSpaceOrIsRefused) {
    decoded d = parse("/ab?c=%20");
    const std::string want = "/ab/?c=%20";
    EXPECT_EQ(encode(d, true, (uint32_t)want.size() + 1), want) << "exactly room for it and its NUL";
    for (uint32_t space = 0; space <= want.size(); space++) EXPECT_EQ(encode(d, true, space), "<too long>") << space;
}

} // namespace
