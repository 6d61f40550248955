// Fuzz target fuzz_servlet_text: the servlet layer's text calls on a
// connection set up as for a servlet run (registered-looking entry, first
// output block granted): parameter lookup over arbitrary decoded queries,
// link building, URL encoding and page output of arbitrary bytes, each
// checked against a plain model of its result.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "servlet/servlet.h"

using fz::fault;
using fz::reader;

namespace {

// Gives `entry` a handler to hold; the target calls the text functions itself, so nothing in this
// file calls it directly.
int32_t idle_servlet(httpd_conn *) { return HTTPD_LATER; }

// One static entry refilled at the start of every input. The connection points to it, which is why
// a link begun with a null target is expected to spell "/" and this entry's name.
httpd_servlet entry;
// The id the next session gets: the random source is replaced by this one.
uint8_t next_id[SESSION_ID_BYTES];
// Outlives a single input, so each run clears it before deciding on a session. It selects the
// expected outcome of the link and sid cases.
bool has_session;

// Any request for another length fails with -1, so the id is either exactly the input's bytes or
// not made at all. That lets id_text() predict its printed form.
int input_random(void *buf, size_t len) {
    if (len != sizeof next_id) return -1;
    memcpy(buf, next_id, len);
    return 0;
}

// Two lower-case digits per byte with the leading zero kept, so byte 0x0a becomes "0a"; `b` holds
// the two digits and the terminator.
std::string id_text() {
    std::string t;
    char b[3];
    for (uint8_t v : next_id) {
        snprintf(b, sizeof b, "%02x", v);
        t += b;
    }
    return t;
}

// The page stored so far, block by block.
std::string page_of(const httpd_conn *c) {
    std::string out;
    // A block that has a successor counts as completely full; only the last one is partly filled,
    // to out_fill.
    for (httpd_outblock *b = c->out_head; b; b = b->next)
        out.append((const char *)b->data, b->next ? (uint32_t)OUTBLOCK_DATA : c->out_fill);
    return out;
}

// Spare blocks count as well as those holding page bytes, because out_capacity covers both lists.
uint32_t granted(const httpd_conn *c) {
    uint32_t n = 0;
    for (httpd_outblock *b = c->out_head; b; b = b->next) n++;
    for (httpd_outblock *b = c->out_spare; b; b = b->next) n++;
    return n;
}

// Runs after every step, also after those that should store nothing, so an unexpected write to the
// page shows at once. The search for a terminator comes first because strlen would run past an
// unterminated link.
void check_conn(const httpd_conn *c, const std::string &expected_page, const char *op) {
    if (!memchr(c->link, 0, sizeof c->link) || strlen(c->link) > HTTPD_LINK_MAX)
        fault("%s: link text of %zu characters", op, strnlen(c->link, sizeof c->link));
    std::string page = page_of(c);
    if (c->resp_length != page.size()) fault("%s: resp_length %u, %zu bytes stored", op, c->resp_length, page.size());
    if (page != expected_page) fault("%s: page differs from the model at %zu bytes", op, page.size());
    if (c->out_capacity != granted(c) * OUTBLOCK_DATA)
        fault("%s: capacity %u for %u blocks", op, c->out_capacity, granted(c));
    if (c->out_fill > OUTBLOCK_DATA) fault("%s: out_fill %u", op, c->out_fill);
}

// What httpd_printf stores of a formatted text: at most 1023 characters,
// "\n" as "\r\n", other bytes below 32 and from 128 up dropped.
std::string page_text(const std::string &formatted) {
    std::string out;
    // The limit applies to the formatted characters before newlines grow, so 1023 newlines still
    // become 2046 stored bytes. Byte 127 is kept, a tab is dropped.
    size_t n = formatted.size() < 1023 ? formatted.size() : 1023;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)formatted[i];
        if (ch == '\n')
            out += "\r\n";
        else if (ch >= 32 && ch < 128)
            out += (char)ch;
    }
    return out;
}

// Appends what a call stored to the model, given the room left before it.
void expect_stored(std::string *model, const std::string &text, uint32_t room) {
    *model += text.substr(0, text.size() < room ? text.size() : room);
}

