// Query parameter lookup, link building and URL escaping, driven on a
// connection record built by the test (no sockets).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "servlet/servlet.h"
#include "tests/support/session_ids.h"

namespace {

// No test here takes a request from the ready queue, so this handler just completes the entry.
int32_t later_servlet(httpd_conn *) { return HTTPD_LATER; }

// A servlet request on a record of its own: entry "counter", one block.
struct ParamsTest : ::testing::Test {
    httpd_servlet entry{};
    httpd_conn *c = nullptr;

    void SetUp() override {
        // Each test starts from a reset engine and a new layer, because the block pool and the
        // sessions are shared state outside the fixture.
        httpd_engine_reset();
        httpd_servlet_layer_init(32768, 2048);
        ASSERT_NE(httpd_servlets.registry_lock, nullptr);
        list_init(&entry.node);
        entry.handler = later_servlet;
        strcpy(entry.name, "counter");
        c = new httpd_conn{};
        c->sock = -1;
        httpd_conn_reset(c);
        c->servlet = &entry;
        entry.refs = 1;
        c->out_wanted = 1; // as the lookup leaves it
        ASSERT_EQ(httpd_acquire_blocks(c), 0);
    }
    void TearDown() override {
        // The release needs the record and its servlet pointer, so it precedes the delete. A test
        // that clears c->servlet has to restore it, or the block would not be given back.
        httpd_release_output(c);
        delete c;
        httpd_free_block_pool();
        httpd_free_all_sessions();
    }

