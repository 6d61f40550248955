// The counter and switch servlets over real sockets: whole responses byte for
// byte, the console lines they print, and the counter's failed-link text.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

#include "app/install.h"
#include "demo_servlets/demo_servlets.h"
#include "tests/support/demo_client.h"
#include "tests/support/test_server.h"

namespace {

using ts::crlf;
using ts::get;
using ts::get_capturing;
using ts::servlet_no_content;
using ts::servlet_ok;

// `link` is inserted as given, so one builder serves both outcomes: the anchor from counter_link,
// or the placeholder text that stands there when a link call failed.
std::string counter_page(const std::string &count, const std::string &link) {
    return crlf("<html><head><title>My Counter Servlet</title></head><body>\n"
                "<a href=\"index.html\">Index</a><br>"
                "<br><br><center><h1>Counter = " +
                count + "</h1><br><br>\n" + link +
                "<br>\n</center>\n"
                "</body></html>\n");
}

// `next` is text, so a row states the expected number itself, such as "0" after 4294967295,
// instead of repeating the servlet's arithmetic.
std::string counter_link(const std::string &next) {
    return "<a href=\"/counter?c=" + next + "\">increment counter</a>";
}

// Link calls that fail at one chosen place: call kind `fail_kind` (0 begin,
// 1 add_str, 2 add_num, 3 print) fails on its `fail_nth` use after arming.
std::atomic<int> fail_kind{-1}, fail_nth{0}, seen[4];

// The kind is compared first, so uses of other kinds are not counted and -1 disarms everything.
// The equality makes a single use fail: with fail_nth 1 the first use gives 1 and fails, the
// second gives 2 and goes through.
bool should_fail(int kind) { return kind == fail_kind.load() && ++seen[kind] == fail_nth.load(); }

// A failing fake returns -1 without calling the real function; otherwise it forwards the arguments
// and the result unchanged.
int32_t fake_begin(httpd_conn *c, const char *t, uint32_t f) { return should_fail(0) ? -1 : httpd_link_begin(c, t, f); }
int32_t fake_add_str(httpd_conn *c, const char *n, const char *v) {
    return should_fail(1) ? -1 : httpd_link_add_str(c, n, v);
}
int32_t fake_add_num(httpd_conn *c, const char *n, uint32_t v) {
    return should_fail(2) ? -1 : httpd_link_add_num(c, n, v);
}
int32_t fake_print(httpd_conn *c, const char *t) { return should_fail(3) ? -1 : httpd_link_print(c, t); }
// The initialisers are positional, and their order is also the numbering of the kinds that
// should_fail receives.
const demo_link_calls failing_links = {fake_begin, fake_add_str, fake_add_num, fake_print};

class DemoCounter : public ts::DemoFixture {
  protected:
    // Disarming the kind is enough: fail_nth and seen may keep old values, because should_fail
    // stops at the kind comparison.
    void TearDown() override {
        DemoFixture::TearDown();
        fail_kind = -1;
    }
};

TEST_F(DemoCounter, PageCarriesTheCountAndLinksToTheNextOne) {
    // `shown` and `next` are separate texts because they do not always differ by one: 4294967295
    // plus one is 0 in 32 bits.
    struct row {
        const char *query, *shown, *next, *note;
    } rows[] = {
        {"", "0", "1", "no c counts 0"},
        {"?c=41", "41", "42", "the link carries the count plus one"},
        {"?c=abc", "0", "1", "text that is no number counts 0"},
        {"?c=4294967295", "4294967295", "0", "the count wraps at 32 bits"},
        {"?c=7x", "7", "8", "a number followed by text"},
    };
    for (const row &r : rows) {
        std::string console;
        EXPECT_EQ(get_capturing(std::string("/counter") + r.query, &console),
                  servlet_ok(counter_page(r.shown, counter_link(r.next))))
            << r.note;
        EXPECT_EQ(console, std::string("c = ") + r.shown + "\n") << r.note;
    }
}

TEST_F(DemoCounter, FailedLinkCallLeavesThePlaceholder) {
    // Kind 1 has no row. The count is a number, so its failure is provoked through kind 2.
    struct row {
        int kind;
        const char *note;
    } rows[] = {{0, "link start fails"}, {2, "adding c fails"}, {3, "printing fails"}};
    for (const row &r : rows) {
        fail_kind = r.kind;
        fail_nth = 1;
        // fail_nth 1 means the first use only if the count starts at zero. With a leftover 1 the
        // next use would be number 2 and would succeed.
        for (auto &s : seen) s = 0;
        demo_test.links = &failing_links;
        std::string console;
        EXPECT_EQ(get_capturing("/counter?c=5", &console),
                  servlet_ok(counter_page("5", "[ failed to insert link here!]")))
            << r.note;
        EXPECT_EQ(console, "c = 5\n") << r.note;
        // Exactly one use shows that the fake was really reached and that the servlet did not try
        // the same call again.
        EXPECT_EQ(seen[r.kind].load(), 1) << r.note;
    }
    demo_test.links = &demo_link_default;
    // The same request with the real calls gets its link again, so a failed call leaves nothing
    // behind for later requests.
    EXPECT_EQ(get("/counter?c=5"), servlet_ok(counter_page("5", counter_link("6"))));
}

TEST_F(DemoCounter, SwitchReportsOnTheConsoleAndSendsNoPage) {
    // The rows also fix the order of the checks: with both parameters absent only the switch
    // message appears, so state is looked at after switch.
    struct row {
        const char *query, *console, *note;
    } rows[] = {
        {"?switch=3&state=ON", "switch 3: on\n", "on in upper case"},
        {"?switch=3&state=oN", "switch 3: on\n", "on in mixed case"},
        {"?switch=1&state=on", "switch 1: on\n", "the index page's on button"},
        {"?switch=1&state=off", "switch 1: off\n", "the index page's off button"},
        {"?switch=1&state=onx", "switch 1: off\n", "only the whole text on counts"},
        {"?switch=1&state=", "switch 1: off\n", "an empty state"},
        {"?switch=x&state=on", "switch 0: on\n", "a switch that is no number is 0"},
        {"?state=on", "my_switch_servlet: missing parameter 'switch=' in URI\n", "no switch"},
        {"", "my_switch_servlet: missing parameter 'switch=' in URI\n", "neither, only the switch line"},
        {"?switch=2", "my_switch_servlet: missing parameter 'state=' in URI\n", "no state"},
    };
    for (const row &r : rows) {
        std::string console;
        // The answer is the same 204 for valid and incomplete requests, so the console line is the
        // only thing that tells the rows apart.
        EXPECT_EQ(get_capturing(std::string("/switch") + r.query, &console), servlet_no_content) << r.note;
        EXPECT_EQ(console, r.console) << r.note;
    }
}

} // namespace
