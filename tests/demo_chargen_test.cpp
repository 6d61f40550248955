// The character generator servlets over real sockets: whole pages byte for
// byte for chargen1's parameters and buttons, chargen2's session-held state,
// its pattern form and escaping, sessions beyond the memory and its failure
// answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/install.h"
#include "demo_servlets/demo_servlets.h"
#include "httpd/engine.h"
#include "tests/support/demo_client.h"
#include "tests/support/test_server.h"

namespace {

using ts::begin_calls;
using ts::crlf;
using ts::fail_begin_at;
using ts::failing_begin;
using ts::get;
using ts::get_capturing;
using ts::servlet_ok;
using ts::sid_of;

// Holds 80 characters, but a page line draws from the first 79 only, so the closing ';' never
// shows in a line and appears only in the pattern form. None of them needs HTML escaping, so an
// alphabet line takes 79 bytes plus 6 for "<br>\r\n", 85 in all.
const std::string alphabet = "1234567890+-*/=?abcdefghijklmnopqrstuvwxyz(#)ABCDEFGHIJKLMNOPQRSTUVWXYZ_[$]{:}.;";

// Works in one pass over the input, so the '&' of an entity it has just written is not escaped
// again. A quote grows from 1 byte to 6, the worst case the size tests build on.
std::string html_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// An error row's answer to a servlet request on a persistent connection.
std::string error_response(const std::string &status, const std::string &message, const std::string &path,
                           bool closes) {
    // The body is built first because Content-Length below is taken from its size. The status goes
    // in the title and the message in the heading; the two differ for a timed-out session.
    std::string page = "<html><head>\r\n<title>" + status + "</title>\r\n</head><body>\r\n<h1>" + message +
                       "</h1>\r\n<hr><br>\r\n<code><b>File:  " + path + "</b></code>\r\n</body></html>\r\n";
    // Tests compare whole responses, so the order of the headers matters as much as their values.
    // Connection: close stands between Cache-Control and Content-Length, and only when the caller
    // expects the server to close.
    return "HTTP/1.1 " + status + "\r\nCache-Control: no-cache\r\n" + (closes ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// Expected from both servlets when the page cannot be reserved. Tests wrap it in servlet_ok like a
// full page, not in error_response.
const std::string oom_page = "<html><body><br><br>OUT OF MEMORY<br></body></html>\r\n";

// `count` lines from the first 79 characters of `pattern`, line i starting
// at (first + i) mod 79.
std::string line_block(const std::string &pattern, unsigned first, unsigned count) {
    std::string out;
    for (unsigned i = 0; i < count; i++) {
        std::string line;
        for (unsigned j = 0; j < 79; j++) line += pattern[(first + i + j) % 79];
        out += html_escape(line) + "<br>\r\n";
    }
    return out;
}

// ------------------------------------------------------------- chargen1 --

std::string c1_button(const std::string &label, unsigned sc, unsigned ln) {
    // Both values travel as hidden fields, so each press carries the whole state of chargen1 in
    // its query and no session is needed.
    return "<form action=\"chargen1\" method=\"get\">\n"
           "<input type=\"hidden\" name=\"sc\" value=\"" +
           std::to_string(sc) +
           "\">\n"
           "<input type=\"hidden\" name=\"ln\" value=\"" +
           std::to_string(ln) +
           "\">\n"
           "<input type=\"submit\" value=\"" +
           label +
           "\">\n"
           "</form>\n";
}

// One request and the page it must give. Rows are filled by position, so the order of the fields
// matters: the shown pair first, then start up, start down, lines up, lines down. For "?sc=5&ln=2"
// that is 5, 2, then 6, 4, 3, 1.
struct c1_row {
    const char *query;
    unsigned sc, ln;                         // shown
    // Kept as literal values in the table instead of being worked out from sc and ln, because the
    // wrapping is what is tested: a shown start of 0 goes down to 78, and one line goes down to
    // 300.
    unsigned inc_sc, dec_sc, inc_ln, dec_ln; // the buttons' new values
    const char *note;
};

std::string c1_page(const c1_row &r) {
    // Each button changes one value and repeats the other as shown, not as asked for: after
    // "?sc=79" the line buttons carry sc=0. The line block stays outside crlf because its lines
    // already end in "\r\n".
    return crlf("<html><head><title>My Chargen Servlet 1</title></head><body>\n"
                "<a href=\"index.html\">Index</a><br><br>"
                "<table><tr><td>\n" +
                c1_button("inc startchar", r.inc_sc, r.ln) + "</td><td>&nbsp;</td><td>\n" +
                c1_button("dec startchar", r.dec_sc, r.ln) + "</td><td>&nbsp;</td><td>\n" +
                c1_button("inc linecount", r.sc, r.inc_ln) + "</td><td>&nbsp;</td><td>\n" +
                c1_button("dec linecount", r.sc, r.dec_ln) + "</td></tr></table>\n" + "<code><font size=\"1\"><br>\n") +
           line_block(alphabet, r.sc, r.ln) + crlf("</font></code>\n</body></html>\n");
}

// ------------------------------------------------------------- chargen2 --

struct c2_view {
    // The defaults are the state of a new session, so c2_view() describes the first page. Tests
    // change a copy step by step, in parallel with the session on the server.
    unsigned sc = 0, ln = 4, font = 1;
    std::string pattern = alphabet;
};

// Unlike chargen1, the query carries a button code and not the new value; the numbers themselves
// stay in the session named by sid. Codes 1 and 2 move the start, 3 and 4 the line count.
std::string c2_link(const std::string &sid, int bu, const std::string &text) {
    return "<a href=\"/chargen2?sid=" + sid + "&bu=" + std::to_string(bu) + "\">" + text + "</a>";
}

// Does for codes 5 to 7 what c2_link does for 1 to 4. A disabled button still has its hidden
// fields, so only the one attribute differs between the two forms.
std::string c2_form(const std::string &sid, int bu, const std::string &label, bool disabled) {
    return "<form action=\"chargen2\" method=\"get\">\n"
           "<input type=\"hidden\" name=\"sid\" value=\"" +
           sid +
           "\">\n"
           "<input type=\"hidden\" name=\"bu\" value=\"" +
           std::to_string(bu) +
           "\">\n"
           "<input type=\"submit\" value=\"" +
           label + "\"" + (disabled ? " disabled" : "") +
           ">\n"
           "</form>\n";
}

std::string c2_page(const std::string &sid, const c2_view &v) {
    // The font size decides which size button is disabled: "smaller" at 1, "larger" at 5, neither
    // in between. The line block takes the first 79 of the pattern's 80 characters.
    return crlf("<html><head><title>My Chargen Servlet</title></head><body>\n"
                "<a href=\"index.html\">Index</a><br><br>" +
                c2_link(sid, 1, "increment startcharacter") + " &nbsp; " + c2_link(sid, 2, "decrement startcharacter") +
                "<br>\n" + c2_link(sid, 3, "increment linecount") + " &nbsp; " +
                c2_link(sid, 4, "decrement linecount") + "<br><br><table><tr><td>\n" +
                c2_form(sid, 5, "smaller", v.font <= 1) + "</td><td>&nbsp;</td><td>\n" +
                c2_form(sid, 6, "larger", v.font >= 5) + "</td><td>&nbsp; &nbsp; &nbsp; &nbsp; &nbsp;</td><td>\n" +
                c2_form(sid, 7, "change characters", false) + "</td></tr></table>\n" +
                "<br>\nStart-Character: " + std::to_string(v.sc) + "<br>" + "Line-Count: " + std::to_string(v.ln) +
                "<br>\n" + "<code><font size=\"" + std::to_string(v.font) + "\"><br>\n") +
           line_block(v.pattern, v.sc, v.ln) + crlf("</font></code>\n</body></html>\n");
}

std::string c2_pattern_form(const std::string &sid, const std::string &pattern) {
    // The pattern stands inside a quoted attribute, so it must be escaped here too, or a '"' in it
    // would end the value early. All 80 characters are shown, one more than a page line uses.
    return crlf("<html><head><title>My Chargen Servlet</title></head><body>\n"
                "<a href=\"index.html\">Index</a><br><br>"
                "<form action=\"chargen2\" method=\"get\">\n"
                "<p>Enter the character pattern:<br>"
                "<input type=\"hidden\" name=\"sid\" value=\"" +
                sid +
                "\">\n"
                "<input name=\"pat\" type=\"text\" size=\"60\" maxlength=\"80\" value=\"" +
                html_escape(pattern) +
                "\">\n"
                "</p><br>\n<p>"
                "<input type=\"submit\" value=\"Save\">\n"
                "<input type=\"reset\" value=\"Reset\">\n"
                "</p></form>\n"
                "</body></html>\n");
}

// Percent-encodes everything but letters and digits.
std::string url_encode(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: isalnum is undefined for negative values other than EOF, and
    // the shift below must give an index from 0 to 15. '<' is 0x3C and becomes "%3C".
    for (unsigned char c : s) {
        if (isalnum(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Tests that need a session call start_c2 first and then send presses with its id. The helpers
// build on ts::DemoFixture, which this suite takes its server from.
class DemoChargen : public ts::DemoFixture {
  protected:
    // A new chargen2 session; its id goes to `sid`.
    static void start_c2(std::string *sid) {
        // The id differs on each run, so it is read from the response and then put into the
        // expected page; the comparison thus also proves that all links and forms carry that same
        // id. The function returns void because ASSERT needs it, and callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        std::string r = get("/chargen2");
        *sid = sid_of(r);
        ASSERT_EQ(sid->size(), 32u);
        EXPECT_EQ(r, servlet_ok(c2_page(*sid, c2_view())));
    }
    // The rest is either empty or begins with '&', as it is joined straight onto the id.
    static std::string press(const std::string &sid, const std::string &rest) {
        return get("/chargen2?sid=" + sid + rest);
    }
};

// The numbers of sc= and ln= are read as the scan "%u" reads them, odd forms
// included: each row's expected value comes from the scan itself.
TEST(DemoNumbers, ReadAsTheScanReadsThem) {
    for (const char *text : {"0", "7", "300", "000123", "123456789", "1234567890", "4294967295", "4294967296",
                             "99999999999", "-1", "+5", " 5", "5x", "5 ", "", "x", "12345678x"}) {
        // Both start at 42, so text without a number, such as "" or "x", must leave the value as
        // it was: sscanf does not return 1, want stays 42, and got has to match.
        uint32_t got = 42, want = 42;
        unsigned v;
        if (sscanf(text, "%u", &v) == 1) want = v;
        demo_read_uint(text, &got);
        EXPECT_EQ(got, want) << '"' << text << '"';
    }
    // A null text cannot go through sscanf, so this case is checked on its own: the value stays
    // untouched.
    uint32_t untouched = 42;
    demo_read_uint(nullptr, &untouched);
    EXPECT_EQ(untouched, 42u);
}

TEST_F(DemoChargen, Chargen1PagesAndButtons) {
    const c1_row rows[] = {
        {"", 0, 4, 1, 78, 5, 3, "defaults"},
        {"?sc=79", 0, 4, 1, 78, 5, 3, "a start above 78 becomes 0"},
        {"?sc=4294967295&ln=x", 0, 4, 1, 78, 5, 3, "the largest start; ln not a number"},
        {"?sc=78", 78, 4, 0, 77, 5, 3, "the last start: the line wraps to the first character"},
        {"?sc=5&ln=2", 5, 2, 6, 4, 3, 1, "both given"},
        {"?ln=0", 0, 1, 1, 78, 2, 300, "no lines becomes one; dec wraps to 300"},
        {"?ln=1", 0, 1, 1, 78, 2, 300, "dec at one line wraps to 300"},
        {"?ln=300", 0, 300, 1, 78, 0, 299, "inc at 300 sends 0, which the next request shows as 1"},
        {"?ln=301", 0, 301, 1, 78, 0, 300, "above the cycle"},
        {"?ln=344", 0, 344, 1, 78, 0, 343, "the largest page the pool can hold, 31713 bytes"},
    };
    for (const c1_row &r : rows) {
        // The console output is captured along with the page, since an odd query must not make the
        // server print anything.
        std::string console;
        EXPECT_EQ(get_capturing(std::string("/chargen1") + r.query, &console), servlet_ok(c1_page(r))) << r.note;
        EXPECT_EQ(console, "") << r.note;
    }
}

// Every start character with line counts around the runs in which the
// lines are written (12 lines a call, the 79 lines of the alphabet), each
// page whole and byte for byte the model's.
TEST_F(DemoChargen, Chargen1EveryStartAndLineCount) {
    // With the 79 starts this makes 79 * 17 = 1343 pages. ASSERT stops at the first difference, so
    // one fault does not print them all.
    const unsigned counts[] = {1, 2, 11, 12, 13, 24, 25, 66, 67, 68, 78, 79, 80, 81, 158, 300, 344};
    for (unsigned sc = 0; sc <= 78; sc++) {
        for (unsigned ln : counts) {
            // The query and the note stay empty because c1_page does not read them. The remaining
            // fields repeat the wrapping rules as formulas; no count is 0, so ln - 1 cannot wrap.
            c1_row r{"",
                     sc,
                     ln,
                     sc >= 78 ? 0 : sc + 1,
                     sc == 0 ? 78 : sc - 1,
                     ln >= 300 ? 0 : ln + 1,
                     ln == 1 ? 300 : ln - 1,
                     ""};
            std::string q = "/chargen1?sc=" + std::to_string(sc) + "&ln=" + std::to_string(ln);
            ASSERT_EQ(get(q), servlet_ok(c1_page(r))) << q;
        }
    }
}

// Pages as an earlier build served them, by length and FNV-1a digest of the
// body, so that the model above cannot drift with the servlet.
TEST_F(DemoChargen, Chargen1PagesAsServedBefore) {
    // The length is that of the body alone. It can be checked by hand: 300 lines * 85 = 25500
    // bytes, and 997 bytes of markup around them give 26497.
    struct row {
        const char *query;
        size_t length;
        uint64_t digest;
    };
    const row rows[] = {
        {"sc=0&ln=300", 26497, 0x37d25dd806d54882ull},
        {"sc=37&ln=344", 30240, 0x6ea31bd658d30afaull},
        {"sc=78&ln=79", 7712, 0x61be94e8cd8bd421ull},
        {"sc=1&ln=13", 2099, 0xe898653e131fc9a0ull},
    };
    for (const row &r : rows) {
        std::string response = get(std::string("/chargen1?") + r.query);
        size_t body = response.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << r.query;
        std::string page = response.substr(body + 4);
        uint64_t h = 0xcbf29ce484222325ull;
        // FNV-1a takes the byte in first and multiplies afterwards; the other order is a different
        // hash. The product is meant to wrap at 64 bits, and the bytes must be unsigned so that
        // none is sign-extended.
        for (unsigned char ch : page) h = (h ^ ch) * 0x100000001b3ull;
        EXPECT_EQ(page.size(), r.length) << r.query;
        EXPECT_EQ(h, r.digest) << r.query;
    }
}

TEST_F(DemoChargen, Chargen1OutOfMemory) {
    // The sizes in these rows follow from 85 bytes a line plus a fixed 2473: 344 lines give 31713
    // and fit, 345 give 31798 and exceed the pool. For 4294967295 lines a sum kept in 32 bits
    // would wrap to 2388 and seem to fit, so that row guards the width of the calculation.
    const char *rows[] = {
        "?ln=357",        // 32818 bytes: above the output memory limit
        "?ln=4294967295", // any 32-bit count
        "?ln=99999",
        "?ln=345", // fits the limit but never the pool of 31744 bytes
        "?ln=356",
    };
    for (const char *q : rows) {
        std::string console;
        EXPECT_EQ(get_capturing(std::string("/chargen1") + q, &console), servlet_ok(oom_page)) << q;
        EXPECT_EQ(console, "") << q;
    }
}

TEST_F(DemoChargen, Chargen2ButtonsWrapAndDisable) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(start_c2(&sid));
    c2_view v;
    // The steps run on one session and build on each other, so each row gives the state after all
    // presses up to it. Moving, adding or dropping a row changes what the later ones must expect.
    struct step {
        const char *press;
        unsigned sc, ln, font;
        const char *note;
    } steps[] = {
        {"&bu=5", 0, 4, 1, "smaller at size 1 keeps 1"},
        {"&bu=6", 0, 4, 2, "larger"},
        {"&bu=6", 0, 4, 3, "larger"},
        {"&bu=6", 0, 4, 4, "larger"},
        {"&bu=6", 0, 4, 5, "larger four times reaches 5 and disables larger"},
        {"&bu=6", 0, 4, 5, "larger at 5 keeps 5"},
        {"&bu=5", 0, 4, 4, "smaller"},
        {"&bu=2", 78, 4, 4, "decrement at 0 gives 78"},
        {"&bu=1", 0, 4, 4, "increment at 78 gives 0"},
        {"&bu=1", 1, 4, 4, "increment"},
        {"&bu=4", 1, 3, 4, "decrement linecount"},
        {"&bu=4", 1, 2, 4, "decrement linecount"},
        {"&bu=4", 1, 1, 4, "decrement linecount"},
        {"&bu=4", 1, 300, 4, "decrement at 1 gives 300"},
        {"&bu=3", 1, 1, 4, "increment at 300 gives 1"},
        {"&bu=3", 1, 2, 4, "increment linecount"},
        {"&bu=0", 1, 2, 4, "code 0 changes nothing"},
        {"&bu=8", 1, 2, 4, "codes above 7 change nothing"},
        {"&bu=x", 1, 2, 4, "a code that is no number changes nothing"},
        {"", 1, 2, 4, "no code"},
    };
    // The whole view is replaced at each step, while the pattern keeps its default. The page is
    // compared in full, so a press that alters a second value fails as well.
    for (const step &s : steps) {
        v.sc = s.sc;
        v.ln = s.ln;
        v.font = s.font;
        EXPECT_EQ(press(sid, s.press), servlet_ok(c2_page(sid, v))) << s.note;
    }
}

TEST_F(DemoChargen, Chargen2PatternForm) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(start_c2(&sid));
    c2_view v;
    EXPECT_EQ(press(sid, "&bu=7"), servlet_ok(c2_pattern_form(sid, alphabet))) << "the form shows the pattern";

    std::string ab;
    // A short pattern is repeated to fill 80 characters. As a line takes 79, the first begins and
    // ends with 'a' and the next begins with 'b'.
    for (int i = 0; i < 40; i++) ab += "ab";
    v.pattern = ab;
    EXPECT_EQ(press(sid, "&pat=ab"), servlet_ok(c2_page(sid, v))) << "ab forty times";
    EXPECT_EQ(press(sid, "&bu=7"), servlet_ok(c2_pattern_form(sid, ab)));

    EXPECT_EQ(press(sid, "&pat="), servlet_ok(c2_page(sid, v))) << "an empty pat keeps the pattern";

    std::string hundred;
    // Letters only, so the text can go into the query without encoding. The cut falls after index
    // 79, where 79 mod 26 = 1 gives 'B'.
    for (int i = 0; i < 100; i++) hundred += (char)('A' + i % 26);
    v.pattern = hundred.substr(0, 80);
    EXPECT_EQ(press(sid, "&pat=" + hundred), servlet_ok(c2_page(sid, v))) << "100 characters keep the first 80";

    // Lines of nothing but 'x' look the same from any start, so here the button's effect shows
    // only in the printed Start-Character, which goes from 0 to 1.
    v.sc = 1;
    v.pattern = std::string(80, 'x');
    EXPECT_EQ(press(sid, "&bu=1&pat=x"), servlet_ok(c2_page(sid, v))) << "button and pattern in one request";
}

TEST_F(DemoChargen, Chargen2EscapesThePattern) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(start_c2(&sid));
    // Holds all five characters that html_escape replaces, with plain letters between them. At 7
    // characters it does not divide 80: eleven copies make 77, and the pattern ends in a cut copy,
    // "<b>".
    const std::string marks = "<b>&\"'x";
    std::string pattern;
    while (pattern.size() < 80) pattern += marks[pattern.size() % marks.size()];
    c2_view v;
    v.pattern = pattern;
    // The marks must be encoded, since a bare '&' would end the pat item and the server would see
    // only "<b>".
    std::string r = press(sid, "&pat=" + url_encode(marks));
    EXPECT_EQ(r, servlet_ok(c2_page(sid, v)));
    EXPECT_EQ(r.find("<b>&"), std::string::npos) << "no raw markup reaches the page";
    EXPECT_EQ(press(sid, "&bu=7"), servlet_ok(c2_pattern_form(sid, pattern)));
}

// The page is reserved by its escaped size: a pattern of quotes takes 480
// bytes a line, so 60 lines (31273 bytes) fit the pool of 31744 bytes and 61
// lines (31753) do not; the smaller reservation of 85 bytes a line would cut
// the page short instead.
TEST_F(DemoChargen, Chargen2ReservesTheEscapedSize) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(start_c2(&sid));
    c2_view v;
    // A session starts at 4 lines, so 56 presses lead to 60, each page checked on the way. The
    // loop leaves v.ln at 61, which is why it is set back to 60 afterwards.
    for (v.ln = 5; v.ln <= 60; v.ln++) ASSERT_EQ(press(sid, "&bu=3"), servlet_ok(c2_page(sid, v)));
    v.ln = 60;
    v.pattern = std::string(80, '"');
    EXPECT_EQ(press(sid, "&pat=%22"), servlet_ok(c2_page(sid, v)));
    // Only the page fails, not the press: the session now holds 61 lines, as the next request
    // shows by sending a pattern and no button. With the alphabet those lines need 61 * 85 + 2473
    // = 7658 bytes.
    EXPECT_EQ(press(sid, "&bu=3"), servlet_ok(oom_page)) << "61 lines of quotes";
    v.ln = 61;
    v.pattern = alphabet;
    EXPECT_EQ(press(sid, "&pat=" + url_encode(alphabet)), servlet_ok(c2_page(sid, v)))
        << "the same 61 lines of the alphabet fit";
}

TEST_F(DemoChargen, Chargen2FailedLinkIsAnError) {
    const std::string error =
        error_response("500 Internal Server Error", "500 Internal Server Error", "/chargen2", true);
    // A page has four links, codes 1 to 4, and each is made to fail in turn. The expected answer
    // is the complete error response, so no part of the page may have gone out before the failure,
    // even at the fourth link.
    for (int nth : {1, 2, 3, 4}) {
        // The counter is cleared before each request, because the link to fail is chosen by its
        // number and the check below expects exactly that many calls.
        begin_calls = 0;
        fail_begin_at = nth;
        demo_test.links = &failing_begin;
        EXPECT_EQ(get("/chargen2"), error) << "link " << nth << " cannot be started";
        EXPECT_EQ(begin_calls.load(), nth) << "no link is tried after the failed one";
    }
}

TEST_F(DemoChargen, Chargen2TreatsAnotherServletsSessionAsNone) {
    // The id used here is live and well formed but belongs to logindemo. This sets the case apart
    // from an expired id, which gets the timed-out answer instead of a new session.
    std::string r = get("/logindemo?login=demo&passw=1234");
    std::string login_sid = sid_of(r);
    ASSERT_EQ(login_sid.size(), 32u);
    r = get("/chargen2?sid=" + login_sid);
    std::string own = sid_of(r);
    EXPECT_NE(own, login_sid);
    EXPECT_EQ(r, servlet_ok(c2_page(own, c2_view()))) << "a new session of its own";
    EXPECT_NE(get("/logindemo?sid=" + login_sid).find("User: demo<br>"), std::string::npos)
        << "the login session is untouched";
}

TEST_F(DemoChargen, Chargen2SessionExpires) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(start_c2(&sid));
    // The status code is still 200, with the reason in its text, and the connection stays open, so
    // closes is false.
    const std::string timed_out =
        error_response("200 OK (session ID timed out)", "The requested session timed out.", "/chargen2", false);
    // This request renews the session, so the 120 s start again from it. The 12100 ticks that
    // follow are therefore enough by themselves, whatever passed before.
    ts::advance_ticks(11000);
    EXPECT_EQ(press(sid, ""), servlet_ok(c2_page(sid, c2_view()))) << "alive before 120 s";
    // The loop pass that accepts the next request sweeps first, so the
    // session is gone before that request is parsed.
    ts::advance_ticks(12100);
    EXPECT_EQ(press(sid, ""), timed_out) << "gone 120 s after its last use";
}

// A fresh server: 16 sessions fill the 2048 bytes, and the 17th takes the
// memory of the one unused longest.
class DemoChargenFull : public testing::Test {
  protected:
    // The test counts sessions exactly, so it needs a server that holds none from other tests;
    // each test gets its own, stopped again in TearDown.
    void SetUp() override {
        ASSERT_GT(ts::start_server(), 0);
        ASSERT_EQ(install_servlets(), 0);
    }
    void TearDown() override { ts::stop_server(); }
};

TEST_F(DemoChargenFull, TheSeventeenthSessionTakesTheMemoryOfTheOneUnusedLongest) {
    std::vector<std::string> sids;
    for (int i = 0; i < 17; i++) {
        std::string r = get("/chargen2");
        std::string sid = sid_of(r);
        ASSERT_EQ(sid.size(), 32u) << "session " << i + 1;
        EXPECT_EQ(std::find(sids.begin(), sids.end(), sid), sids.end()) << "ids differ";
        sids.push_back(sid);
        EXPECT_EQ(r, servlet_ok(c2_page(sid, c2_view()))) << "session " << i + 1;
        // Done right after the second session is made, long before the memory is full. Without
        // this use the first session would be the oldest, and order of creation could not be told
        // from order of use.
        if (i == 1) {
            // The first is used again: the second is now the one unused longest.
            EXPECT_EQ(get("/chargen2?sid=" + sids[0]), servlet_ok(c2_page(sids[0], c2_view())));
        }
    }
    // Seventeen were made and 16 remain, so one session was given up for the last, not several.
    EXPECT_EQ(httpd_get_counts().sessions, 16u);
    // A session that lost its memory is answered like one that ran out of time. No new session is
    // started for it, which would push out a further one and spoil the checks below.
    EXPECT_EQ(get("/chargen2?sid=" + sids[1] + "&bu=1"),
              error_response("200 OK (session ID timed out)", "The requested session timed out.", "/chargen2", false))
        << "the second gave its memory to the seventeenth";
    c2_view v;
    v.sc = 1;
    // The first is now the one unused longest and the third comes next, so these two would go
    // first if more than one had been dropped; index 16 is the newcomer. Each starts at 0, and one
    // press must show 1.
    for (int i : {0, 2, 16})
        EXPECT_EQ(get("/chargen2?sid=" + sids[i] + "&bu=1"), servlet_ok(c2_page(sids[i], v))) << "session " << i + 1;
}

} // namespace
