// The form body decoder as a pure function: rows of (body, buffer size,
// expected result and items), each fed whole, split in two at every offset
// and byte by byte, the input and the output buffer each ending at a guard
// page; and the items read back through the parameter lookup of the query,
// alone and behind the query's own items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpd/engine.h"
#include "servlet/form.h"
#include "servlet/servlet.h"
#include "tests/support/guard_page.h"

namespace {

ts::guard_page in_guard, out_guard;

struct outcome {
    int32_t result = HTTPD_FORM_OK;
    std::vector<std::string> items;
    bool operator==(const outcome &o) const { return result == o.result && items == o.items; }
};

std::ostream &operator<<(std::ostream &os, const outcome &o) {
    os << "{result " << o.result << ", items";
    for (const std::string &s : o.items) os << " '" << s << "'";
    return os << "}";
}

// The items of a list in out[0..space): each NUL-ended, the list ended by
// one more NUL, all inside the buffer.
std::vector<std::string> items_of(const char *out, uint32_t space) {
    std::vector<std::string> items;
    uint32_t i = 0;
    while (i < space && out[i]) {
        uint32_t n = (uint32_t)strnlen(out + i, space - i);
        if (i + n >= space) {
            ADD_FAILURE() << "an item runs to the end of the buffer";
            return items;
        }
        items.push_back(std::string(out + i, n));
        i += n + 1;
    }
    if (i >= space) ADD_FAILURE() << "no NUL ends the list";
    return items;
}

outcome decode(const std::string &body, const std::vector<size_t> &ends, uint32_t space) {
    char *out = (char *)out_guard.room(space);
    httpd_form f;
    httpd_form_init(&f, out, space);
    EXPECT_TRUE(items_of(out, space).empty());
    outcome o;
    size_t from = 0;
    for (size_t end : ends) {
        std::string piece = body.substr(from, end - from);
        from = end;
        int32_t r = httpd_form_take(&f, in_guard.place(piece), (uint32_t)piece.size());
        items_of(out, space); // a valid list after every call
        if (r != HTTPD_FORM_OK) {
            o.result = r;
            break;
        }
    }
    int32_t r = httpd_form_end(&f);
    if (o.result == HTTPD_FORM_OK) o.result = r;
    EXPECT_EQ(r, o.result) << "the end repeats a refusal";
    o.items = items_of(out, space);
    return o;
}

struct row {
    const char *note;
    std::string body;
    uint32_t space;
    outcome want;
};

std::vector<row> rows() {
    std::vector<row> r;
    auto add = [&](const char *note, const std::string &body, std::vector<std::string> items,
                   int32_t result = HTTPD_FORM_OK, uint32_t space = 513) {
        outcome o;
        o.result = result;
        o.items = items;
        r.push_back({note, body, space, o});
    };
    add("two fields", "login=demo&passw=1234", {"login=demo", "passw=1234"});
    add("an empty body", "", {});
    add("'+' and escapes", "name=J%C3%A9r%c3%B4me+X", {"name=J\xC3\xA9r\xC3\xB4me X"});
    add("escaped separators stay characters", "x=%26%3D%2B%25", {"x=&=+%"});
    add("empty items are dropped", "&a=1&&b=2&", {"a=1", "b=2"});
    add("only separators", "&&&", {});
    add("a name without a value", "flag&x=", {"flag", "x="});
    add("a '%' without two hex digits stays", "a=%zz&b=%4g&c=%&d=%%41", {"a=%zz", "b=%4g", "c=%", "d=%A"});
    add("an escape cut by the end", "a=%4", {"a=%4"});
    add("a lone '%' at the end", "%", {"%"});
    add("bytes of every kind pass", "k=\x01\x7f\xff\r\n", {"k=\x01\x7f\xff\r\n"});
    add("%00 is refused, the items before stay", "a=1&b=%00&c=3", {"a=1"}, HTTPD_FORM_BAD);
    add("a NUL byte is refused", std::string("a=1&b\0", 6), {"a=1"}, HTTPD_FORM_BAD);
    add("an exact fit", "abc", {"abc"}, HTTPD_FORM_OK, 5);
    add("one byte short", "abc", {}, HTTPD_FORM_FULL, 4);
    add("two items in nine bytes", "a=1&b=2", {"a=1", "b=2"}, HTTPD_FORM_OK, 9);
    add("the second item does not fit, the first stays", "a=1&b=2&c=3", {"a=1"}, HTTPD_FORM_FULL, 8);
    add("an unfinished escape counts at the end", "ab%", {}, HTTPD_FORM_FULL, 4);
    add("and fits with room", "ab%", {"ab%"}, HTTPD_FORM_OK, 6);
    add("the smallest buffer holds the empty list", "&", {}, HTTPD_FORM_OK, 2);
    add("and no item", "a", {}, HTTPD_FORM_FULL, 2);
    add("511 decoded characters in the query's room", "v=" + std::string(509, 'x'), {"v=" + std::string(509, 'x')});
    add("512 do not fit", "v=" + std::string(510, 'x'), {}, HTTPD_FORM_FULL);
    return r;
}

TEST(Form, EveryRowWholeSplitAndByteByByte) {
    for (const row &r : rows())
        for (const std::vector<size_t> &ends : ts::cuttings(r.body.size()))
            ASSERT_EQ(decode(r.body, ends, r.space), r.want) << r.note << ", " << ts::cutting_name(ends);
}

// After a refusal nothing more is written.
TEST(Form, ARefusalIsFinal) {
    char out[16];
    httpd_form f;
    httpd_form_init(&f, out, sizeof out);
    std::string bad = "a=1&%00";
    EXPECT_EQ(httpd_form_take(&f, (const uint8_t *)bad.data(), (uint32_t)bad.size()), HTTPD_FORM_BAD);
    std::string more = "b=2";
    EXPECT_EQ(httpd_form_take(&f, (const uint8_t *)more.data(), (uint32_t)more.size()), HTTPD_FORM_BAD);
    EXPECT_EQ(httpd_form_end(&f), HTTPD_FORM_BAD);
    EXPECT_EQ(items_of(out, sizeof out), std::vector<std::string>{"a=1"});
}

// The items are read by the parameter calls as query items are: the form
// alone, and the form behind the query of the request line, whose fields
// come first.
TEST(Form, TheParameterLookupReadsTheItems) {
    httpd_conn *c = new httpd_conn();
    httpd_form f;
    httpd_form_init(&f, c->query, sizeof c->query);
    std::string body = "login=demo&passw=12+34&note=a%26b";
    EXPECT_EQ(httpd_form_take(&f, (const uint8_t *)body.data(), (uint32_t)body.size()), HTTPD_FORM_OK);
    EXPECT_EQ(httpd_form_end(&f), HTTPD_FORM_OK);
    EXPECT_STREQ(httpd_get_param(c, "login"), "demo");
    EXPECT_STREQ(httpd_get_param(c, "passw"), "12 34");
    EXPECT_STREQ(httpd_get_param(c, "note"), "a&b");
    EXPECT_EQ(httpd_get_param(c, "sid"), nullptr);

    ASSERT_EQ(httpd_parse_uri(c, "/logindemo?sid=00ff&login=first HTTP/1.1"), 0);
    char *end = httpd_form_items_end(c->query);
    EXPECT_EQ(end, c->query + strlen("sid=00ff") + 1 + strlen("login=first") + 1);
    httpd_form_init(&f, end, (uint32_t)(c->query + sizeof c->query - end));
    EXPECT_EQ(httpd_form_take(&f, (const uint8_t *)body.data(), (uint32_t)body.size()), HTTPD_FORM_OK);
    EXPECT_EQ(httpd_form_end(&f), HTTPD_FORM_OK);
    EXPECT_STREQ(httpd_get_param(c, "sid"), "00ff");
    EXPECT_STREQ(httpd_get_param(c, "login"), "first");
    EXPECT_STREQ(httpd_get_param(c, "passw"), "12 34");
    EXPECT_EQ(items_of(c->query, sizeof c->query),
              (std::vector<std::string>{"sid=00ff", "login=first", "login=demo", "passw=12 34", "note=a&b"}));
    delete c;
}

} // namespace
