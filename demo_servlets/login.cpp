// The login demo: a frameset whose frame shows a login form (posted; the
// older GET form with the fields in the query still works), four user
// pages and a logout, all kept in a session of its own, which travels in a
// cookie after a posted login and in the links after a GET.  Owns the demo
// accounts and their setting.
#include <cstdio>
#include <cstring>

#include "demo_servlets/demo_servlets.h"

constexpr uint32_t SCREEN_RESERVE = 2048;
constexpr uint32_t USER_PAGE_RESERVE = 4096;
constexpr uint32_t LAST_PAGE = 4;

login_account login_accounts[LOGIN_MAX_ACCOUNTS] = {
    {"demo", "1234"},
    {"guest", "passwd"},
};
static_assert(sizeof login_accounts / sizeof login_accounts[0] == LOGIN_MAX_ACCOUNTS, "account table size");

// ------------------------------------------------------------- accounts --

static bool printable(char c) { return c > ' ' && c < 0x7f; }

// Copies [begin, end) into `dst` of `cap` bytes when every character passes
// `ok` and the text is not empty and fits with its terminator.
static bool take_field(char *dst, size_t cap, const char *begin, const char *end, bool (*ok)(char)) {
    size_t n = (size_t)(end - begin);
    if (n == 0 || n >= cap) return false;
    for (const char *p = begin; p < end; p++)
        if (!ok(*p)) return false;
    memset(dst, 0, cap);
    memcpy(dst, begin, n);
    return true;
}

// Logins are written into pages, so markup characters are refused.
static bool login_char(char c) { return printable(c) && !strchr(":,&<>\"'", c); }
static bool password_char(char c) { return printable(c) && c != ','; }

int32_t login_load_accounts(const char *setting) {
    static const login_account defaults[2] = {{"demo", "1234"}, {"guest", "passwd"}};
    login_account table[LOGIN_MAX_ACCOUNTS];
    memset(table, 0, sizeof table);
    uint32_t count = 0;
    if (!setting) {
        memcpy(table, defaults, sizeof defaults);
        count = 2;
    } else {
        const char *p = setting;
        while (*p && count < LOGIN_MAX_ACCOUNTS) {
            const char *end = strchr(p, ',');
            if (!end) end = p + strlen(p);
            const char *b = p, *e = end;
            while (b < e && *b == ' ') b++;
            while (e > b && e[-1] == ' ') e--;
            const char *colon = (const char *)memchr(b, ':', (size_t)(e - b));
            login_account a;
            if (colon && take_field(a.login, sizeof a.login, b, colon, login_char) &&
                take_field(a.password, sizeof a.password, colon + 1, e, password_char))
                table[count++] = a;
            p = *end ? end + 1 : end;
        }
        if (count == 0) return -1;
    }
    memcpy(login_accounts, table, sizeof table);
    return (int32_t)count;
}

// Whole-text equality against a zero-filled field of `cap` bytes, reading
// every byte of the field whatever the text.
static unsigned differs(const char *field, size_t cap, const char *given) {
    size_t n = strlen(given);
    unsigned diff = n >= cap;
    for (size_t i = 0; i < cap; i++) diff |= (unsigned char)field[i] ^ (unsigned char)(i < n ? given[i] : 0);
    return diff;
}

int32_t login_check(const char *login, const char *password) {
    if (!login || !password) return 0;
    int32_t match = 0;
    for (const login_account &a : login_accounts) {
        if (a.login[0] == '\0') continue;
        unsigned diff = differs(a.login, sizeof a.login, login) | differs(a.password, sizeof a.password, password);
        match |= diff == 0;
    }
    return match;
}

// ---------------------------------------------------------------- pages --

static bool own_session(httpd_conn *conn) { return httpd_session_size(conn) == (int32_t)LOGIN_SESSION_SIZE; }

int32_t login_frameset_page(httpd_conn *conn) {
    const demo_link_calls *link = demo_test.links.load();
    httpd_printf(conn, "<html><head><title>Login Demo Servlet</title></head>\n");
    httpd_printf(conn, "<frameset>\n");
    httpd_printf(conn, "<frame src=\"");
    if (link->begin(conn, nullptr, HTTPD_LINK_BARE) == 0 && link->add_str(conn, "framed", "yes") == 0)
        link->print(conn, nullptr);
    httpd_printf(conn, "\" name=\"topframe\">\n");
    httpd_printf(conn, "</frameset></html>\n");
    return HTTPD_OK;
}

int32_t login_screen(httpd_conn *conn, int wrong_password) {
    int32_t r = httpd_reserve_output(conn, SCREEN_RESERVE);
    if (r != 0) return r;
    httpd_printf(conn, "<html><head><title>Login Screen</title></head>\n");
    httpd_printf(conn, "<body>\n");
    httpd_printf(conn, "<a href=\"index.html\" target=\"_top\">Index</a><br><br>");
    httpd_printf(conn, wrong_password ? "\n<h3>Wrong password. Try again.</h3>\n" : "<br>\n");
    // Posted, so that the password travels in no URL, history or log.
    httpd_printf(conn, "<form action=\"%s\" method=\"post\">\n", httpd_servlet_path(conn));
    // A session of another servlet's must not travel on in the login form.
    if (own_session(conn)) httpd_print_sid_field(conn);
    httpd_printf(conn, "<table border=\"0\" cellpadding=\"0\" cellspacing=\"4\">\n");
    httpd_printf(conn, "<tr><td align=\"left\">Login:</td>\n");
    httpd_printf(conn, "<td><input name=\"login\" type=\"text\" size=\"20\" maxlength=\"20\"></td></tr>\n");
    httpd_printf(conn, "<tr><td align=\"left\">Password:</td>\n");
    httpd_printf(conn, "<td><input name=\"passw\" type=\"password\" size=\"20\" maxlength=\"20\"></td></tr>\n");
    httpd_printf(conn, "<tr><td>&nbsp;</td><td>\n");
    httpd_printf(conn, "<input type=\"submit\" value=\"Login\">\n");
    httpd_printf(conn, "</td></tr></table><br>\n");
    httpd_printf(conn, "</form><br>\n");
    httpd_printf(conn, "</body></html>\n");
    return HTTPD_OK;
}