// Finds the first item that begins with `name`, ignoring case, and returns what follows its "=".
// With items "ab=1" and "Count=5", the name "c" gives "5". A first match without "=" ends the
// search with null, even if a later item would match. The result points into `query`, so the
// caller compares addresses and thereby also checks which item was chosen.
const char *param_model(const char *query, const char *name) {
    size_t n = strlen(name);
    for (const char *e = query; *e; e += strlen(e) + 1) {
        if (strlen(e) < n || strncasecmp(e, name, n) != 0) continue;
        const char *eq = strchr(e, '=');
        return eq ? eq + 1 : nullptr;
    }
    return nullptr;
}

// The test for ch < 32 must stay ahead of strchr, which would otherwise find a zero byte in the
// list's own terminator.
bool escaped(unsigned char ch) { return ch < 32 || ch >= 127 || strchr(" ;/?:@&=+$,<>#%\"{}|\\^[]`", ch); }

// dst must spell a prefix of src: plain characters as they are, the others
// as "%XX" with upper-case hex digits.
void check_encoding(const std::string &src, const char *dst, int32_t n, uint32_t space) {
    if (n < 0 || (uint32_t)n > space || strlen(dst) != (size_t)n) fault("url_encode gave %d for space %u", n, space);
    // `i` walks the source and `p` the output: an escaped byte moves `p` by three, a plain one by
    // one. After the loop `i` is the first source byte that was not written.
    size_t i = 0;
    const char *s = src.c_str();
    for (const char *p = dst; *p; i++) {
        unsigned char ch = (unsigned char)s[i];
        if (!ch) fault("url_encode wrote more than the source");
        if (escaped(ch)) {
            char want[4];
            snprintf(want, sizeof want, "%%%02X", ch);
            if (strncmp(p, want, 3) != 0) fault("url_encode: byte %zu (%u) not escaped as %s", i, ch, want);
            p += 3;
        } else {
            if (*p != (char)ch) fault("url_encode: byte %zu changed", i);
            p++;
        }
    }
    // Stopping early is allowed only when the next character did not fit.
    unsigned char next = (unsigned char)s[i];
    // A plain character must be written if it fits exactly, but an escape may be left out when it
    // would just fill the space. With space 10, stopping at 9 before a letter is a fault; stopping
    // at 7 before a blank is accepted, at 6 it is not.
    if (next && (uint32_t)n + (escaped(next) ? 3 : 1) <= space && !(escaped(next) && (uint32_t)n + 3 >= space))
        fault("url_encode stopped at %d of space %u before byte %zu", n, space, i);
}

