// The two character generator servlets: chargen1 carries its state in hidden
// form fields, chargen2 keeps it in a session of its own and lets the visitor
// set the pattern.  Both reserve their whole page before writing it.
#include <cstring>

#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"
#include "platform/text.h"

constexpr char chargen_alphabet[81] =
    "1234567890+-*/=?abcdefghijklmnopqrstuvwxyz(#)ABCDEFGHIJKLMNOPQRSTUVWXYZ_[$]{:}.;";
static_assert(sizeof(chargen_alphabet) == 81, "the alphabet has 80 characters");

constexpr uint32_t LINE_END_BYTES = 6; // "<br>\r\n"
constexpr uint32_t ESCAPED_MAX = 6;    // "&quot;"
constexpr uint32_t CONSOLE_REST = 425; // the rest-of-page figure of chargen2's console line
constexpr uint32_t SC_LAST = CHARGEN_LINE_CHARS - 1;
constexpr uint32_t LN_CYCLE = 300; // line counts that the buttons cycle through: 1 to 300
constexpr uint32_t LN_MAX = 100000;
constexpr uint32_t FONT_MAX = 5;

constexpr int32_t LINK_FAILED = -5; // answered "500 Internal Server Error"

static const char out_of_memory_page[] = "<html><body><br><br>OUT OF MEMORY<br></body></html>\n";

// ------------------------------------------------------------ line block --

// The pattern reaches the page as HTML text, so markup characters become
// entities.  Writes the form of `c` into `out` and returns its length.
static uint32_t escape_char(char c, char *out) {
    const char *entity = plat_html_entity(c);
    if (!entity) {
        if (out) out[0] = c;
        return 1;
    }
    uint32_t n = (uint32_t)strlen(entity);
    if (out) memcpy(out, entity, n);
    return n;
}

// Escapes `n` characters of `src` into `dst`, which holds n * ESCAPED_MAX + 1.
static void escape_text(char *dst, const char *src, uint32_t n) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < n && src[i]; i++) w += escape_char(src[i], dst + w);
    dst[w] = '\0';
}

// Every line is a rotation of the pattern's first 79 characters, so all
// lines of one pattern have the same length.
uint32_t chargen_line_bytes(const char *pattern) {
    uint32_t n = LINE_END_BYTES;
    for (uint32_t i = 0; i < CHARGEN_LINE_CHARS; i++) n += escape_char(pattern[i], nullptr);
    return n;
}

// `pattern` holds at least 79 characters; line i starts at (first + i) mod 79.
// Every line is a run of the escaped pattern written out twice, so the
// pattern is escaped once and the lines are cut from it, gathered into texts
// of several lines for each httpd_printf.  The page's bytes are those of one
// call per line: httpd_printf takes bytes in order until the space runs out.
static void print_lines(httpd_conn *conn, const char *pattern, uint32_t first, uint32_t count) {
    char twice[2 * CHARGEN_LINE_CHARS * ESCAPED_MAX];
    uint32_t at[2 * CHARGEN_LINE_CHARS + 1]; // where each character's form begins
    uint32_t w = 0;
    for (uint32_t j = 0; j < 2 * CHARGEN_LINE_CHARS; j++) {
        at[j] = w;
        w += escape_char(pattern[j % CHARGEN_LINE_CHARS], twice + w);
    }
    at[2 * CHARGEN_LINE_CHARS] = w;
    static const char line_end[] = "<br>\n";
    char text[1024]; // httpd_printf takes at most 1023 characters
    uint32_t fill = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t start = (first + i) % CHARGEN_LINE_CHARS;
        uint32_t len = at[start + CHARGEN_LINE_CHARS] - at[start];
        if (fill + len + sizeof line_end > sizeof text) {
            text[fill] = '\0';
            httpd_printf(conn, "%s", text);
            fill = 0;
        }
        memcpy(text + fill, twice + at[start], len);
        memcpy(text + fill + len, line_end, sizeof line_end - 1);
        fill += len + (uint32_t)sizeof line_end - 1;
    }
    if (fill > 0) {
        text[fill] = '\0';
        httpd_printf(conn, "%s", text);
    }
}

