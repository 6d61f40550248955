// httpd_printf's own formatter held to the C library: every format of a
// wide table (flags, widths, precisions, sizes, negative and extreme values,
// texts with control and high bytes, formats it leaves to vsnprintf) stores
// exactly what snprintf's text gives under the storage rules, with the same
// result; at every offset of the page within its blocks, up to and past the
// end of the granted space; and after waiting for blocks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "servlet/servlet.h"

namespace {

int32_t later_servlet(httpd_conn *) { return HTTPD_LATER; }

// What the page holds after a call and what the call returns, from the C
// library's text by the storage rules: the text cut at 1023 characters; LF
// stored as CR LF; other bytes below 32, and those of 128 and above, dropped
// unless UTF-8 rules apply and they begin a valid sequence (stored whole or
// not at all); `room` bytes of space.
struct stored {
    std::string bytes;
    int32_t result;
};

stored model(const std::string &text, int n, size_t room, bool utf8) {
    if (n < 0) return {"", -1};
    size_t len = std::min<size_t>((size_t)n, 1023);
    stored s{"", (int32_t)len};
    for (size_t i = 0; i < len; i++) {
        auto ch = (uint8_t)text[i];
        if (ch == '\n') {
            if (room == 0) return s.result = (int32_t)i, s;
            s.bytes += '\r';
            if (--room == 0) return s.result = (int32_t)i + 1, s;
            s.bytes += '\n';
            room--;
        } else if ((int8_t)ch >= 32) {
            if (room == 0) return s.result = (int32_t)i, s;
            s.bytes += (char)ch;
            room--;
        } else if (ch >= 0x80 && utf8) {
            uint32_t k = plat_utf8_length((const uint8_t *)text.data() + i, len - i);
            if (k == 0) continue;
            if (room < k) return s.result = (int32_t)i, s;
            s.bytes.append(text, i, k);
            room -= k;
            i += k - 1;
        }
    }
    return s;
}

struct PrintfTest : ::testing::Test {
    httpd_servlet entry{};
    std::vector<httpd_conn *> conns;

    void SetUp() override {
        httpd_engine_reset();
        httpd_servlet_layer_init(32768, 2048);
        list_init(&entry.node);
        entry.handler = later_servlet;
        strcpy(entry.name, "fmt");
    }
    void TearDown() override {
        for (httpd_conn *c : conns) {
            httpd_release_output(c);
            delete c;
        }
        EXPECT_EQ(httpd_servlets.blocks_in_pool * OUTBLOCK_COST, httpd_servlets.out_used) << "every block is back";
        httpd_free_block_pool();
    }
    // A running servlet request holding `bytes` of space.
    httpd_conn *request(uint32_t bytes = OUTBLOCK_DATA) {
        httpd_conn *c = new httpd_conn{};
        c->sock = -1;
        httpd_conn_reset(c);
        c->servlet = &entry;
        entry.refs++;
        c->out_wanted = 1;
        conns.push_back(c);
        EXPECT_EQ(httpd_acquire_blocks(c), 0);
        EXPECT_EQ(httpd_reserve_output(c, bytes), 0);
        return c;
    }
    void done(httpd_conn *c) {
        httpd_release_output(c);
        std::erase(conns, c);
        delete c;
    }
    static std::string page(httpd_conn *c) {
        std::string out;
        for (httpd_outblock *b = c->out_head; b; b = b->next)
            out.append((const char *)b->data, b->next ? (uint32_t)OUTBLOCK_DATA : c->out_fill);
        return out;
    }
    // The chain's shape: every block but the last full, the last the
    // current one, the counts agreeing.
    static void expect_consistent(httpd_conn *c, const std::string &note) {
        uint32_t chain = 0, spare = 0, bytes = 0;
        for (httpd_outblock *b = c->out_head; b; b = b->next) {
            chain++;
            if (b->next) {
                EXPECT_EQ(c->out_fill <= OUTBLOCK_DATA, true) << note;
                bytes += OUTBLOCK_DATA;
            } else {
                EXPECT_EQ(b, c->out_cur) << note;
                bytes += c->out_fill;
            }
        }
        for (httpd_outblock *b = c->out_spare; b; b = b->next) spare++;
        EXPECT_EQ(bytes, c->resp_length) << note;
        EXPECT_EQ((chain + spare) * OUTBLOCK_DATA, c->out_capacity) << note;
    }
};

// One format with its values, for both: the reference text from snprintf,
// the page from httpd_printf on a fresh request of `space` bytes.  The
// formats come from the table, so neither compiler can check them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... Args> void check(PrintfTest &t, bool utf8, const char *format, Args... args) {
    char ref[1024];
    int n = snprintf(ref, sizeof ref, format, args...);
    std::string text(ref, n < 0 ? 0 : std::min<size_t>((size_t)n, 1023));
    httpd_conn *c = t.request(OUTBLOCK_DATA * 2);
    if (utf8) {
        ASSERT_EQ(httpd_set_content_type(c, "text/plain; charset=utf-8"), 0);
    }
    int32_t r = httpd_printf(c, format, args...);
    stored want = model(text, n, OUTBLOCK_DATA * 2, utf8);
    std::string note = std::string("format \"") + format + "\"" + (utf8 ? " (utf-8)" : "");
    EXPECT_EQ(r, want.result) << note;
    EXPECT_EQ(PrintfTest::page(c), want.bytes) << note;
    PrintfTest::expect_consistent(c, note);
    t.done(c);
}
#pragma GCC diagnostic pop

