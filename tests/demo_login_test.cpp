// The login demo over real sockets: every row of its state table with whole
// pages byte for byte, page numbers, logout, foreign sessions and failed
// links; logins after anonymous visitors have filled the session memory;
// and the accounts setting and credential check on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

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
using ts::servlet_no_content;
using ts::servlet_ok;
using ts::sid_of;

// An expired session is still answered with status 200; only the reason text and the page tell it
// apart. The page names the path without its query, so one text fits requests with and without a
// page number.
std::string timed_out() {
    std::string page = "<html><head>\r\n<title>200 OK (session ID timed out)</title>\r\n</head><body>\r\n"
                       "<h1>The requested session timed out.</h1>\r\n<hr><br>\r\n"
                       "<code><b>File:  /logindemo</b></code>\r\n</body></html>\r\n";
    return "HTTP/1.1 200 OK (session ID timed out)\r\nCache-Control: no-cache\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// The source is a parameter because a failed link leaves the attribute empty, which
// FailedLinksAreLeftOut expects by passing "".
std::string frameset(const std::string &src = "/logindemo?framed=yes") {
    return crlf("<html><head><title>Login Demo Servlet</title></head>\n"
                "<frameset>\n"
                "<frame src=\"" +
                src +
                "\" name=\"topframe\">\n"
                "</frameset></html>\n");
}

// The two forms of the screen differ in one place: the message takes the position of a line break.
// The expected form never repeats a login that was typed in.
std::string login_screen(bool wrong) {
    return crlf(std::string("<html><head><title>Login Screen</title></head>\n"
                            "<body>\n"
                            "<a href=\"index.html\" target=\"_top\">Index</a><br><br>") +
                (wrong ? "\n<h3>Wrong password. Try again.</h3>\n" : "<br>\n") +
                "<form action=\"logindemo\" method=\"post\">\n"
                "<table border=\"0\" cellpadding=\"0\" cellspacing=\"4\">\n"
                "<tr><td align=\"left\">Login:</td>\n"
                "<td><input name=\"login\" type=\"text\" size=\"20\" maxlength=\"20\"></td></tr>\n"
                "<tr><td align=\"left\">Password:</td>\n"
                "<td><input name=\"passw\" type=\"password\" size=\"20\" maxlength=\"20\"></td></tr>\n"
                "<tr><td>&nbsp;</td><td>\n"
                "<input type=\"submit\" value=\"Login\">\n"
                "</td></tr></table><br>\n"
                "</form><br>\n"
                "</body></html>\n");
}

// `missing` names a page whose link is left out (0: none).
std::string user_page(const std::string &sid, const std::string &user, int page, int missing = 0) {
    // The separator closes one table cell and opens the next, so it follows every entry, even one
    // whose link is missing.
    const std::string sep = "</font></td><td align=\"center\"><font size=\"2\" color=\"#000099\">\n";
    std::string s = "<html><head><title>User: " + user +
                    "</title></head>\n"
                    "<body bgcolor=\"#FFFFCC\" text=\"#000000\">\n"
                    "<table width=\"100%\" cellspacing=\"0\"><tr>\n"
                    "<td high=\"100\" valign=\"center\" bgcolor=\"#99CCFF\"><table width=\"100%\">\n"
                    "<tr><td align=\"center\"><font size=\"2\" color=\"#000099\">\n";
    // The shown page is plain text, the others are links. For page 1 with `missing` 3 the row
    // holds the text Page 1, the link to page 2, an empty cell, the link to page 4 and then
    // Logout.
    for (int k = 1; k <= 4; k++) {
        std::string label = "Page " + std::to_string(k);
        if (k == page)
            s += label;
        else if (k != missing)
            s += "<a href=\"/logindemo?sid=" + sid + "&page=" + std::to_string(k) + "\">" + label + "</a>";
        s += sep;
    }
    // Logout is page number 0 of the same address. The separator after it opens one more cell,
    // which stays empty.
    s += "<a href=\"/logindemo?sid=" + sid + "&page=0\">Logout</a>" + sep;
    s += "</font></td></tr></table>\n"
         "<tr><td><font color=\"#000000\">\n"
         "User: " +
         user + "<br>\n";
    switch (page) {
    case 2: s += "<br><br><b>.... This is Page 2 ....</b><br><br>\n"; break;
    case 3: s += "<br><br><b>---=== This is Page 3 ===---</b><br><br>\n"; break;
    case 4: s += "<br><br><b>(((( This is Page 4 ))))</b><br><br>\n"; break;
    // Page 1 is the default case, so an unexpected number in a test would build page 1 here as
    // well.
    default:
        s += "<br><br><b>This is Page 1</b><br><br>\n"
             "Click on the links above to navigate.<br>\n"
             "And don't forget to logout!<br>\n";
    }
    s += "</font></td></tr></table>\n"
         "</body></html>\n";
    return crlf(s);
}

// Logs in with `query`: the first page of `user`, whose id goes to `sid`.
void log_in_as(const std::string &query, const std::string &user, std::string *sid) {
    // The id is not known in advance, so it is read from the answer first and then used to build
    // the expected page with its links.
    std::string r = get("/logindemo?" + query);
    *sid = sid_of(r);
    // A fatal assertion leaves only this helper, not the test. Callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with an unusable id.
    ASSERT_EQ(sid->size(), 32u) << r;
    EXPECT_EQ(r, servlet_ok(user_page(*sid, user, 1)));
}

class DemoLogin : public ts::DemoFixture {
  protected:
    // The account table is not part of the server, so stopping that does not reset it. Loading
    // null brings the default accounts back for the next test.
    void TearDown() override {
        DemoFixture::TearDown();
        login_load_accounts(nullptr);
    }
};

TEST_F(DemoLogin, WithoutSession) {
    // The rows show the order of decisions. If login and passw are both present, even empty, they
    // are checked; otherwise framed chooses the login screen, and without it the frameset is sent.
    // A correct login with page 0 ends at the login screen without the error message.
    struct row {
        const char *query;
        std::string expected;
        const char *note;
    } rows[] = {
        {"", frameset(), "no parameters: the frameset loads the servlet framed"},
        {"?login=demo", frameset(), "a login without password, not framed"},
        {"?passw=1234", frameset(), "a password without login, not framed"},
        {"?framed=yes", login_screen(false), "framed: the login screen"},
        {"?framed", frameset(), "framed without a value is not there"},
        {"?framed=", login_screen(false), "framed with any value"},
        {"?login=demo&framed=yes", login_screen(false), "framed, password missing"},
        {"?login=&passw=", login_screen(true), "the empty form"},
        {"?login=Demo&passw=1234", login_screen(true), "the login differs in case"},
        {"?login=demo&passw=12345", login_screen(true), "a longer password"},
        {"?login=demo&passw=123", login_screen(true), "a shorter password"},
        {"?login=demo%20&passw=1234", login_screen(true), "a login with a trailing space"},
        {"?login=guest&passw=1234", login_screen(true), "another account's password"},
        {"?login=demo&passw=1234&page=0", login_screen(false), "login and logout in one request"},
        {"?sid=xyz", frameset(), "a sid that is no number counts as none"},
        {"?sid=0000abcd", frameset(), "eight digits are no id either"},
    };
    for (const row &r : rows) EXPECT_EQ(get(std::string("/logindemo") + r.query), servlet_ok(r.expected)) << r.note;
}

TEST_F(DemoLogin, PagesOfALoggedInUser) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(log_in_as("login=demo&passw=1234", "demo", &sid));
    const std::string q = "/logindemo?sid=" + sid;
    // The rows share one session and depend on their order: a row without a page shows what the
    // row before left behind. Null sends no page parameter at all, while "" sends an empty one,
    // which leads to page 1.
    struct row {
        const char *page;
        int shown; // 0: "204 No Content"
        const char *note;
    } rows[] = {
        {nullptr, 1, "no page: the current one"},
        {"3", 3, "page 3"},
        {nullptr, 3, "the session keeps page 3"},
        {"5", 0, "above 4: nothing"},
        {nullptr, 3, "and the page is unchanged"},
        {"-1", 0, "negative: nothing"},
        {"4294967296", 0, "too large"},
        {"2", 2, "page 2"},
        {"0x3", 3, "hexadecimal"},
        {"04", 4, "octal"},
        {"abc", 1, "no number: page 1"},
        {"", 1, "empty: page 1"},
        {"4", 4, "page 4"},
        {"1", 1, "page 1"},
    };
    for (const row &r : rows) {
        std::string target = r.page ? q + "&page=" + r.page : q;
        // Refused numbers give 204 and leave the session as it was. Text that is no number gives
        // page 1 and not 0, so it does not log the user out.
        EXPECT_EQ(get(target), r.shown ? servlet_ok(user_page(sid, "demo", r.shown)) : servlet_no_content) << r.note;
    }
    EXPECT_EQ(get(q + "&page=0"), servlet_ok(login_screen(false))) << "logout";
    // A well-formed id whose session has ended gets the timeout page, while text that cannot be an
    // id, like "xyz" in WithoutSession, is treated as no id at all.
    EXPECT_EQ(get(q), timed_out()) << "the old id after the logout";
    EXPECT_EQ(get(q + "&page=2"), timed_out()) << "the old id after the logout";
}