    // Writes the list as the lookup reads it: each item ends with a NUL and one more NUL ends the
    // list. {"a=1", "b=2"} takes nine bytes, and an empty list is a single NUL. Bytes of an
    // earlier, longer query remain behind the end, so a lookup that ran past it could find old
    // items.
    void set_query(const std::vector<std::string> &entries) {
        std::string q;
        for (auto &e : entries) q += e + '\0';
        q += '\0';
        // A failed ASSERT leaves only this helper, and the calling test goes on with the query it
        // had before.
        ASSERT_LE(q.size(), sizeof c->query);
        memcpy(c->query, q.data(), q.size());
    }
    // A session of the id whose text ends in the number's eight digits.
    void attach_session(uint32_t number) {
        // Drops sessions left from earlier calls, so the new one is the only session in the table.
        httpd_free_all_sessions();
        ASSERT_TRUE(ts::session_with_number(c, number));
    }
    // The page stored so far.
    std::string page() const {
        std::string out;
        // Blocks with a successor are full; the last one holds out_fill bytes.
        for (httpd_outblock *b = c->out_head; b; b = b->next)
            out.append((const char *)b->data, b->next ? (uint32_t)OUTBLOCK_DATA : c->out_fill);
        return out;
    }
};

// ---------------------------------------------------------- get_param ----

struct param_row {
    std::vector<std::string> query;
    const char *name;
    const char *expected; // null: no value
    const char *note;
};

// httpd_get_param takes the first item that begins with the name, letter case ignored, and returns
// what follows that item's first '='. A longer name can therefore answer for a shorter one: "c"
// finds "counter=7". The search does not go on after a match without '='.
TEST_F(ParamsTest, GetParamTable) {
    const param_row rows[] = {
        {{"a=1", "b=2"}, "b", "2", "second entry"},
        {{"a=1", "b=2"}, "B", "2", "letter case ignored"},
        {{"a=1", "b=2"}, "x", nullptr, "no such entry"},
        {{"counter=7", "c=3"}, "c", "7", "prefix match wins over a later exact one"},
        {{"flag", "f=2"}, "f", nullptr, "first match has no '=' and ends the search"},
        {{"name=p q&r"}, "name", "p q&r", "decoded '+' and %26 stay in the value"},
        {{"a=1", "b=2"}, "", "1", "empty name finds the first entry"},
        {{}, "a", nullptr, "empty query"},
        {{"sid=1=2"}, "sid", "1=2", "value after the first '='"},
        {{"x="}, "x", "", "empty value"},
        {{"A=upper"}, "a", "upper", "entry in upper case"},
        {{"ab"}, "abc", nullptr, "entry shorter than the name"},
        {{"a=1", "bb=2", "b=3"}, "b", "2", "earlier entry beginning with the name"},
    };
    for (const auto &r : rows) {
        set_query(r.query);
        const char *v = httpd_get_param(c, r.name);
        if (!r.expected) {
            EXPECT_EQ(v, nullptr) << r.note;
        } else {
            ASSERT_NE(v, nullptr) << r.note;
            EXPECT_STREQ(v, r.expected) << r.note;
            // The value is a pointer into the query buffer and not a copy, so it holds only until
            // the query is written again.
            EXPECT_TRUE(v >= c->query && v < c->query + sizeof c->query) << r.note;
        }
    }
    EXPECT_EQ(httpd_get_param(nullptr, "a"), nullptr);
    EXPECT_EQ(httpd_get_param(c, nullptr), nullptr);
}

// The exact lookup compares the whole name and its letter case. It also tells a bare name, which
// gives an empty value, from a missing one, which gives null; the prefix lookup returns null for
// both.
TEST_F(ParamsTest, GetParamExactTable) {
    const param_row rows[] = {
        {{"namex=1", "name=2"}, "name", "2", "a longer name is another parameter"},
        {{"namex=1"}, "name", nullptr, "only a longer name: none"},
        {{"Name=1", "name=2"}, "name", "2", "letter case counts"},
        {{"name"}, "name", "", "a bare name: an empty value"},
        {{"name=", "name=2"}, "name", "", "the first of that name, empty"},
        {{"a=1", "b=x=y"}, "b", "x=y", "value after the first '='"},
        {{"na=1"}, "name", nullptr, "a shorter entry"},
        {{"a=1"}, "", nullptr, "an empty name finds nothing"},
        {{}, "a", nullptr, "empty query"},
    };
    for (const auto &r : rows) {
        set_query(r.query);
        const char *v = httpd_get_param_exact(c, r.name);
        if (!r.expected) {
            EXPECT_EQ(v, nullptr) << r.note;
        } else {
            ASSERT_NE(v, nullptr) << r.note;
            EXPECT_STREQ(v, r.expected) << r.note;
            EXPECT_TRUE(v >= c->query && v < c->query + sizeof c->query) << r.note;
        }
    }
    set_query({"namex=1"});
    EXPECT_STREQ(httpd_get_param(c, "name"), "1") << "the prefix lookup stays as it was";
    EXPECT_EQ(httpd_get_param_exact(nullptr, "a"), nullptr);
    EXPECT_EQ(httpd_get_param_exact(c, nullptr), nullptr);
    // One item fills the buffer up to its two closing NULs, so the match ends right at the last
    // bytes.
    memset(c->query, 'q', sizeof c->query);
    c->query[sizeof c->query - 2] = 0;
    c->query[sizeof c->query - 1] = 0;
    EXPECT_STREQ(httpd_get_param_exact(c, std::string(sizeof c->query - 2, 'q').c_str()), "")
        << "a full buffer: the bare name that fills it";
    // A name as long as the buffer itself can't match, and comparing it must not read past the
    // end.
    EXPECT_EQ(httpd_get_param_exact(c, std::string(sizeof c->query, 'q').c_str()), nullptr);
}

// The lookup stays inside the buffer even when the query fills it.
TEST_F(ParamsTest, GetParamOnFullQuery) {
    memset(c->query, 'q', sizeof c->query);
    c->query[sizeof c->query - 2] = 0;
    c->query[sizeof c->query - 1] = 0;
    EXPECT_EQ(httpd_get_param(c, "x"), nullptr);
    // "qq" is a prefix of the item, but the item has no '='. The search for one has to stop at the
    // NUL near the end of the buffer.
    EXPECT_EQ(httpd_get_param(c, "qq"), nullptr);
}

// ---------------------------------------------------------- url_encode ----

struct encode_row {
    const char *src;
    // The terminator is not counted in it: with 3, "abcdef" stores "abc" and a NUL at index 3, so
    // the buffer must have one byte more than the space.
    uint32_t space;
    const char *expected;
    const char *note;
};

// An escape at position w is written only if w + 3 is below the space, while a plain character
// needs only w below it. "ab/" with 5 stops at "ab", since 2 + 3 is not below 5. "ab/c" with 6
// passes that test and puts the 'c' at position 5.
TEST_F(ParamsTest, UrlEncodeTable) {
    const encode_row rows[] = {
        {"abc", 10, "abc", "plain text copied"},
        {"p q/r", 20, "p%20q%2Fr", "space and slash"},
        {"\xe9", 10, "%E9", "byte 233, upper-case digits"},
        {"\x7f", 10, "%7F", "byte 127"},
        {"\x01\x1f", 10, "%01%1F", "control bytes"},
        {" ;/?:@&=+$,<>#%\"{}|\\^[]`", 100, "%20%3B%2F%3F%3A%40%26%3D%2B%24%2C%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60",
         "the 24 escaped printable characters"},
        {"-_.!~*'()09AZaz", 100, "-_.!~*'()09AZaz", "characters that stay"},
        {"/", 3, "", "escape needs w + 3 below the space"},
        {"/", 4, "%2F", "escape fits"},
        {"ab/", 5, "ab", "escape cut, plain text kept"},
        {"ab/c", 6, "ab%2Fc", "escape then plain up to the space"},
        {"abcdef", 3, "abc", "plain text stops at the space"},
        {"abc", 0, "", "no space"},
        {"", 10, "", "empty source"},
    };
    for (const auto &r : rows) {
        char buf[128];
        // 'G' is no hexadecimal digit and occurs in none of the expected texts, so a byte that was
        // overwritten can be told from the filling.
        memset(buf, 'G', sizeof buf);
        int32_t n = httpd_url_encode(r.src, buf, r.space);
        EXPECT_STREQ(buf, r.expected) << r.note;
        // The result is the encoded length, which may be shorter than the full encoding when the
        // text was cut.
        EXPECT_EQ(n, (int32_t)strlen(r.expected)) << r.note;
        // Nothing beyond the space and its terminator is touched.
        for (size_t i = r.space + 1; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'G') << r.note;
    }
}

// ---------------------------------------------------------------- links ----

struct link_op {
    // Selects the call and which of text and number is used; the other one is ignored.
    char kind; // 'n' number, 's' text
    const char *name;
    const char *text;
    uint32_t number;
    int32_t result;
};

struct link_row {
    std::string target; // "-" for the servlet's own path
    uint32_t flags;
    // Wider than the session number, so that -1 can stand beside every 32-bit value.
    int64_t sid; // -1: no session
    std::vector<link_op> ops;
    std::string expected;
    const char *note;
};

TEST_F(ParamsTest, LinkTable) {
    // Brings the link close to its limit of 512 characters. With "?x=" it has 493, so 19 more
    // characters fit and 20 are refused, which leaves the link unchanged. The text is measured
    // before escaping: 18 letters and a slash are accepted, but the escape no longer fits behind
    // 511 characters and is left out, while the result is still 0.
    const std::string t490(490, 't');
    // Numbers are checked as if they had ten digits. In the row with 495 characters the link has
    // 500 after "?cc=5"; "&c=" and ten digits would make 513, so the second parameter is refused
    // although "&c=7" would fit.
    const link_row rows[] = {
        {"-", 0, -1, {{'n', "c", nullptr, 5, 0}}, "/counter?c=5", "own path"},
        {"-",
         HTTPD_LINK_SID,
         255,
         {{'n', "c", nullptr, 5, 0}},
         "/counter?sid=" + ts::id_text(255) + "&c=5",
         "session id first"},
        {"-", HTTPD_LINK_SID, -1, {{'n', "c", nullptr, 5, 0}}, "/counter?c=5", "no session: nothing added"},
        {"-", 0, 255, {{'n', "c", nullptr, 5, 0}}, "/counter?c=5", "session without the flag"},
        {"page?x=1", 0, -1, {{'n', "y", nullptr, 2, 0}}, "page?x=1?y=2", "target not inspected"},
        {"page&",
         0,
         -1,
         {{'n', "a", nullptr, 1, 0}, {'n', "b", nullptr, 2, 0}},
         "page&a=1?b=2",
         "after '&' no separator, the first-parameter flag stays"},
        {"-", 0, -1, {{'s', "x", "p q/r", 0, 0}}, "/counter?x=p%20q%2Fr", "escaped text"},
        {"-", 0, -1, {{'s', "x", "\xe9", 0, 0}}, "/counter?x=%E9", "byte 233"},
        {"-",
         0,
         -1,
         {{'n', "a", nullptr, 4294967295u, 0}, {'s', "b", "", 0, 0}},
         "/counter?a=4294967295&b=",
         "largest number, empty text"},
        {"-",
         HTTPD_LINK_SID | 0x80000000u,
         1,
         {{'n', "c", nullptr, 5, 0}},
         "/counter?sid=" + ts::id_text(1) + "&c=5",
         "a caller's bit 31 is not the first-parameter flag"},
        {t490,
         0,
         -1,
         {{'s', "x", "0123456789012345678", 0, 0}},
         t490 + "?x=0123456789012345678",
         "text that fits to the last character"},
        {t490, 0, -1, {{'s', "x", "01234567890123456789", 0, -1}}, t490, "text one character too long"},
        {t490,
         0,
         -1,
         {{'s', "x", "aaaaaaaaaaaaaaaaaa/", 0, 0}},
         t490 + "?x=aaaaaaaaaaaaaaaaaa",
         "escape cut at the end of the link"},
        {std::string(498, 'u'), 0, -1, {{'n', "c", nullptr, 5, 0}}, std::string(498, 'u') + "?c=5", "longest target"},
        {std::string(495, 'v'),
         0,
         -1,
         {{'n', "cc", nullptr, 5, 0}, {'n', "c", nullptr, 7, -1}},
         std::string(495, 'v') + "?cc=5",
         "number room counts ten digits"},
        {"-",
         0,
         -1,
         {{'s', nullptr, "v", 0, -1}, {'s', "x", nullptr, 0, -1}, {'n', nullptr, nullptr, 1, -1}},
         "/counter",
         "null arguments"},
    };
    for (const auto &r : rows) {
        // Forgets the session of the row before, so that a row with -1 really runs without one.
        c->session = {};
        if (r.sid >= 0) attach_session((uint32_t)r.sid);
        ASSERT_EQ(httpd_link_begin(c, r.target == "-" ? nullptr : r.target.c_str(), r.flags), 0) << r.note;
        for (const auto &op : r.ops) {
            int32_t got =
                op.kind == 'n' ? httpd_link_add_num(c, op.name, op.number) : httpd_link_add_str(c, op.name, op.text);
            // A refused parameter must not disturb the link, which is why the expected text of
            // such a row shows just the parts added before it.
            EXPECT_EQ(got, op.result) << r.note;
        }
        EXPECT_EQ(std::string(c->link), r.expected) << r.note;
        EXPECT_LE(strlen(c->link), (size_t)HTTPD_LINK_MAX) << r.note;
    }
}

TEST_F(ParamsTest, LinkBeginLimitsAndRefusals) {
    EXPECT_EQ(httpd_link_begin(c, std::string(498, 'a').c_str(), 0), 0);
    EXPECT_EQ(strlen(c->link), 498u);

    // Empties the link by hand, because the previous call left its target there and a refused call
    // that wrote something would be harder to see.
    c->link[0] = 0;
    EXPECT_EQ(httpd_link_begin(c, std::string(499, 'a').c_str(), 0), -1);
    EXPECT_STREQ(c->link, "") << "a refused target leaves the link as it was";

    // With the id the link keeps room for "?sid=" and its 32 digits; without
    // a session the flag changes nothing.
    EXPECT_EQ(httpd_link_begin(c, std::string(498, 'a').c_str(), HTTPD_LINK_SID), 0) << "no session";
    attach_session(7);
    EXPECT_EQ(httpd_link_begin(c, std::string(498, 'a').c_str(), 0), 0) << "session, no flag";
    // 474 characters, five for "?sid=" and 32 digits make 511, one below the maximum. With 475 the
    // call is refused, though the same target passes without the flag or without a session.
    EXPECT_EQ(httpd_link_begin(c, std::string(474, 'a').c_str(), HTTPD_LINK_SID), 0);
    EXPECT_EQ(std::string(c->link), std::string(474, 'a') + "?sid=" + ts::id_text(7));
    EXPECT_EQ(strlen(c->link), (size_t)HTTPD_LINK_MAX - 1);
    EXPECT_EQ(httpd_link_begin(c, std::string(475, 'a').c_str(), HTTPD_LINK_SID), -1);
    ASSERT_EQ(httpd_session_destroy(c), 0);

    EXPECT_EQ(httpd_link_begin(nullptr, "x", 0), -1);
    httpd_servlet *s = c->servlet;
    // The servlet pointer is what marks a servlet request. It is restored below because TearDown
    // needs it to release the block.
    c->servlet = nullptr;
    EXPECT_EQ(httpd_link_begin(c, "x", 0), -1) << "not a servlet request";
    c->servlet = s;
}

TEST_F(ParamsTest, ParametersBeforeLinkBeginAreRefused) {
    // Without httpd_link_begin there is no target to extend, so both calls refuse and the link
    // stays empty.
    EXPECT_EQ(httpd_link_add_num(c, "c", 5), -1);
    EXPECT_EQ(httpd_link_add_str(c, "c", "v"), -1);
    EXPECT_STREQ(c->link, "");
}

TEST_F(ParamsTest, LinkPrint) {
    ASSERT_EQ(httpd_link_begin(c, nullptr, 0), 0);
    ASSERT_EQ(httpd_link_add_num(c, "c", 5), 0);
    // The missing text is noticed before anything is written, so the page stays empty and the link
    // can still be printed.
    EXPECT_EQ(httpd_link_print(c, nullptr), -1) << "an anchor needs its text";
    EXPECT_EQ(page(), "");
    EXPECT_EQ(httpd_link_print(c, "next"), 0);
    EXPECT_EQ(httpd_link_print(c, "again"), 0) << "the link stays for another print";
    EXPECT_EQ(page(), "<a href=\"/counter?c=5\">next</a><a href=\"/counter?c=5\">again</a>");

    // A bare link prints its address alone and so needs no text. Beginning it replaces the earlier
    // link but not the page, which goes on growing; the '&' inside the value comes out as %26 and
    // can't be taken for a separator.
    ASSERT_EQ(httpd_link_begin(c, nullptr, HTTPD_LINK_BARE), 0);
    ASSERT_EQ(httpd_link_add_str(c, "s", "a&b"), 0);
    EXPECT_EQ(httpd_link_print(c, nullptr), 0);
    EXPECT_EQ(page(), "<a href=\"/counter?c=5\">next</a><a href=\"/counter?c=5\">again</a>"
                      "/counter?s=a%26b");
    EXPECT_EQ(httpd_link_print(nullptr, "x"), -1);
}

TEST_F(ParamsTest, ServletPathAndSidInputs) {
    // The path comes without the leading slash that httpd_link_begin puts before it.
    EXPECT_STREQ(httpd_servlet_path(c), "counter");
    EXPECT_EQ(httpd_servlet_path(nullptr), nullptr);

    EXPECT_EQ(httpd_print_sid_field(c), -1);
    EXPECT_EQ(httpd_print_sid_tag(c), -1);
    EXPECT_EQ(page(), "") << "nothing written without a session";

    // 48879 is beef in hexadecimal, so the 32-digit id is 24 zeros followed by 0000beef.
    attach_session(48879);
    EXPECT_EQ(httpd_print_sid_field(c), 0);
    EXPECT_EQ(httpd_print_sid_tag(c), 0);
    const std::string input = "<input type=\"hidden\" name=\"sid\" value=\"" + std::string(24, '0') + "0000beef\">";
    // The field ends its line with CR LF and the tag does not, which is why the line break stands
    // between the two inputs and not after the second.
    EXPECT_EQ(page(), input + "\r\n" + input);

    // Only the field insists on a servlet request.
    httpd_servlet *s = c->servlet;
    // The session remains attached, so the tag can still be written. The pointer has to come back
    // before TearDown.
    c->servlet = nullptr;
    EXPECT_EQ(httpd_print_sid_field(c), -1);
    EXPECT_EQ(httpd_print_sid_tag(c), 0);
    c->servlet = s;
    EXPECT_EQ(httpd_print_sid_field(nullptr), -1);
    EXPECT_EQ(httpd_print_sid_tag(nullptr), -1);
}

} // namespace