const std::vector<std::string> flag_sets = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "#-+ 0"};
const std::vector<std::string> widths = {"", "0", "1", "2", "5", "17", "64", "300", "1100"};
const std::vector<std::string> precisions = {"", ".", ".0", ".1", ".2", ".5", ".17", ".64", ".1100"};

std::string conversion(const std::string &flags, const std::string &width, const std::string &precision,
                       const std::string &length, char type) {
    return "<%" + flags + width + precision + length + type + ">";
}

// Every combination of flags, width and precision for one conversion, over
// a set of values.
template <typename T>
void sweep(PrintfTest &t, const std::string &length, const std::string &types, const std::vector<T> &values) {
    for (char type : types)
        for (const auto &f : flag_sets)
            for (const auto &w : widths)
                for (const auto &p : precisions) {
                    std::string format = conversion(f, w, p, length, type);
                    for (T v : values) {
                        check(t, false, format.c_str(), v);
                        if (::testing::Test::HasFailure()) return;
                    }
                }
}

TEST_F(PrintfTest, IntegersMatchTheCLibrary) {
    sweep<int>(*this, "", "diuxXo", {0, 1, -1, 7, 42, -42, 255, 4096, -65536, INT_MAX, INT_MIN});
    sweep<int>(*this, "hh", "diuxXo", {0, 127, 128, 255, 256, -1, -128, -129, 300, INT_MAX});
    sweep<int>(*this, "h", "diuxXo", {0, 32767, 32768, 65535, 65536, -1, -32768, 70000, INT_MIN});
    sweep<long>(*this, "l", "diuxXo", {0L, -1L, LONG_MAX, LONG_MIN, 1234567890123L});
    sweep<long long>(*this, "ll", "diuxXo", {0LL, -1LL, LLONG_MAX, LLONG_MIN, 9876543210LL});
    sweep<intmax_t>(*this, "j", "diuxXo", {(intmax_t)0, INTMAX_MAX, INTMAX_MIN});
    sweep<size_t>(*this, "z", "diuxXo", {(size_t)0, SIZE_MAX, (size_t)123456});
    sweep<ptrdiff_t>(*this, "t", "diuxXo", {(ptrdiff_t)0, PTRDIFF_MIN, PTRDIFF_MAX, (ptrdiff_t)-5});
}

TEST_F(PrintfTest, CharactersAndTextsMatchTheCLibrary) {
    sweep<int>(*this, "", "c", {'a', ' ', '~', 0, '\n', '\t', 0x7f, 0x80, 0xff, 0x141});
    const std::string long_text(1500, 'L');
    const std::string lines = "first\nsecond\r\nthird\n";
    const std::string t70 = std::string(63, 's') + "\n\x01" + std::string(5, 't');
    std::string t130;
    for (int i = 0; i < 130; i++) t130 += (char)(i % 13 == 12 ? '\n' : i % 17 == 16 ? '\t' : 'a' + i % 26);
    sweep<const char *>(*this, "", "s",
                        {"", "a", "hello, world", "tab\there", "lf\nin the middle", "\x80\xff high", "caf\xc3\xa9",
                         lines.c_str(), long_text.c_str(), t70.c_str(), t130.c_str()});
}

TEST_F(PrintfTest, StarWidthsAndPrecisionsMatchTheCLibrary) {
    const int fields[] = {-1100, -20, -5, -1, 0, 1, 3, 8, 20, 1100};
    for (int a : fields) {
        for (int b : fields) {
            check(*this, false, "[%*d]", a, -42);
            check(*this, false, "[%.*d]", a, 42);
            check(*this, false, "[%*.*x]", a, b, 0xbeefu);
            check(*this, false, "[%-*.*s]", a, b, "precision");
            check(*this, false, "[%*c]", a, 'q');
            check(*this, false, "[%.*s]", a, "text\nwith a line feed");
        }
    }
    // A text that is not terminated within its precision is read no further.
    const char unterminated[3] = {'a', 'b', 'c'};
    check(*this, false, "%.3s|%.2s", unterminated, unterminated);
}