TEST_F(DemoLogin, LoginWithPageInOneRequest) {
    // The page number already applies to the request that logs in, so the first page shown is 4
    // and not 1.
    std::string r = get("/logindemo?login=guest&passw=passwd&page=4");
    std::string sid = sid_of(r);
    ASSERT_EQ(sid.size(), 32u);
    EXPECT_EQ(r, servlet_ok(user_page(sid, "guest", 4)));
    // The login is correct, but page 5 is out of range, so the answer is empty and carries no id
    // to go on with.
    EXPECT_EQ(get("/logindemo?login=guest&passw=passwd&page=5"), servlet_no_content)
        << "the new session is made, and nothing is shown";
}

TEST_F(DemoLogin, SessionOfAnotherSizeCountsAsNone) {
    // This id belongs to a live session of another servlet. The server knows it, so the case
    // differs from an expired id and must not give the timeout page.
    std::string c2 = sid_of(get("/chargen2"));
    ASSERT_EQ(c2.size(), 32u);
    EXPECT_EQ(get("/logindemo?sid=" + c2), servlet_ok(frameset()));
    EXPECT_EQ(get("/logindemo?sid=" + c2 + "&framed=yes"), servlet_ok(login_screen(false)))
        << "the foreign id is not written into the form";
    EXPECT_EQ(get("/logindemo?sid=" + c2 + "&page=3"), servlet_ok(frameset())) << "page needs an own session";
    // A login sent with the foreign id has to create a session of its own; taking over the
    // existing one would overwrite data that chargen2 still uses.
    std::string r = get("/logindemo?sid=" + c2 + "&login=demo&passw=1234");
    std::string own = sid_of(r);
    EXPECT_NE(own, c2);
    EXPECT_EQ(r, servlet_ok(user_page(own, "demo", 1)));
    // Finding its settings again under the old id shows that none of the requests above ended or
    // changed the other servlet's session.
    EXPECT_NE(get("/chargen2?sid=" + c2).find("Line-Count: 4<br>"), std::string::npos) << "chargen2's session goes on";
}

