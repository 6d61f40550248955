// The shared ASCII case-insensitive comparison: letters fold, nothing else
// does (bytes above 127 and the characters between the two letter ranges
// stay themselves), the bound and the terminator end the comparison.  The
// UTF-8 sequence check: each edge of the valid ranges from both sides, and
// no byte read past the bound.
#include <gtest/gtest.h>

#include <vector>

#include "platform/text.h"

namespace {

struct casecmp_case {
    const char *a, *b;
    size_t n;
    int sign; // -1, 0, 1
    const char *note;
};

const casecmp_case cases[] = {
    {"Content-Length", "content-length", SIZE_MAX, 0, "letters fold"},
    {"KEEP-ALIVE", "keep-alive", SIZE_MAX, 0, "upper against lower"},
    {"abc", "abd", SIZE_MAX, -1, "differs at the end"},
    {"abd", "ABC", SIZE_MAX, 1, "folded before comparing"},
    {"ab", "abc", SIZE_MAX, -1, "shorter sorts first"},
    {"abc", "ab", SIZE_MAX, 1, "longer sorts last"},
    {"HTTP/1.1", "http/", 5, 0, "bounded: only the prefix counts"},
    {"HTTP", "http/", 5, -1, "bounded, but the terminator comes first"},
    {"x", "y", 0, 0, "nothing compared"},
    {"[", "{", SIZE_MAX, -1, "'[' is not a folded '{'"},
    {"@", "`", SIZE_MAX, -1, "'@' is not a folded '`'"},
    {"\xc4", "\xe4", SIZE_MAX, -1, "bytes above 127 do not fold"},
    {"\xe4", "a", SIZE_MAX, 1, "bytes above 127 sort as unsigned"},
    {"", "", SIZE_MAX, 0, "empty texts"},
};

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(PlatformText, CaseInsensitiveCompare) {
    for (const casecmp_case &c : cases) {
        EXPECT_EQ(sign(plat_strncasecmp(c.a, c.b, c.n)), c.sign) << c.note;
        if (c.n == SIZE_MAX) {
            EXPECT_EQ(sign(plat_strcasecmp(c.a, c.b)), c.sign) << c.note;
        }
    }
}

TEST(PlatformText, OnlyAsciiLettersFold) {
    for (int ch = 0; ch < 256; ch++) {
        int want = ch >= 'A' && ch <= 'Z' ? ch + 32 : ch;
        EXPECT_EQ(plat_lower(ch), want) << ch;
    }
}

struct utf8_case {
    const char *bytes;
    size_t n; // bytes that may be read
    uint32_t length;
    const char *note;
};

const utf8_case utf8_cases[] = {
    {"A", 1, 0, "an ASCII byte is no sequence"},
    {"\x80\x80", 2, 0, "a stray continuation byte"},
    {"\xc1\xbf", 2, 0, "overlong two-byte form"},
    {"\xc2\x80", 2, 2, "U+0080, the first two-byte one"},
    {"\xdf\xbf", 2, 2, "U+07FF, the last two-byte one"},
    {"\xc3\x7f", 2, 0, "second byte below the continuation range"},
    {"\xc3\xc0", 2, 0, "second byte above the continuation range"},
    {"\xe0\x9f\xbf", 3, 0, "overlong three-byte form"},
    {"\xe0\xa0\x80", 3, 3, "U+0800, the first three-byte one"},
    {"\xed\x9f\xbf", 3, 3, "U+D7FF, just below the surrogates"},
    {"\xed\xa0\x80", 3, 0, "U+D800, a surrogate"},
    {"\xef\xbf\xbf", 3, 3, "U+FFFF"},
    {"\xe4\xb8\x7f", 3, 0, "third byte out of range"},
    {"\xf0\x8f\xbf\xbf", 4, 0, "overlong four-byte form"},
    {"\xf0\x90\x80\x80", 4, 4, "U+10000, the first four-byte one"},
    {"\xf4\x8f\xbf\xbf", 4, 4, "U+10FFFF, the last code point"},
    {"\xf4\x90\x80\x80", 4, 0, "above U+10FFFF"},
    {"\xf5\x80\x80\x80", 4, 0, "no lead byte from 0xf5"},
    {"\xf0\x9f\x98\x80", 3, 0, "cut off by the bound"},
    {"\xe4\xb8\xad", 2, 0, "cut off by the bound, three bytes"},
    {"\xc3\xa4", 1, 0, "cut off after the lead byte"},
    {"\xe4\xb8\xadx", 4, 3, "only the sequence counts"},
};

TEST(PlatformText, Utf8SequenceLength) {
    for (const utf8_case &c : utf8_cases) {
        // A copy exactly `n` bytes long, so that a read past the bound is
        // one past the end of its allocation (seen by AddressSanitizer).
        std::vector<uint8_t> bytes((const uint8_t *)c.bytes, (const uint8_t *)c.bytes + c.n);
        EXPECT_EQ(plat_utf8_length(bytes.data(), bytes.size()), c.length) << c.note;
    }
}

// Every byte value at every position of the 16, among bytes of the other
// kind: the bit is set exactly for the values that are negative as signed
// 8-bit numbers or below 32.  Each 16 bytes sit at the end of their own
// allocation, so that a read past them is seen by AddressSanitizer.
TEST(PlatformText, ControlMaskMarksEveryByteThatIsNotPlainText) {
    for (uint8_t fill : {(uint8_t)'a', (uint8_t)0x00, (uint8_t)0xff}) {
        for (int at = 0; at < 16; at++) {
            for (int v = 0; v < 256; v++) {
                std::vector<uint8_t> bytes(16, fill);
                bytes[at] = (uint8_t)v;
                uint32_t want = 0;
                for (int i = 0; i < 16; i++)
                    if ((int8_t)bytes[i] < 32) want |= 1u << i;
                ASSERT_EQ(plat_control_mask16(bytes.data()), want) << "value " << v << " at " << at;
            }
        }
    }
}

} // namespace