TEST_F(PrintfTest, MixedFormatsMatchTheCLibrary) {
    check(*this, false, "plain text without conversions\n");
    check(*this, false, "");
    check(*this, false, "%%");
    check(*this, false, "100%% sure, %d%%\n", 100);
    check(*this, false, "<input type=\"hidden\" name=\"sc\" value=\"%u\">\n", 77u);
    check(*this, false, "%u-%08x-%s-%i", 42u, 48879u, "x", -3);
    check(*this, false, "%s%s%s", "a\n", "\tb", "c\x90");
    check(*this, false, "%c%c%c", 'x', 0, 'y');
    check(*this, false, "%5s|%-5s|%.1s|%c|%5c|%-5c|", "ab", "cd", "ef", 'g', 'h', 'i');
    check(*this, false, "%hhd %hd %d %ld %lld %zu %jd %td", 200, 40000, -7, -8L, -9LL, (size_t)10, (intmax_t)-11,
          (ptrdiff_t)12);
    check(*this, false, "%#o %#x %#X %#.0o %#.0x %+.0d % .0d %.0d", 0, 0, 0, 0, 0, 0, 0, 0);
    check(*this, false, "%#o %#x %#X %#5o %#-8x %#08X", 8, 255, 255, 9, 10, 11);
    // Beyond the 1023 characters of one call: the rest is formatted and cut.
    const std::string k(1000, 'k');
    check(*this, false, "%s%05d%s", k.c_str(), 12, "tail");
    check(*this, false, "%1100d|%s", 5, "after");
    check(*this, false, "%s\n%s", std::string(1022, 'm').c_str(), "x");
    // Formats the formatter leaves to the C library.
    check(*this, false, "%f %e %g %a %.3f", 3.25, -1.5e10, 0.0001, 1.0, 2.0 / 3);
    // A null text, passed so that the compiler cannot see it.
    static const char *volatile no_text = nullptr;
    const char *null_text = no_text;
    check(*this, false, "%s|%5s|%.3s|%.8s", null_text, null_text, null_text, null_text);
    check(*this, false, "%p", (void *)0x1234);
    check(*this, false, "%2$s %1$s", "world", "hello");
    check(*this, false, "%5%|%-3%");
    check(*this, false, "%70000d|", 1);
    check(*this, false, "%.70000d|", 1);
    check(*this, false, "%*d|", 70000, 1);
    check(*this, false, "%ls", L"wide");
    check(*this, false, "%lc", (wint_t)L'w');
    check(*this, false, "%Lf", 1.5L);
    check(*this, false, "%qd", 5LL);
    check(*this, false, "%'d", 1234567);
    check(*this, false, "unknown %y conversion");
    check(*this, false, "ends with %");
    check(*this, false, "ends with %5");
}

TEST_F(PrintfTest, Utf8PagesMatchTheCLibrary) {
    const char *texts[] = {"Gr\xc3\xbc\xc3\x9f"
                           "e",
                           "\xe6\x97\xa5\xe6\x9c\xac\n",
                           "\xf0\x9f\x98\x80",
                           "a\xc0\xaf"
                           "b",
                           "a\xed\xa0\x80"
                           "b",
                           "a\x80\xbf"
                           "b\t",
                           "a\xc3"};
    for (const char *s : texts) {
        check(*this, true, "%s", s);
        check(*this, true, "[%10s|%-10s|%.2s]", s, s, s);
        check(*this, true, "%s%d%s", s, -5, s);
    }
    // A sequence split over two conversions of one call is whole in its text.
    check(*this, true, "%s%s", "\xe6\x97", "\xa5");
    check(*this, true, "%c%c", 0xc3, 0xbc);
    check(*this, true, "%f \xc3\xbc", 1.0);
    check(*this, true, "%s\xc3", std::string(1022, 'u').c_str());
}