static const char separator[] = "</font></td><td align=\"center\"><font size=\"2\" color=\"#000099\">\n";

// A link back to the servlet with the session id and "page"; an entry whose
// link cannot be started is left out.
static void page_link(httpd_conn *conn, uint32_t page, const char *label) {
    const demo_link_calls *link = demo_test.links.load();
    if (link->begin(conn, nullptr, HTTPD_LINK_SID) == 0 && link->add_num(conn, "page", page) == 0)
        link->print(conn, label);
}

int32_t login_user_page(httpd_conn *conn, const login_state *state) {
    int32_t r = httpd_reserve_output(conn, USER_PAGE_RESERVE);
    if (r != 0) return r;
    static const char *const labels[LAST_PAGE] = {"Page 1", "Page 2", "Page 3", "Page 4"};
    const int user_len = (int)sizeof state->user - 1; // the session's text is never trusted to end

    httpd_printf(conn, "<html><head><title>User: %.*s</title></head>\n", user_len, state->user);
    httpd_printf(conn, "<body bgcolor=\"#FFFFCC\" text=\"#000000\">\n");
    httpd_printf(conn, "<table width=\"100%%\" cellspacing=\"0\"><tr>\n");
    httpd_printf(conn, "<td high=\"100\" valign=\"center\" bgcolor=\"#99CCFF\"><table width=\"100%%\">\n");
    httpd_printf(conn, "<tr><td align=\"center\"><font size=\"2\" color=\"#000099\">\n");
    for (uint32_t k = 1; k <= LAST_PAGE; k++) {
        if (state->page == (int32_t)k)
            httpd_printf(conn, "%s", labels[k - 1]);
        else
            page_link(conn, k, labels[k - 1]);
        httpd_printf(conn, "%s", separator);
    }
    page_link(conn, 0, "Logout");
    httpd_printf(conn, "%s", separator);
    httpd_printf(conn, "</font></td></tr></table>\n");
    httpd_printf(conn, "<tr><td><font color=\"#000000\">\n");
    httpd_printf(conn, "User: %.*s<br>\n", user_len, state->user);
    switch (state->page) {
    case 2: httpd_printf(conn, "<br><br><b>.... This is Page 2 ....</b><br><br>\n"); break;
    case 3: httpd_printf(conn, "<br><br><b>---=== This is Page 3 ===---</b><br><br>\n"); break;
    case 4: httpd_printf(conn, "<br><br><b>(((( This is Page 4 ))))</b><br><br>\n"); break;
    default:
        httpd_printf(conn, "<br><br><b>This is Page 1</b><br><br>\n");
        httpd_printf(conn, "Click on the links above to navigate.<br>\n");
        httpd_printf(conn, "And don't forget to logout!<br>\n");
        break;
    }
    httpd_printf(conn, "</font></td></tr></table>\n");
    httpd_printf(conn, "</body></html>\n");
    return HTTPD_OK;
}

// ------------------------------------------------------------- servlet --

int32_t my_login_servlet(httpd_conn *conn) {
    // A session of another size is another servlet's: treated as none.
    login_state *st = own_session(conn) ? (login_state *)httpd_session_data(conn) : nullptr;
    if (!st) {
        // The form posts its fields, and the session then travels in a
        // cookie, so that neither the password nor the session's id is ever
        // in a URL; a GET with them in its query, the older form's, still
        // logs in with the session in its links.
        bool posted = httpd_get_method(conn) == HTTPD_METHOD_POST;
        const char *login = posted ? httpd_get_form_field(conn, "login") : httpd_get_param(conn, "login");
        const char *password = posted ? httpd_get_form_field(conn, "passw") : httpd_get_param(conn, "passw");
        if (!posted && (!login || !password))
            return httpd_get_param(conn, "framed") ? login_screen(conn, 0) : login_frameset_page(conn);
        if (login_check(login, password) <= 0) return login_screen(conn, 1);
        st = (login_state *)(posted ? httpd_session_create_cookie(conn, LOGIN_SESSION_SIZE, LOGIN_TIMEOUT_S)
                                    : httpd_session_create(conn, LOGIN_SESSION_SIZE, LOGIN_TIMEOUT_S));
        if (!st) return HTTPD_BUSY;
        // login_check accepted it, so it is an account's login and fits.
        snprintf(st->user, sizeof st->user, "%s", login);
        st->page = 1;
    }

    const char *page = httpd_get_param(conn, "page");
    if (page) {
        // Read wide, so that a number beyond 32 bits counts as above 4
        // instead of wrapping into the page range.
        long long number = 1;
        sscanf(page, "%lli", &number);
        if (number < 0 || number > LAST_PAGE) return HTTPD_OK; // nothing written: "204 No Content"
        if (number == 0) {
            httpd_session_destroy(conn);
            return login_screen(conn, 0);
        }
        st->page = (int32_t)number;
    }
    return login_user_page(conn, st);
}