// chargen1's lines: the alphabet has no markup characters, so each of its
// 79 lines is fixed; all of them, each ended by "<br>\n", one after the
// other, made at compile time.  Line i of a page is the text (first + i) mod
// 79 lines in, and runs of consecutive lines go out in one call each.
constexpr uint32_t ALPHABET_LINE = CHARGEN_LINE_CHARS + 5; // with "<br>\n"

struct line_table {
    char text[CHARGEN_LINE_CHARS * ALPHABET_LINE];
};

constexpr bool is_markup(char c) { return plat_html_entity(c) != nullptr; }

constexpr bool alphabet_has_markup() {
    for (uint32_t i = 0; i < CHARGEN_LINE_CHARS; i++)
        if (is_markup(chargen_alphabet[i])) return true;
    return false;
}
static_assert(!alphabet_has_markup(), "the alphabet's lines need no escapes");

constexpr line_table alphabet_line_table() {
    line_table t{};
    uint32_t w = 0;
    for (uint32_t i = 0; i < CHARGEN_LINE_CHARS; i++) {
        for (uint32_t j = 0; j < CHARGEN_LINE_CHARS; j++) t.text[w++] = chargen_alphabet[(i + j) % CHARGEN_LINE_CHARS];
        for (char c : "<br>\n")
            if (c) t.text[w++] = c;
    }
    return t;
}
static constexpr line_table alphabet_lines = alphabet_line_table();

static void print_alphabet_lines(httpd_conn *conn, uint32_t first, uint32_t count) {
    constexpr uint32_t per_call = 1023 / ALPHABET_LINE; // httpd_printf takes at most 1023 characters
    uint32_t line = first % CHARGEN_LINE_CHARS;
    while (count > 0) {
        uint32_t k = count < per_call ? count : per_call;
        if (k > CHARGEN_LINE_CHARS - line) k = CHARGEN_LINE_CHARS - line;
        httpd_printf(conn, "%.*s", (int)(k * ALPHABET_LINE), alphabet_lines.text + line * ALPHABET_LINE);
        count -= k;
        line = (line + k) % CHARGEN_LINE_CHARS;
    }
}

// --------------------------------------------------------------- chargen1 --

// One call per form (its text stays far below the 1023 characters of one
// call): the page is the same as with a call per line, since the space for
// it is reserved whole before it is written.
void chargen1_button(httpd_conn *conn, const char *label, uint32_t sc, uint32_t ln) {
    httpd_printf(conn,
                 "<form action=\"%s\" method=\"get\">\n"
                 "<input type=\"hidden\" name=\"sc\" value=\"%u\">\n"
                 "<input type=\"hidden\" name=\"ln\" value=\"%u\">\n"
                 "<input type=\"submit\" value=\"%s\">\n"
                 "</form>\n",
                 httpd_servlet_path(conn), sc, ln, label);
}