// A text with line feeds, control and high bytes and every kind of piece,
// printed at every offset of the page within its blocks and at every amount
// of space left: page and result as the storage rules give them.
TEST_F(PrintfTest, EveryOffsetAndEveryEndOfTheSpace) {
    const std::string piece = std::string(70, 'p') + "\n" + std::string(90, 'q');
    const char *format = "%s|%5d\tx\ny%-4s\x81%s\n%.*s|";
    char ref[1024];
    int n = snprintf(ref, sizeof ref, format, piece.c_str(), -12, "ab", "\n\n", 100, piece.c_str());
    ASSERT_GT(n, 250);
    const std::string text(ref, (size_t)n);
    for (uint32_t space : {2u * OUTBLOCK_DATA, 3u * OUTBLOCK_DATA}) {
        for (uint32_t before = 0; before <= space; before += before < 1100 || before > space - 400 ? 1 : 37) {
            httpd_conn *c = request(space);
            std::string lead(before, 'a');
            // Lead text in calls of at most 1000 characters.
            for (size_t at = 0; at < lead.size(); at += 1000)
                ASSERT_EQ(httpd_printf(c, "%s", lead.substr(at, 1000).c_str()),
                          (int32_t)std::min<size_t>(1000, lead.size() - at));
            int32_t r = httpd_printf(c, format, piece.c_str(), -12, "ab", "\n\n", 100, piece.c_str());
            stored want = model(text, n, space - before, false);
            std::string note = "space " + std::to_string(space) + ", page at " + std::to_string(before);
            ASSERT_EQ(r, want.result) << note;
            ASSERT_EQ(page(c), lead + want.bytes) << note;
            expect_consistent(c, note);
            // Whatever is left takes the next call, as the rules say.
            int32_t r2 = httpd_printf(c, "%s", "\nend");
            stored want2 = model("\nend", 4, space - before - want.bytes.size(), false);
            ASSERT_EQ(r2, want2.result) << note;
            ASSERT_EQ(page(c), lead + want.bytes + want2.bytes) << note;
            done(c);
        }
    }
}

// A format that the C library formats after this formatter had stored part
// of it, even into the next block: what was stored is taken back, so the page
// holds the library's text once, and the blocks stay in their order.
TEST_F(PrintfTest, ALibraryFormatAfterStoredPiecesIsStoredOnce) {
    for (uint32_t before : {0u, 500u, 950u, 1023u, 1024u, 1030u}) {
        httpd_conn *c = request(3 * OUTBLOCK_DATA);
        ASSERT_EQ(httpd_printf(c, "%s", std::string(before, 'b').c_str()), (int32_t)std::min(before, 1023u));
        if (before > 1023) {
            ASSERT_EQ(httpd_printf(c, "%s", std::string(before - 1023, 'b').c_str()), (int32_t)(before - 1023));
        }
        std::vector<httpd_outblock *> order;
        for (httpd_outblock *b = c->out_head; b; b = b->next) order.push_back(b);
        for (httpd_outblock *b = c->out_spare; b; b = b->next) order.push_back(b);
        const std::string big(200, 'x');
        int32_t r = httpd_printf(c, "%s\n%s %.2f", big.c_str(), big.c_str(), 1.5);
        char ref[1024];
        int n = snprintf(ref, sizeof ref, "%s\n%s %.2f", big.c_str(), big.c_str(), 1.5);
        stored want = model(std::string(ref, (size_t)n), n, 3 * OUTBLOCK_DATA - before, false);
        std::string note = "page at " + std::to_string(before);
        EXPECT_EQ(r, want.result) << note;
        EXPECT_EQ(page(c), std::string(before, 'b') + want.bytes) << note;
        expect_consistent(c, note);
        std::vector<httpd_outblock *> after;
        for (httpd_outblock *b = c->out_head; b; b = b->next) after.push_back(b);
        for (httpd_outblock *b = c->out_spare; b; b = b->next) after.push_back(b);
        EXPECT_EQ(after, order) << note << ": the blocks are those granted, in their order";
        done(c);
    }
}

// A request that waited for its blocks while another one held the pool
// prints into the blocks it was granted as into any others.
TEST_F(PrintfTest, APageAfterWaitingForBlocks) {
    httpd_conn *holder = request(30 * OUTBLOCK_DATA); // 31 blocks with the limit 32768
    httpd_conn *waiter = new httpd_conn{};
    waiter->sock = -1;
    httpd_conn_reset(waiter);
    waiter->servlet = &entry;
    entry.refs++;
    waiter->out_wanted = 1;
    conns.push_back(waiter);
    ASSERT_EQ(httpd_acquire_blocks(waiter), 0) << "the 31st block";
    EXPECT_EQ(httpd_reserve_output(waiter, 5 * OUTBLOCK_DATA), HTTPD_LATER) << "the pool is exhausted";
    done(holder); // its blocks go back and are granted to the waiting request
    ASSERT_EQ(httpd_wait_queue_length(), 0u);
    ASSERT_EQ(waiter->out_capacity, 5u * OUTBLOCK_DATA);
    std::string want;
    for (int i = 0; i < 14; i++) {
        std::string line = std::string(400, (char)('a' + i)) + "\n";
        std::string text = line + std::to_string(i) + "\n";
        stored s = model(text, (int)text.size(), 5 * OUTBLOCK_DATA - want.size(), false);
        EXPECT_EQ(httpd_printf(waiter, "%s%d\n", line.c_str(), i), s.result) << "line " << i;
        want += s.bytes;
    }
    EXPECT_EQ(want.size(), 5u * OUTBLOCK_DATA) << "the lines fill the space";
    EXPECT_EQ(page(waiter), want);
    expect_consistent(waiter, "after the wait");
}

} // namespace