TEST_F(DemoLogin, SessionExpiresAfterFiveMinutes) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(log_in_as("login=demo&passw=1234", "demo", &sid));
    // The two steps lie on either side of the limit: after 29000 ticks the session still answers.
    // The second step is long enough by itself, so the session is over even if the request in
    // between renewed it.
    ts::advance_ticks(29000);
    EXPECT_EQ(get("/logindemo?sid=" + sid), servlet_ok(user_page(sid, "demo", 1)));
    // The loop pass that accepts the next request sweeps first.
    ts::advance_ticks(30100);
    EXPECT_EQ(get("/logindemo?sid=" + sid), timed_out());
}

TEST_F(DemoLogin, FailedLinksAreLeftOut) {
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(log_in_as("login=demo&passw=1234", "demo", &sid));
    begin_calls = 0;
    // The frameset contains a single link, the address of its frame, so the first begin call is
    // the one to fail.
    fail_begin_at = 1;
    demo_test.links = &failing_begin;
    EXPECT_EQ(get("/logindemo"), servlet_ok(frameset(""))) << "the frame source stays empty";
    // The count has to start again: the frameset request has already used 1, so without the reset
    // the link to page 2 would be the second call and fail instead of the link to page 3.
    begin_calls = 0;
    fail_begin_at = 2; // on page 1 the links are 2, 3, 4, Logout
    EXPECT_EQ(get("/logindemo?sid=" + sid), servlet_ok(user_page(sid, "demo", 1, 3)));
    // Four calls mean that the servlet carried on with page 4 and Logout after the failure and did
    // not repeat the failed link.
    EXPECT_EQ(begin_calls.load(), 4);
}