int32_t my_chargen1_servlet(httpd_conn *conn) {
    uint32_t sc = 0, ln = 4;
    demo_read_uint(httpd_get_param(conn, "sc"), &sc);
    if (sc > SC_LAST) sc = 0;
    demo_read_uint(httpd_get_param(conn, "ln"), &ln);
    if (ln >= LN_MAX) ln = LN_MAX;
    if (ln == 0) ln = 1;

    uint32_t bytes = ln * chargen_line_bytes(chargen_alphabet) + CHARGEN_PAGE_REST;
    int32_t r = httpd_reserve_output(conn, bytes);
    if (r == -1) {
        httpd_printf(conn, "%s", out_of_memory_page);
        return HTTPD_OK;
    }
    if (r == HTTPD_LATER) httpd_console_printf("mem failed for request sc=%u ln=%u, %u bytes\n", sc, ln, bytes);
    if (r != 0) return r;

    uint32_t sc_up = sc >= SC_LAST ? 0 : sc + 1;
    uint32_t sc_down = sc == 0 ? SC_LAST : sc - 1;
    uint32_t ln_up = ln >= LN_CYCLE ? 0 : ln + 1; // the next request turns 0 into 1
    uint32_t ln_down = ln == 1 ? LN_CYCLE : ln - 1;

    httpd_printf(conn, "<html><head><title>My Chargen Servlet 1</title></head><body>\n"
                       "<a href=\"index.html\">Index</a><br><br>"
                       "<table><tr><td>\n");
    chargen1_button(conn, "inc startchar", sc_up, ln);
    httpd_printf(conn, "</td><td>&nbsp;</td><td>\n");
    chargen1_button(conn, "dec startchar", sc_down, ln);
    httpd_printf(conn, "</td><td>&nbsp;</td><td>\n");
    chargen1_button(conn, "inc linecount", sc, ln_up);
    httpd_printf(conn, "</td><td>&nbsp;</td><td>\n");
    chargen1_button(conn, "dec linecount", sc, ln_down);
    httpd_printf(conn, "</td></tr></table>\n<code><font size=\"1\"><br>\n");
    print_alphabet_lines(conn, sc, ln);
    httpd_printf(conn, "</font></code>\n</body></html>\n");
    return HTTPD_OK;
}

// --------------------------------------------------------------- chargen2 --

// A link back to the servlet with the session id and "bu"; true when all
// three calls succeeded.
static bool button_link(httpd_conn *conn, uint32_t code, const char *text) {
    const demo_link_calls *link = demo_test.links.load();
    return link->begin(conn, nullptr, HTTPD_LINK_SID) == 0 && link->add_num(conn, "bu", code) == 0 &&
           link->print(conn, text) == 0;
}

static void button_form(httpd_conn *conn, uint32_t code, const char *label, const char *extra) {
    httpd_printf(conn, "<form action=\"%s\" method=\"get\">\n", httpd_servlet_path(conn));
    httpd_print_sid_field(conn);
    httpd_printf(conn, "<input type=\"hidden\" name=\"bu\" value=\"%u\">\n", code);
    httpd_printf(conn, "<input type=\"submit\" value=\"%s\"%s>\n", label, extra);
    httpd_printf(conn, "</form>\n");
}

int32_t chargen2_pattern_form(httpd_conn *conn, const chargen2_state *state) {
    int32_t r = httpd_reserve_output(conn, CHARGEN_FORM_RESERVE);
    if (r != 0) return r;
    char value[(sizeof state->pattern - 1) * ESCAPED_MAX + 1];
    escape_text(value, state->pattern, sizeof state->pattern - 1);

    httpd_printf(conn, "<html><head><title>My Chargen Servlet</title></head><body>\n");
    httpd_printf(conn, "<a href=\"index.html\">Index</a><br><br>");
    httpd_printf(conn, "<form action=\"%s\" method=\"get\">\n", httpd_servlet_path(conn));
    httpd_printf(conn, "<p>Enter the character pattern:<br>");
    httpd_print_sid_field(conn);
    httpd_printf(conn, "<input name=\"pat\" type=\"text\" size=\"60\" maxlength=\"80\" value=\"%s\">\n", value);
    httpd_printf(conn, "</p><br>\n<p>");
    httpd_printf(conn, "<input type=\"submit\" value=\"Save\">\n");
    httpd_printf(conn, "<input type=\"reset\" value=\"Reset\">\n");
    httpd_printf(conn, "</p></form>\n");
    httpd_printf(conn, "</body></html>\n");
    return HTTPD_OK;
}