std::string text_arg(reader &r) {
    // With the top bit clear the length is 0 to 127; with it set, the low bits times 9 plus
    // another byte reach 1398, beyond the 1023 characters one print takes.
    uint8_t sel = r.u8();
    size_t len = sel & 0x7f;
    if (sel & 0x80) len = len * 9 + r.u8();
    std::string s = r.bytes(len);
    return std::string(s.c_str()); // as the C string a servlet would pass
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader r{data, size};
    httpd_engine_reset();
    httpd_servlet_layer_init(r.u8() & 1 ? 32768 : 3000, 2048);
    list_init(&entry.node);
    entry.handler = idle_servlet;
    entry.refs = 1;
    entry.removed = 0;
    std::string name = text_arg(r);
    // The clipped name, never empty, is also what the link case expects later, so it must be
    // settled before the copy, which includes the terminator.
    if (name.size() > SERVLET_NAME_MAX) name.resize(SERVLET_NAME_MAX);
    if (name.empty()) name = "counter";
    memcpy(entry.name, name.c_str(), name.size() + 1);
    httpd_conn *c = new httpd_conn{};
    c->sock = -1;
    httpd_conn_reset(c);
    c->servlet = &entry;
    c->out_wanted = 1;
    if (httpd_acquire_blocks(c) != 0) fault("first block not granted");
    has_session = false;
    if (r.u8() & 1) {
        std::string id = r.bytes(SESSION_ID_BYTES);
        // Pads with zero bytes when the input ran out, so the copy below reads a full id.
        id.resize(SESSION_ID_BYTES);
        memcpy(next_id, id.data(), SESSION_ID_BYTES);
        httpd_test.sid_random = input_random;
        has_session = httpd_session_create(c, 1, 10) != nullptr;
        // Restored before the result is checked, so the fixed id serves this one creation only.
        httpd_test.sid_random = plat_random;
        if (!has_session) fault("no session with the id of the input");
    }
    // The decoded query: items, each NUL-ended, and a second NUL at the end.
    std::string q = r.bytes(r.u16() % (HTTPD_QUERY_MAX + 1));
    // Cleared first so that the zeros behind a short query end its last item and stop the scan in
    // param_model().
    memset(c->query, 0, sizeof c->query);
    memcpy(c->query, q.data(), q.size());

    std::string model;
    for (int step = 0; step < 64 && !r.empty(); step++) {
        uint8_t op = r.u8();
        // Taken before the call, which changes resp_length; text beyond this room is expected to
        // be cut off.
        uint32_t room = c->out_capacity - c->resp_length;
        const char *what = "?";
        // The remainder picks the call while bit 7 picks a variant within some cases: 1 and 131
        // both reach case 1, but only 131 has the bit set.
        switch (op % 10) {
        case 0: {
            what = "httpd_get_param";
            std::string n = text_arg(r);
            const char *got = httpd_get_param(c, n.c_str());
            const char *want = param_model(c->query, n.c_str());
            if (got != want)
                fault("get_param('%s') gave %p, expected %p", n.c_str(), (const void *)got, (const void *)want);
            break;
        }
        case 1: {
            what = "httpd_link_begin";
            std::string t = text_arg(r);
            uint32_t flags = r.u8() & 3;
            bool self = t.empty() || (op & 0x80);
            int32_t rc = httpd_link_begin(c, self ? nullptr : t.c_str(), flags);
            const std::string target = self ? "/" + name : t;
            // The length rule leaves out the slash that `target` carries: for "counter" it counts
            // 7, though the link has 8 characters.
            size_t tl = self ? name.size() : t.size();
            // Room for "?sid=", 32 digits and the terminator when the id is
            // written, else 14.
            bool with_id = (flags & HTTPD_LINK_SID) && has_session;
            // Works both ways: accepting a target that is too long is as much a fault as refusing
            // one that fits.
            if ((rc == 0) != (tl + (with_id ? 38 : 14) <= HTTPD_LINK_MAX))
                fault("link_begin of %zu characters gave %d", tl, rc);
            if (rc == 0) {
                std::string want = target;
                if (with_id) want += "?sid=" + id_text();
                if (want != c->link) fault("link_begin gave '%s', expected '%s'", c->link, want.c_str());
            }
            break;
        }
        case 2: {
            what = "httpd_link_add_str";
            std::string n = text_arg(r), v = text_arg(r);
            // A copy, because the call edits c->link in place and a failed call must leave it as
            // it was.
            std::string before = c->link;
            int32_t rc = httpd_link_add_str(c, n.c_str(), v.c_str());
            if (rc == 0 && (strncmp(c->link, before.c_str(), before.size()) != 0 || strlen(c->link) <= before.size()))
                fault("link_add_str did not extend '%s'", before.c_str());
            if (rc != 0 && before != c->link) fault("failed link_add_str changed the link");
            break;
        }
        case 3: {
            what = "httpd_link_add_num";
            std::string n = text_arg(r);
            std::string before = c->link;
            int32_t rc = httpd_link_add_num(c, n.c_str(), r.u32());
            if (rc != 0 && before != c->link) fault("failed link_add_num changed the link");
            break;
        }
        case 4: {
            what = "httpd_link_print";
            std::string t = text_arg(r);
            bool null_text = op & 0x80;
            bool bare = c->link_flags & HTTPD_LINK_BARE;
            std::string link = c->link;
            // A bare link is printed as it stands and ignores the text, even a null one. Otherwise
            // null text must store nothing and give -1. The 1023-character limit covers the whole
            // anchor, so a long text loses its closing tag.
            int32_t rc = httpd_link_print(c, null_text ? nullptr : t.c_str());
            if (bare)
                expect_stored(&model, page_text(link), room);
            else if (!null_text)
                expect_stored(&model, page_text("<a href=\"" + link + "\">" + t + "</a>"), room);
            if (rc != ((bare || !null_text) ? 0 : -1)) fault("link_print gave %d", rc);
            break;
        }
        case 5: {
            what = "httpd_url_encode";
            std::string s = text_arg(r);
            uint32_t space = r.u16() % 1100;
            char *dst = new char[space + 1]; // exactly what the caller owes
            int32_t n = httpd_url_encode(s.c_str(), dst, space);
            check_encoding(s, dst, n, space);
            delete[] dst;
            break;
        }
        case 6:
        case 7: {
            what = "httpd_printf";
            std::string a = text_arg(r), b = text_arg(r);
            int32_t rc;
            std::string formatted;
            switch (r.u8() % 4) {
            case 0:
                rc = httpd_printf(c, "%s", a.c_str());
                formatted = a;
                break;
            case 1:
                rc = httpd_printf(c, "%s%s", a.c_str(), b.c_str());
                formatted = a + b;
                break;
            case 2: {
                uint32_t u = r.u32();
                rc = httpd_printf(c, "<%u|%i|%08x>%s\n", u, (int)u, u, a.c_str());
                char head[64];
                // The longest head is 33 characters, well within the buffer; `a` is joined as a
                // string, so its length does not matter here.
                snprintf(head, sizeof head, "<%u|%i|%08x>", u, (int)u, u);
                formatted = head + a + "\n";
                break;
            }
            default: {
                // Text well beyond the 1023 characters one call takes.
                std::string big;
                while (big.size() < 1500) big += a.empty() ? "x\n" : a;
                rc = httpd_printf(c, "%s", big.c_str());
                formatted = big;
                break;
            }
            }
            std::string stored = page_text(formatted);
            expect_stored(&model, stored, room);
            if (formatted.empty() ? rc != 0 : rc < 0) fault("httpd_printf gave %d", rc);
            // The result counts formatted characters, not stored bytes: "a\n" gives 2 although 3
            // bytes are stored. The exact count is required only when everything fitted.
            if (stored.size() <= room && rc != (int32_t)(formatted.size() < 1023 ? formatted.size() : 1023))
                fault("httpd_printf took %d of %zu characters", rc, formatted.size());
            break;
        }
        case 8: {
            what = "httpd_reserve_output";
            uint32_t want = r.u16() % 40000;
            int32_t rc = httpd_reserve_output(c, want);
            // `want` is a total, not an addition to what is there. It may exceed what the layer
            // can grant, so an outright refusal is accepted.
            if (rc == 0 && c->out_capacity < want)
                fault("reserve_output(%u) gave 0 with capacity %u", want, c->out_capacity);
            // Nothing else waits for blocks here: within the reachable
            // space the pool always has them.
            if (rc == HTTPD_LATER) fault("reserve_output(%u) had to wait with the pool to itself", want);
            break;
        }
        case 9: {
            what = "httpd_print_sid_field/tag";
            std::string input = has_session ? "<input type=\"hidden\" name=\"sid\" value=\"" + id_text() + "\">" : "";
            bool field = op & 0x80;
            int32_t rc = field ? httpd_print_sid_field(c) : httpd_print_sid_tag(c);
            if ((rc == 0) != has_session) fault("print_sid gave %d", rc);
            // Without a session the call must fail and the model stays unchanged. The field form's
            // newline is stored as two bytes.
            if (rc == 0) expect_stored(&model, page_text(input + (field ? "\n" : "")), room);
            break;
        }
        }
        check_conn(c, model, what);
    }

    // The blocks hang on the connection, so they go back before it is deleted. The count below
    // must then find every block in the pool, and has to come before the pool itself is freed.
    httpd_release_output(c);
    delete c;
    httpd_free_all_sessions();
    if (httpd_servlets.blocks_in_pool != httpd_servlets.out_used / OUTBLOCK_COST)
        fault("%u blocks in the pool of %u", httpd_servlets.blocks_in_pool, httpd_servlets.out_used / OUTBLOCK_COST);
    httpd_free_block_pool();
    return 0;
}
