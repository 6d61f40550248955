// The demo servlets: counter and switch, the two character generators, the
// login demo, the request echo and the uploads, with the demo accounts
// setting and the link calls they share.
// All servlets run on the server thread; the setting is loaded before the
// servlets are registered.
#pragma once

#include <atomic>
#include <cstdint>

#include "httpd/httpd.h"

// ------------------------------------------------------------- servlets --

int32_t my_counter_servlet(httpd_conn *conn);  // "counter"
int32_t my_switch_servlet(httpd_conn *conn);   // "switch"
int32_t my_chargen1_servlet(httpd_conn *conn); // "chargen1"
int32_t my_chargen2_servlet(httpd_conn *conn); // "chargen2"
int32_t my_login_servlet(httpd_conn *conn);    // "logindemo"
int32_t my_status_servlet(httpd_conn *conn);   // "api/status", with a site only: JSON
int32_t my_request_servlet(httpd_conn *conn);  // "api/request": JSON echo, any method
int32_t my_upload_servlet(httpd_conn *conn);   // "upload": the page, POST multipart
int32_t my_uploads_servlet(httpd_conn *conn);  // folder "uploads": PUT and DELETE

// ------------------------------------------------------------- uploads --

// The served root ("/" or a site's folder) under which uploads/ lies; call
// before the servlets run.
void upload_set_root(const char *root);
// Makes the uploads folder unless it is there.  Returns 0, or -1.
int32_t upload_make_folder(void);

// ------------------------------------------------ character generators --

// The default pattern: 80 characters, of which lines use the first 79.
extern const char chargen_alphabet[81];

constexpr uint32_t CHARGEN_LINE_CHARS = 79;
constexpr uint32_t CHARGEN_PAGE_REST = 2473;    // reserved bytes of a generator page besides its lines
constexpr uint32_t CHARGEN_FORM_RESERVE = 2048; // reserved bytes of the pattern entry page
constexpr uint32_t CHARGEN2_SESSION_SIZE = 96;
constexpr uint32_t CHARGEN2_TIMEOUT_S = 120;

// Session data of chargen2; it is told from other servlets' sessions by
// its data size, CHARGEN2_SESSION_SIZE.
struct chargen2_state {
    uint32_t start_char; // 0 to 78
    uint32_t line_count; // 1 to 300
    uint32_t font_size;  // 1 to 5
    char pattern[81];    // 80 characters and a NUL
};
static_assert(sizeof(chargen2_state) <= CHARGEN2_SESSION_SIZE, "chargen2 state outgrows its session");

// Writes one chargen1 button form carrying `sc` and `ln`.
void chargen1_button(httpd_conn *conn, const char *label, uint32_t sc, uint32_t ln);
// Writes the pattern entry page; 0 or the reservation's non-zero result.
int32_t chargen2_pattern_form(httpd_conn *conn, const chargen2_state *state);
// Bytes that one line of `pattern` occupies on the page: its 79 characters,
// HTML-escaped, and "<br>\r\n".  85 for a pattern without & < > " '.
uint32_t chargen_line_bytes(const char *pattern);

// ----------------------------------------------------------- login demo --

constexpr uint32_t LOGIN_SESSION_SIZE = 28;
constexpr uint32_t LOGIN_TIMEOUT_S = 300;
constexpr uint32_t LOGIN_MAX_ACCOUNTS = 8;
constexpr uint32_t LOGIN_USER_MAX = 23; // fits login_state.user with its NUL
constexpr uint32_t LOGIN_PASSWORD_MAX = 63;

struct login_state {
    char user[24]; // the login of the account, NUL-terminated
    int32_t page;  // 1 to 4
};
static_assert(sizeof(login_state) == LOGIN_SESSION_SIZE, "login state must fill its session exactly");

struct login_account {
    char login[LOGIN_USER_MAX + 1];        // zero-filled behind the text
    char password[LOGIN_PASSWORD_MAX + 1]; // zero-filled behind the text
};

// The accounts, in the order they are tried; a row with an empty login
// ends the table.
extern login_account login_accounts[LOGIN_MAX_ACCOUNTS];

// Loads the demo accounts from the setting HTTPD_DEMO_ACCOUNTS, of the form
// "login:password,login:password" (at most LOGIN_MAX_ACCOUNTS entries used;
// spaces around an entry are skipped).  An entry is ignored when its login
// is empty, longer than 23 characters or holds a character outside the
// printable ASCII range or one of : , & < > " '; or when its password is
// empty, longer than 63 characters or holds a character outside printable
// ASCII or a comma.  Null restores the two default accounts.  Returns the
// number of accounts, or -1 when the text yields no valid account; the
// accounts are then left as they were.  Call before the servlets run.
int32_t login_load_accounts(const char *setting);

// 1 when login and password equal those of an account, each as a whole
// text byte for byte; 0 otherwise.  Takes the same time for every account.
int32_t login_check(const char *login, const char *password);

int32_t login_frameset_page(httpd_conn *conn);
// 0 or the reservation's non-zero result.
int32_t login_screen(httpd_conn *conn, int wrong_password);
// 0 or the reservation's non-zero result.
int32_t login_user_page(httpd_conn *conn, const login_state *state);

// ------------------------------------------------------- shared helpers --

// The link calls of the servlets go through this table (demo_test.links),
// so that tests can make a chosen call fail.
struct demo_link_calls {
    int32_t (*begin)(httpd_conn *conn, const char *target, uint32_t flags);
    int32_t (*add_str)(httpd_conn *conn, const char *name, const char *value);
    int32_t (*add_num)(httpd_conn *conn, const char *name, uint32_t number);
    int32_t (*print)(httpd_conn *conn, const char *text);
};
extern const demo_link_calls demo_link_default;

// The demo servlets' test seam: the one place where a test changes how they
// behave; production code never writes it.
struct demo_test_seam {
    // The link calls; tests point it at a table whose chosen call fails.
    std::atomic<const demo_link_calls *> links{&demo_link_default};
};
extern demo_test_seam demo_test;

// Reads an unsigned decimal number ("%u") from `text` into `value`; leaves
// `value` alone when `text` is null or does not start with a number.
void demo_read_uint(const char *text, uint32_t *value);