TEST_F(DemoLogin, AccountsSettingOverServlet) {
    // The setting is loaded while the server is running, and the next request already uses it. The
    // result 1 is the number of accounts accepted.
    ASSERT_EQ(login_load_accounts("alice:s3cret"), 1);
    EXPECT_EQ(get("/logindemo?login=demo&passw=1234"), servlet_ok(login_screen(true))) << "defaults replaced";
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(log_in_as("login=alice&passw=s3cret", "alice", &sid));
}

// A fresh server whose session memory anonymous visitors have filled many
// times over: logins still get a session, from the memory of the visitors
// unused longest, and work.
class DemoLoginCrowded : public testing::Test {
  protected:
    // This class starts its own server and installs the servlets, so that the session count
    // checked later comes from this test's visits alone.
    void SetUp() override {
        ASSERT_GT(ts::start_server(), 0);
        ASSERT_EQ(install_servlets(), 0);
    }
    void TearDown() override { ts::stop_server(); }
};

TEST_F(DemoLoginCrowded, TwoHundredAnonymousVisitsThenTwoLogins) {
    // No visit sends an id, so each one gets a new session. Every answer is checked because a
    // failure is most likely once the memory is full, not at the first visit.
    for (int i = 0; i < 200; i++) {
        std::string r = get("/chargen2");
        // The 17 characters cover the whole status line with its line end, so a 200 with a longer
        // reason text, such as the timeout page's, does not pass.
        ASSERT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n") << "visit " << i + 1;
        ASSERT_EQ(sid_of(r).size(), 32u) << "visit " << i + 1;
    }
    // Of 200 sessions 16 are left, so 184 have already made room for newer ones. The logins below
    // therefore start with no free memory.
    EXPECT_EQ(httpd_get_counts().sessions, 16u) << "the memory is full";

    std::string demo, guest;
    ASSERT_NO_FATAL_FAILURE(log_in_as("login=demo&passw=1234", "demo", &demo));
    ASSERT_NO_FATAL_FAILURE(log_in_as("login=guest&passw=passwd", "guest", &guest));
    EXPECT_NE(demo, guest);
    // The requests of both users alternate, so a page number stored in the wrong session would
    // show up. Guest's logout must also leave demo's session working, which the last request
    // confirms.
    EXPECT_EQ(get("/logindemo?sid=" + demo + "&page=2"), servlet_ok(user_page(demo, "demo", 2)));
    EXPECT_EQ(get("/logindemo?sid=" + guest + "&page=3"), servlet_ok(user_page(guest, "guest", 3)));
    EXPECT_EQ(get("/logindemo?sid=" + demo), servlet_ok(user_page(demo, "demo", 2)));
    EXPECT_EQ(get("/logindemo?sid=" + guest + "&page=0"), servlet_ok(login_screen(false))) << "logout";
    EXPECT_EQ(get("/logindemo?sid=" + guest), timed_out());
    EXPECT_EQ(get("/logindemo?sid=" + demo + "&page=4"), servlet_ok(user_page(demo, "demo", 4)));
}

// ------------------------------------------------------ accounts setting --

class DemoLoginAccounts : public testing::Test {
  protected:
    // These tests call the account functions directly and need no server, but the table they
    // change is shared with the login servlet, so the defaults are put back.
    void TearDown() override { login_load_accounts(nullptr); }
};

TEST_F(DemoLoginAccounts, DefaultsAndWholeTextCheck) {
    ASSERT_EQ(login_load_accounts(nullptr), 2);
    // Login and password must both match completely and within the same account. The prefixes and
    // the longer texts would pass if only the length of one side were compared.
    struct row {
        const char *login, *password;
        int32_t expected;
        const char *note;
    } rows[] = {
        {"demo", "1234", 1, "first account"},
        {"guest", "passwd", 1, "second account"},
        {"demo", "passwd", 0, "crossed accounts"},
        {"DEMO", "1234", 0, "case counts in the login"},
        {"guest", "PASSWD", 0, "case counts in the password"},
        {"dem", "1234", 0, "a prefix of the login"},
        {"demo1", "1234", 0, "the login with more"},
        {"demo", "123", 0, "a prefix of the password"},
        {"demo", "12345", 0, "the password with more"},
        {"", "", 0, "empty"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1234",
         0, "longer than any login field"},
        {"", "1234", 0, "an empty login does not match the end row"},
    };
    for (const row &r : rows) EXPECT_EQ(login_check(r.login, r.password), r.expected) << r.note;
    // A null argument counts as a failed check, so a caller may pass on a parameter that was not
    // found.
    EXPECT_EQ(login_check(nullptr, "1234"), 0);
    EXPECT_EQ(login_check("demo", nullptr), 0);
}

