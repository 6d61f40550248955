// The header texts of the servlet layer as pure functions, in tables: the
// checks of response header names and values, the Set-Cookie line with
// each attribute and each refusal, and the Cookie lookup by exact name.
// Inputs end at a guard page, so that a read past the length given
// crashes; the Set-Cookie line is written into a buffer that ends at one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servlet/header_text.h"
#include "tests/support/guard_page.h"

namespace {

// Inputs are placed in one page and output buffers in the other, so a lookup text and a buffer
// under test do not share a page.
ts::guard_page guard, out_guard;

// The pointer says nothing of the length, so a caller passes size() beside it. That matters for
// the rows whose text holds a NUL.
const char *placed(const std::string &s) { return (const char *)guard.place(s); }

// A header name has to be a token: letters, digits and the punctuation of the third row pass,
// while an empty name, white space, separators, control characters and bytes above ASCII are
// refused.
TEST(HeaderText, Names) {
    struct {
        // A std::string, since a plain literal would lose what follows the NUL in "X\0Y".
        std::string name;
        bool ok;
        const char *note;
    } rows[] = {
        {"X-Token", true, "letters and '-'"},
        {"a", true, "one character"},
        {"!#$%&'*+-.^_`|~09azAZ", true, "every token punctuation"},
        {"", false, "empty"},
        {"X Token", false, "a space"},
        {"X-Token:", false, "a colon"},
        {"X\tY", false, "a tab"},
        {"X\r", false, "a CR"},
        {"X\nY", false, "a LF"},
        {std::string("X\0Y", 3), false, "a NUL"},
        {"X\"", false, "a quote"},
        {"(x)", false, "parentheses"},
        {"\xC3\xA9", false, "bytes above ASCII"},
        {"\x7f", false, "DEL"},
    };
    // The length given decides where the name ends. For "X\0Y" it is 3, so the check must reach
    // the NUL and refuse it; a check that stopped at the NUL would see only "X" and accept.
    for (const auto &r : rows) EXPECT_EQ(httpd_header_name_ok(placed(r.name), (uint32_t)r.name.size()), r.ok) << r.note;
    // A null pointer of length 0 counts as an empty name, which is refused as in the table.
    EXPECT_FALSE(httpd_header_name_ok(nullptr, 0));
}

// Values are held to less than names: CR, LF and NUL are refused wherever they stand, because they
// could end the header line early, and the other control characters and high bytes of the table
// pass.
TEST(HeaderText, Values) {
    struct {
        std::string value;
        bool ok;
        const char *note;
    } rows[] = {
        {"", true, "empty"},
        {"text/plain; charset=utf-8", true, "text"},
        {"a\tb  ", true, "tabs and spaces"},
        {"\xC3\xA9t\xC3\xA9\xff", true, "bytes above ASCII"},
        {"a\x01"
         "b\x7f",
         true, "other control characters"},
        {"a\rb", false, "a CR"},
        {"a\nb", false, "a LF"},
        {"x\r\nSet-Cookie: admin=1", false, "a header smuggled in"},
        {std::string("a\0b", 3), false, "a NUL"},
        {"ab\r", false, "a CR at the end"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(httpd_header_value_ok(placed(r.value), (uint32_t)r.value.size()), r.ok) << r.note;
    // An empty value is allowed, and with length 0 there is nothing to read behind the pointer.
    // The same arguments are refused for a name.
    EXPECT_TRUE(httpd_header_value_ok(nullptr, 0));
    // A null pointer that claims a byte is refused without being read.
    EXPECT_FALSE(httpd_header_value_ok(nullptr, 1));
}

// Accepted rows are built three times, with ample room, with the exact room and with one byte too
// few. Refused rows are built once, as their arguments fail whatever the room.
TEST(HeaderText, SetCookieLines) {
    // The SameSite flags exclude one another, so this set can hold only one of them; Lax stands
    // for the three.
    const uint32_t all = HTTPD_COOKIE_HTTPONLY | HTTPD_COOKIE_LAX | HTTPD_COOKIE_SECURE;
    struct {
        const char *note;
        const char *name, *value, *path;
        // HTTPD_COOKIE_SESSION leaves the attribute out, 0 is written as Max-Age=0, and -2 is
        // refused.
        int32_t max_age;
        uint32_t flags;
        const char *want; // null: refused with -1
    } rows[] = {
        {"name and value", "sid", "abc", nullptr, HTTPD_COOKIE_SESSION, 0, "Set-Cookie: sid=abc\r\n"},
        {"every attribute in order", "sid", "0123", "/", 3600, all,
         "Set-Cookie: sid=0123; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax; Secure\r\n"},
        {"SameSite=Strict", "a", "1", "/app", HTTPD_COOKIE_SESSION, HTTPD_COOKIE_STRICT,
         "Set-Cookie: a=1; Path=/app; SameSite=Strict\r\n"},
        {"SameSite=None with Secure", "a", "1", nullptr, HTTPD_COOKIE_SESSION, HTTPD_COOKIE_NONE | HTTPD_COOKIE_SECURE,
         "Set-Cookie: a=1; SameSite=None; Secure\r\n"},
        {"HttpOnly alone", "a", "1", nullptr, HTTPD_COOKIE_SESSION, HTTPD_COOKIE_HTTPONLY,
         "Set-Cookie: a=1; HttpOnly\r\n"},
        {"Max-Age 0 deletes", "sid", "", "/", 0, 0, "Set-Cookie: sid=; Path=/; Max-Age=0\r\n"},
        {"the largest Max-Age", "a", "1", nullptr, INT32_MAX, 0, "Set-Cookie: a=1; Max-Age=2147483647\r\n"},
        {"a quoted value", "a", "\"x-y\"", nullptr, HTTPD_COOKIE_SESSION, 0, "Set-Cookie: a=\"x-y\"\r\n"},
        {"value characters", "a", "!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~", nullptr, HTTPD_COOKIE_SESSION, 0,
         "Set-Cookie: a=!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~\r\n"},
        {"a path with a space", "a", "1", "/my dir", HTTPD_COOKIE_SESSION, 0, "Set-Cookie: a=1; Path=/my dir\r\n"},
        {"SameSite=None without Secure", "a", "1", nullptr, HTTPD_COOKIE_SESSION, HTTPD_COOKIE_NONE, nullptr},
        {"two SameSite flags", "a", "1", nullptr, HTTPD_COOKIE_SESSION, HTTPD_COOKIE_LAX | HTTPD_COOKIE_STRICT,
         nullptr},
        {"Max-Age below -1", "a", "1", nullptr, -2, 0, nullptr},
        {"an empty name", "", "1", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a name with '='", "a=b", "1", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a name with a space", "a b", "1", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a value with ';'", "a", "1; Path=/", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a value with ','", "a", "1,2", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a value with a space", "a", "1 2", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a value with a quote inside", "a", "1\"2", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a value with a backslash", "a", "1\\2", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a value with CR LF", "a", "1\r\nX: y", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a value above ASCII", "a", "\xC3\xA9", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a space inside quotes", "a", "\"1 2\"", nullptr, HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a path with ';'", "a", "1", "/a;b", HTTPD_COOKIE_SESSION, 0, nullptr},
        {"a path with CR LF", "a", "1", "/a\r\nX: y", HTTPD_COOKIE_SESSION, 0, nullptr},
    };
    for (const auto &r : rows) {
        // The buffer is not initialised, so an empty text found in it after a refusal was put
        // there by the call.
        char out[256];
        int32_t n = httpd_set_cookie_line(out, sizeof out, r.name, r.value, r.path, r.max_age, r.flags);
        // A refusal gives -1 and also ends the buffer at its first byte, so that a caller who
        // sends the text regardless sends no half-built header.
        if (!r.want) {
            EXPECT_EQ(n, -1) << r.note;
            EXPECT_STREQ(out, "") << r.note;
            continue;
        }
        // The result counts the CR LF but not the closing NUL: "Set-Cookie: sid=abc\r\n" gives 21
        // and needs a buffer of 22.
        EXPECT_EQ(n, (int32_t)strlen(r.want)) << r.note;
        EXPECT_STREQ(out, r.want) << r.note;
        // Exactly the room it needs, at a guard page; one byte less is -2
        // with an empty text.
        char *exact = (char *)out_guard.room(strlen(r.want) + 1);
        // The size passed includes the NUL. A write of even one byte more would hit the guard
        // page.
        EXPECT_EQ(
            httpd_set_cookie_line(exact, (uint32_t)strlen(r.want) + 1, r.name, r.value, r.path, r.max_age, r.flags), n)
            << r.note;
        EXPECT_STREQ(exact, r.want) << r.note;
        char *short_by_one = (char *)out_guard.room(strlen(r.want));
        // With 21 bytes for a text of 21 only the NUL has no place. The answer is -2, which tells
        // a short buffer from the -1 of bad arguments.
        EXPECT_EQ(
            httpd_set_cookie_line(short_by_one, (uint32_t)strlen(r.want), r.name, r.value, r.path, r.max_age, r.flags),
            -2)
            << r.note;
        // Only the first byte is compared: the line must not be left behind cut off, where it
        // would pass for a complete one.
        EXPECT_EQ(short_by_one[0], 0) << r.note;
    }
}

// The name must equal the whole text before '=', less the white space around it and with letter
// case counting. The first such pair wins, and a pair without '=' has no name to match.
TEST(HeaderText, CookieLookupByExactName) {
    struct {
        const char *note;
        // Held as a std::string so that its size can be passed as the bound of the search.
        std::string header;
        const char *name;
        const char *want; // null: not found
    } rows[] = {
        {"the last pair", "a=1; b=2; sid=abc", "sid", "abc"},
        {"a middle pair", "a=1; b=2; sid=abc", "b", "2"},
        {"the first pair", "a=1; b=2", "a", "1"},
        {"no prefix match", "sidx=1; sid=2", "sid", "2"},
        {"a name that only begins one", "sid=1", "s", nullptr},
        {"a name that only ends one", "xsid=1", "sid", nullptr},
        {"case counts", "SID=1", "sid", nullptr},
        {"no space after ';'", "a=1;sid=2;b=3", "sid", "2"},
        {"white space around the pair", "a=1;  sid = 2 \t; b=3", "sid", "2"},
        {"quotes around the value", "sid=\"q-1\"; a=1", "sid", "q-1"},
        {"a quote alone stays", "sid=\"q", "sid", "\"q"},
        {"'=' in the value", "t=a=b", "t", "a=b"},
        {"an empty value", "sid=; a=1", "sid", ""},
        {"the first of two", "sid=1; sid=2", "sid", "1"},
        {"a pair without '='", "flag; sid=1", "sid", "1"},
        {"the name of a pair without '='", "flag; sid=1", "flag", nullptr},
        {"a value is not a name", "a=sid; b=2", "sid", nullptr},
        {"an empty header", "", "sid", nullptr},
        {"an empty name", "=1", "", nullptr},
        {"a trailing ';'", "sid=1;", "sid", "1"},
    };
    for (const auto &r : rows) {
        // The result is a pointer and a length. White space and a complete pair of quotes lie
        // outside the span: for sid="q-1" the length is 3.
        const char *value = nullptr;
        uint32_t len = 0;
        bool found = httpd_cookie_find(placed(r.header), (uint32_t)r.header.size(), r.name, &value, &len);
        EXPECT_EQ(found, r.want != nullptr) << r.note;
        // Both must hold before the comparison: a value not found has no span to read, and a null
        // want cannot be compared with a string.
        if (found && r.want) {
            EXPECT_EQ(std::string(value, len), r.want) << r.note;
        }
    }
    // The header's length bounds the search, as a header inside a buffer has
    // no NUL of its own.
    const char *value = nullptr;
    uint32_t len = 0;
    // Seven bytes of "sid=abcdef" are "sid=abc", so the value has to stop at "abc" although more
    // letters follow in memory.
    EXPECT_TRUE(httpd_cookie_find(placed("sid=abcdef"), 7, "sid", &value, &len));
    EXPECT_EQ(std::string(value, len), "abc");
    // Five bytes end after "a=1; ", just before the pair asked for, so it must not be found.
    EXPECT_FALSE(httpd_cookie_find(placed("a=1; sid=2"), 5, "sid", &value, &len));
}

} // namespace
