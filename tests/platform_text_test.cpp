// The shared ASCII case-insensitive comparison: letters fold, nothing else
// does (bytes above 127 and the characters between the two letter ranges
// stay themselves), the bound and the terminator end the comparison.
#include <gtest/gtest.h>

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

} // namespace
