// The demo's access log line: the combined log format from the library's
// record, field by field and escaped, with password fields hidden whatever
// their characters, and cut lines that still end in "\n".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/access_log.h"

namespace {

// 2027-01-03 13:08:05 UTC.
const int64_t when = 1798981685;

httpd_access_record record(const char *method, const char *path, const char *query) {
    httpd_access_record r = {};
    r.peer = "127.0.0.1";
    r.method = method;
    r.path = path;
    r.status = 200;
    r.bytes = 777;
    r.query = query;
    r.user_agent = "curl/8";
    r.protocol = "HTTP/1.1";
    r.referer = "-";
    return r;
}

std::string line_of(const httpd_access_record &r, size_t space = 4096) {
    char out[4096];
    size_t n = access_log_format(&r, when, out, space);
    EXPECT_EQ(n, strlen(out));
    return out;
}

const std::string stamp = "127.0.0.1 - - [03/Jan/2027:13:08:05 +0000] ";

TEST(DemoAccessLog, Fields) {
    EXPECT_EQ(line_of(record("GET", "/index.html", "")),
              stamp + "\"GET /index.html HTTP/1.1\" 200 777 \"-\" \"curl/8\"\n");
    httpd_access_record r = record("POST", "/api/request", "a=1&b=x%20y");
    r.status = 303;
    r.bytes = 0;
    r.peer = "::1";
    r.protocol = "HTTP/1.0";
    r.referer = "http://127.0.0.1/upload";
    r.user_agent = "Mozilla/5.0 (X11)";
    EXPECT_EQ(line_of(r), "::1 - - [03/Jan/2027:13:08:05 +0000] \"POST /api/request?a=1&b=x%20y HTTP/1.0\" 303 - "
                          "\"http://127.0.0.1/upload\" \"Mozilla/5.0 (X11)\"\n");
    // No request line read: the request is "-".
    httpd_access_record none = record("-", "", "");
    none.status = 400;
    none.protocol = "-";
    EXPECT_EQ(line_of(none), stamp + "\"-\" 400 777 \"-\" \"curl/8\"\n");
}

TEST(DemoAccessLog, Dates) {
    const struct {
        int64_t seconds;
        const char *date;
    } rows[] = {
        {1798981685, "[03/Jan/2027:13:08:05 +0000]"},
        {1835481599, "[29/Feb/2028:23:59:59 +0000]"},
        {0, "[01/Jan/1970:00:00:00 +0000]"},
        {-1, "[01/Jan/1970:00:00:00 +0000]"}, // no clock
    };
    httpd_access_record r = record("GET", "/", "");
    for (const auto &row : rows) {
        char out[512];
        access_log_format(&r, row.seconds, out, sizeof out);
        EXPECT_EQ(std::string(out).substr(14, 28), row.date) << row.seconds;
    }
}

TEST(DemoAccessLog, Escapes) {
    httpd_access_record r = record("GET", "/a b\"c%d?e\\f\x01\xc3\xa9", "q=%22\"\\");
    r.user_agent = "x \"y\" \\z\x7f\xff";
    r.referer = "r\"";
    EXPECT_EQ(line_of(r), stamp + "\"GET /a%20b%22c%25d%3Fe%5Cf%01%C3%A9?q=%22%22%5C HTTP/1.1\" 200 777 \"r\\\"\" "
                                  "\"x \\\"y\\\" \\\\z\\x7F\\xFF\"\n");
}

// The record joins decoded items with '&' and leaves a '&' of a value as it
// was, so nothing after the first password item can be told apart from the
// password: all of it goes.
TEST(DemoAccessLog, PasswordsNeverWritten) {
    const struct {
        const char *query, *logged;
    } rows[] = {
        {"login=demo&passw=1234", "login=demo&passw=(hidden)"},
        {"passw=1234&login=demo", "passw=(hidden)"},
        {"sid=00ff&login=demo&passw=12&34&page=2", "sid=00ff&login=demo&passw=(hidden)"},
        {"login=demo&PASSWORD=se%20cret", "login=demo&passw=(hidden)"},
        {"login=demo&passwd", "login=demo&passw=(hidden)"},
        {"login=a&passw", "login=a&passw=(hidden)"},
        {"pass=1&xpassw=2", "pass=1&xpassw=2"}, // neither begins with the name
    };
    for (const auto &row : rows) {
        std::string line = line_of(record("GET", "/logindemo", row.query));
        EXPECT_EQ(line, stamp + "\"GET /logindemo?" + row.logged + " HTTP/1.1\" 200 777 \"-\" \"curl/8\"\n")
            << row.query;
        for (const char *secret : {"1234", "cret", "34&page"}) {
            if (strstr(row.query, secret) && strstr(row.query, "ass")) {
                EXPECT_EQ(line.find(secret), std::string::npos) << row.query;
            }
        }
    }
}

TEST(DemoAccessLog, CutLinesEndInANewline) {
    httpd_access_record r = record("GET", "/index.html", "");
    const std::string whole = line_of(r);
    for (size_t space = 2; space < whole.size() + 3; space++) {
        std::string cut = line_of(r, space);
        ASSERT_LE(cut.size() + 1, space) << space;
        ASSERT_EQ(cut.back(), '\n') << space;
        if (space > whole.size()) {
            EXPECT_EQ(cut, whole);
        } else {
            EXPECT_EQ(cut.substr(0, cut.size() - 1), whole.substr(0, cut.size() - 1)) << space;
        }
    }
}

} // namespace
