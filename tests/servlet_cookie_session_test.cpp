// Sessions that travel in a cookie, over real sockets and real clients
// (curl with its cookie jar, Python's requests.Session): the Set-Cookie
// line and its deletion byte for byte, ids from the random source, links
// and forms without the id, the URL form beside it untouched, and cookies
// that name no such session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "httpd/httpd.h"
#include "tests/support/session_ids.h"
#include "tests/support/test_server.h"

namespace {

using ts::base;
using ts::run;

struct account {
    char user[12];
    uint32_t visits;
};

// ?login=NAME makes a session (?url: of the URL form, else in a cookie);
// ?logout ends it; every page tells the session's user and visits and
// carries a self-link and a form with the id where the form has one.
int32_t account_servlet(httpd_conn *c) {
    httpd_set_content_type(c, "text/plain");
    account *a = httpd_session_size(c) == (int32_t)sizeof(account) ? (account *)httpd_session_data(c) : nullptr;
    if (httpd_get_param_exact(c, "logout")) {
        httpd_printf(c, "logout %d", httpd_session_destroy(c));
        return HTTPD_OK;
    }
    if (!a) {
        const char *login = httpd_get_param_exact(c, "login");
        if (!login) {
            httpd_printf(c, "anonymous");
            return HTTPD_OK;
        }
        a = (account *)(httpd_get_param_exact(c, "url") ? httpd_session_create(c, sizeof(account), 60)
                                                        : httpd_session_create_cookie(c, sizeof(account), 60));
        if (!a) return HTTPD_BUSY;
        snprintf(a->user, sizeof a->user, "%s", login);
    }
    a->visits++;
    httpd_printf(c, "user=%s visits=%u link=", a->user, a->visits);
    if (httpd_link_begin(c, nullptr, HTTPD_LINK_SID | HTTPD_LINK_BARE) == 0 && httpd_link_add_num(c, "n", 1) == 0)
        httpd_link_print(c, nullptr);
    httpd_printf(c, " form=[");
    httpd_print_sid_tag(c);
    httpd_printf(c, "]");
    return HTTPD_OK;
}

// The same servlet under a second name (a handler has one name).
int32_t other_account_servlet(httpd_conn *c) { return account_servlet(c); }

// Fills the answer's 256 bytes of header lines first, so that the cookie
// line finds no room.
int32_t crowded_servlet(httpd_conn *c) {
    std::string filler(200, 'x');
    if (httpd_add_header(c, "X-Filler", filler.c_str()) != 0) return HTTPD_ERROR;
    void *d = httpd_session_create_cookie(c, 8, 60);
    httpd_printf(c, "%s %u", d ? "made" : "none", httpd_session_count());
    return HTTPD_OK;
}

std::string plain(const std::string &status, const std::string &extra, const std::string &body) {
    return "HTTP/1.1 " + status + "\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n" + extra + "\r\n" + body;
}

std::string request(const std::string &target, const std::string &cookie = "") {
    int fd = ts::connect_to(ts::server_port());
    if (fd < 0) return "<connect failed>";
    ts::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" +
                         (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
    std::string r = ts::recv_response(fd, 5000);
    rs::close_socket(fd);
    return r;
}

struct CookieSession : ::testing::Test {
    void SetUp() override { start(); }
    void start() {
        ASSERT_GT(ts::start_server(), 0);
        ASSERT_EQ(httpd_add_servlet(account_servlet, "acct"), 0);
        ASSERT_EQ(httpd_add_servlet(crowded_servlet, "crowded"), 0);
    }
    // A server whose session ids are `ids`, in order: the random source is
    // replaced while no server thread reads it.
    void start_scripted(const std::deque<ts::session_id> &ids) {
        EXPECT_EQ(ts::stop_server(), 0);
        ts::scripted_ids = ids;
        httpd_test.sid_random = ts::scripted_sid_random;
        start();
    }
    void TearDown() override {
        EXPECT_EQ(ts::stop_server(), 0);
        httpd_test.sid_random = plat_random;
    }
};

// The whole life of a cookie session, byte for byte, with a scripted id.
TEST_F(CookieSession, CookieLineLinksAndDeletion) {
    ts::session_id id;
    for (size_t i = 0; i < id.size(); i++) id[i] = (uint8_t)(0xf0 - 7 * i);
    start_scripted({id});
    const std::string sid = ts::id_text(id);
    ASSERT_EQ(sid.size(), 32u);

    EXPECT_EQ(request("/acct?login=ann"),
              plain("200 OK", "Set-Cookie: sid=" + sid + "; Path=/acct; HttpOnly; SameSite=Lax\r\n",
                    "user=ann visits=1 link=/acct?n=1 form=[]"));
    EXPECT_EQ(request("/acct", "sid=" + sid), plain("200 OK", "", "user=ann visits=2 link=/acct?n=1 form=[]"));
    EXPECT_EQ(request("/acct?n=1", "theme=dark; sid=\"" + sid + "\""),
              plain("200 OK", "", "user=ann visits=3 link=/acct?n=1 form=[]"));
    // The id of a cookie session never names it in a URL.
    std::string in_url = request("/acct?sid=" + sid);
    EXPECT_EQ(in_url.substr(0, in_url.find("\r\n")), "HTTP/1.1 200 OK (session ID timed out)");
    EXPECT_EQ(request("/acct?logout", "sid=" + sid),
              plain("200 OK", "Set-Cookie: sid=; Path=/acct; Max-Age=0; HttpOnly; SameSite=Lax\r\n", "logout 0"));
    // The browser that kept it anyway finds no session.
    EXPECT_EQ(request("/acct", "sid=" + sid), plain("200 OK", "", "anonymous"));
    EXPECT_EQ(httpd_session_count(), 0u);
}

// The URL form is as it was, and the two kinds never stand in for each other.
TEST_F(CookieSession, UrlFormBesideIt) {
    start_scripted({ts::id_of_number(7), ts::id_of_number(8)});
    const std::string url_sid = ts::id_text(7), cookie_sid = ts::id_text(8);
    EXPECT_EQ(request("/acct?login=bob&url"),
              plain("200 OK", "",
                    "user=bob visits=1 link=/acct?sid=" + url_sid +
                        "&n=1 form=[<input type=\"hidden\" name=\"sid\" value=\"" + url_sid + "\">]"));
    EXPECT_EQ(request("/acct?login=cy"),
              plain("200 OK", "Set-Cookie: sid=" + cookie_sid + "; Path=/acct; HttpOnly; SameSite=Lax\r\n",
                    "user=cy visits=1 link=/acct?n=1 form=[]"));
    // The URL's id wins over the cookie's.
    EXPECT_EQ(request("/acct?sid=" + url_sid, "sid=" + cookie_sid),
              plain("200 OK", "",
                    "user=bob visits=2 link=/acct?sid=" + url_sid +
                        "&n=1 form=[<input type=\"hidden\" name=\"sid\" value=\"" + url_sid + "\">]"));
    // Cookies that name no cookie session: the servlet runs without one.
    const std::string no_session[] = {
        "sid=" + url_sid,              // a session of the URL form
        "sid=" + ts::id_text(9),       // none at all
        "sid=" + cookie_sid.substr(1), // 31 digits
        "sid=" + cookie_sid + "0",     // 33 digits
        "Sid=" + cookie_sid,           // another cookie's name
        "xsid=" + cookie_sid,          // nor a prefix
        "sid=" + std::string(32, 'A'), // upper case is no id
        "sid=",                        // empty
    };
    for (const std::string &cookie : no_session)
        EXPECT_EQ(request("/acct", cookie), plain("200 OK", "", "anonymous")) << cookie;
    EXPECT_EQ(request("/acct", "sid=" + cookie_sid), plain("200 OK", "", "user=cy visits=2 link=/acct?n=1 form=[]"));
    EXPECT_EQ(httpd_session_count(), 2u);
}

// A cookie line that cannot be added leaves no session behind.
TEST_F(CookieSession, NoRoomForTheCookieMakesNoSession) {
    std::string r = request("/crowded");
    EXPECT_EQ(r.find("Set-Cookie"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\n\r\nnone 0"), std::string::npos) << r;
    EXPECT_EQ(httpd_session_count(), 0u);
}

// curl with a cookie jar: the jar holds the cookie as HttpOnly for the
// servlet's path, and the session goes on without any id in a URL.
TEST_F(CookieSession, CurlCookieJar) {
    char dir[] = "/tmp/cookie_jar_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string jar = std::string(dir) + "/jar";
    const std::string curl = "curl -s -g --max-time 5 -c " + jar + " -b " + jar + " '" + base();
    EXPECT_EQ(run(curl + "/acct?login=dee'"), "user=dee visits=1 link=/acct?n=1 form=[]");
    EXPECT_EQ(run(curl + "/acct'"), "user=dee visits=2 link=/acct?n=1 form=[]");
    EXPECT_EQ(run(curl + "/acct?n=1'"), "user=dee visits=3 link=/acct?n=1 form=[]");
    std::ifstream in(jar);
    std::stringstream text;
    text << in.rdbuf();
    // Netscape format: #HttpOnly_ marks the flag; then domain, subdomains,
    // path, secure, expiry (0: ends with the browser), name, value.
    EXPECT_NE(text.str().find("#HttpOnly_127.0.0.1\tFALSE\t/acct\tFALSE\t0\tsid\t"), std::string::npos) << text.str();
    // Another path gets no cookie.
    ASSERT_EQ(httpd_add_servlet(other_account_servlet, "acct2"), 0);
    EXPECT_EQ(run(curl + "/acct2'"), "anonymous");
    EXPECT_EQ(run(curl + "/acct?logout'"), "logout 0");
    EXPECT_EQ(run(curl + "/acct'"), "anonymous");
    std::ifstream after(jar);
    std::stringstream rest;
    rest << after.rdbuf();
    EXPECT_EQ(rest.str().find("\tsid\t"), std::string::npos) << "the deletion empties the jar: " << rest.str();
    unlink(jar.c_str());
    rmdir(dir);
}

// Python's requests.Session keeps the cookie as a browser would.
TEST_F(CookieSession, PythonRequestsSession) {
    std::string script = "import requests\n"
                         "s = requests.Session()\n"
                         "u = '" +
                         base() +
                         "/acct'\n"
                         "r = s.get(u, params={'login': 'eve'}, timeout=5)\n"
                         "c = [k for k in s.cookies if k.name == 'sid'][0]\n"
                         "print(r.text, len(c.value), c.path, c.has_nonstandard_attr('HttpOnly'), "
                         "r.headers['Set-Cookie'].endswith('; Path=/acct; HttpOnly; SameSite=Lax'))\n"
                         "print(s.get(u, timeout=5).text)\n"
                         "print(requests.get(u, timeout=5).text)\n"
                         "print(s.get(u, params={'logout': ''}, timeout=5).text, len(s.cookies))\n"
                         "print(s.get(u, timeout=5).text)\n";
    EXPECT_EQ(run("python3 -c \"" + script + "\""), "user=eve visits=1 link=/acct?n=1 form=[] 32 /acct True True\n"
                                                    "user=eve visits=2 link=/acct?n=1 form=[]\n"
                                                    "anonymous\n"
                                                    "logout 0 0\n"
                                                    "anonymous\n");
}

} // namespace