int32_t my_chargen2_servlet(httpd_conn *conn) {
    // A session of another size belongs to another servlet: start our own.
    chargen2_state *st = nullptr;
    if (httpd_session_size(conn) == (int32_t)CHARGEN2_SESSION_SIZE) st = (chargen2_state *)httpd_session_data(conn);
    if (!st) {
        st = (chargen2_state *)httpd_session_create(conn, CHARGEN2_SESSION_SIZE, CHARGEN2_TIMEOUT_S);
        if (!st) return HTTPD_BUSY;
        st->start_char = 0;
        st->line_count = 4;
        st->font_size = 1;
        memcpy(st->pattern, chargen_alphabet, sizeof st->pattern);
    }

    uint32_t button = 0;
    demo_read_uint(httpd_get_param(conn, "bu"), &button);
    switch (button) {
    case 1: st->start_char = st->start_char >= SC_LAST ? 0 : st->start_char + 1; break;
    case 2: st->start_char = st->start_char == 0 ? SC_LAST : st->start_char - 1; break;
    case 3: st->line_count = st->line_count >= LN_CYCLE ? 1 : st->line_count + 1; break;
    case 4: st->line_count = st->line_count <= 1 ? LN_CYCLE : st->line_count - 1; break;
    case 5: st->font_size = st->font_size <= 1 ? 1 : st->font_size - 1; break;
    case 6: st->font_size = st->font_size >= FONT_MAX ? FONT_MAX : st->font_size + 1; break;
    case 7: return chargen2_pattern_form(conn, st);
    default: break;
    }

    const char *pat = httpd_get_param(conn, "pat");
    if (pat && *pat) {
        size_t n = strlen(pat);
        for (size_t i = 0; i < sizeof st->pattern - 1; i++) st->pattern[i] = pat[i % n];
    }

    uint32_t per_line = chargen_line_bytes(st->pattern);
    int32_t r = httpd_reserve_output(conn, st->line_count * per_line + CHARGEN_PAGE_REST);
    if (r == -1) {
        httpd_printf(conn, "%s", out_of_memory_page);
        return HTTPD_OK;
    }
    if (r == HTTPD_LATER)
        httpd_console_printf("mem failed for request sc=%u ln=%u, %u bytes\n", st->start_char, st->line_count,
                             st->line_count * per_line + CONSOLE_REST);
    if (r != 0) return r;

    httpd_printf(conn, "<html><head><title>My Chargen Servlet</title></head><body>\n");
    httpd_printf(conn, "<a href=\"index.html\">Index</a><br><br>");
    bool failed = !button_link(conn, 1, "increment startcharacter");
    httpd_printf(conn, " &nbsp; ");
    if (!failed) failed = !button_link(conn, 2, "decrement startcharacter");
    httpd_printf(conn, "<br>\n");
    if (!failed) failed = !button_link(conn, 3, "increment linecount");
    httpd_printf(conn, " &nbsp; ");
    if (failed || !button_link(conn, 4, "decrement linecount")) return LINK_FAILED;

    httpd_printf(conn, "<br><br><table><tr><td>\n");
    button_form(conn, 5, "smaller", st->font_size <= 1 ? " disabled" : "");
    httpd_printf(conn, "</td><td>&nbsp;</td><td>\n");
    button_form(conn, 6, "larger", st->font_size >= FONT_MAX ? " disabled" : "");
    httpd_printf(conn, "</td><td>&nbsp; &nbsp; &nbsp; &nbsp; &nbsp;</td><td>\n");
    button_form(conn, 7, "change characters", "");
    httpd_printf(conn, "</td></tr></table>\n");
    httpd_printf(conn, "<br>\nStart-Character: %u<br>", st->start_char);
    httpd_printf(conn, "Line-Count: %u<br>\n", st->line_count);
    httpd_printf(conn, "<code><font size=\"%u\"><br>\n", st->font_size);
    print_lines(conn, st->pattern, st->start_char, st->line_count);
    httpd_printf(conn, "</font></code>\n");
    httpd_printf(conn, "</body></html>\n");
    return HTTPD_OK;
}