TEST_F(DemoLoginAccounts, Setting) {
    // Each pair lies on one side of a length limit: 23 characters are accepted for a login and 63
    // for a password, one more is not. The strings are declared outside the table because rows
    // keep pointers into them.
    const std::string login23(23, 'u'), login24(24, 'u'), pass63(63, 'p'), pass64(64, 'p');
    // The expected result counts accepted entries only, so "bad,ok:1" gives 1. An invalid entry is
    // skipped without spoiling its neighbours, and an entry is split at its first colon, so
    // "a:p:q" has the password "p:q".
    struct row {
        std::string setting;
        int32_t result;
        const char *accepted_login, *accepted_password; // an account that must work afterwards
        const char *note;
    } rows[] = {
        {"alice:secret", 1, "alice", "secret", "one account"},
        {"a:1,b:2", 2, "b", "2", "two accounts"},
        {" a:1 , b:2 ", 2, "b", "2", "spaces around entries"},
        {"a:p:q", 1, "a", "p:q", "the password may hold a colon"},
        {"bad,ok:1", 1, "ok", "1", "an entry without colon is ignored"},
        {":pw,ok:1", 1, "ok", "1", "an empty login is ignored"},
        {"x:,ok:1", 1, "ok", "1", "an empty password is ignored"},
        {"a<b:1,ok:1", 1, "ok", "1", "markup in a login is ignored"},
        {"a b:1,ok:1", 1, "ok", "1", "a space inside a login is ignored"},
        {"ok:p w,ok:1", 1, "ok", "1", "a space inside a password is ignored"},
        {login23 + ":1", 1, login23.c_str(), "1", "23 characters fit"},
        {login24 + ":1,ok:1", 1, "ok", "1", "24 characters do not"},
        {"u:" + pass63, 1, "u", pass63.c_str(), "a password of 63 characters"},
        {"u:" + pass64 + ",ok:1", 1, "ok", "1", "64 do not"},
        {"a:1,b:2,c:3,d:4,e:5,f:6,g:7,h:8,i:9", 8, "h", "8", "at most eight accounts"},
        {",,ok:1,,", 1, "ok", "1", "empty entries"},
    };
    for (const row &r : rows) {
        // Starting each row from the defaults makes the last check meaningful: demo worked just
        // before, so its refusal comes from this row's setting.
        ASSERT_EQ(login_load_accounts(nullptr), 2);
        EXPECT_EQ(login_load_accounts(r.setting.c_str()), r.result) << r.note;
        EXPECT_EQ(login_check(r.accepted_login, r.accepted_password), 1) << r.note;
        EXPECT_EQ(login_check("demo", "1234"), 0) << r.note << ": the defaults are replaced";
    }
    // The row above proves only that the eighth account works; this shows that the ninth did not
    // take another one's place.
    ASSERT_EQ(login_load_accounts("a:1,b:2,c:3,d:4,e:5,f:6,g:7,h:8,i:9"), 8);
    EXPECT_EQ(login_check("i", "9"), 0) << "the ninth account is dropped";
}

TEST_F(DemoLoginAccounts, SettingWithoutValidAccountKeepsTheTable) {
    // None of these holds a usable entry. The empty text is among them: it is rejected with -1,
    // unlike null, which asks for the defaults.
    const char *rows[] = {"", "nocolon", ":pw", "x:", "   ", ",", "a<b:1", "a,b"};
    for (const char *setting : rows) {
        // A known account is loaded before each setting, so the check afterwards shows that a
        // rejected setting leaves the old table whole and does not empty it.
        ASSERT_EQ(login_load_accounts("keep:me"), 1);
        EXPECT_EQ(login_load_accounts(setting), -1) << "'" << setting << "'";
        EXPECT_EQ(login_check("keep", "me"), 1) << "'" << setting << "'";
    }
    // Null replaces even a table that was set on purpose, so the account kept until now is gone.
    ASSERT_EQ(login_load_accounts(nullptr), 2);
    EXPECT_EQ(login_check("demo", "1234"), 1);
    EXPECT_EQ(login_check("keep", "me"), 0);
}

} // namespace
