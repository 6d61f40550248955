// Text helpers that every module shares: the HTML escape, ASCII letter case
// folding, the one case-insensitive comparison, and the check of a UTF-8
// sequence.  All
// are the same under every locale, so that no setting of the host changes
// which names or headers match or which bytes count as UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The entity that stands for `ch` in HTML text and attribute values, for the
// five characters that markup gives a meaning ("&amp;", "&lt;", "&gt;",
// "&quot;", "&#39;"); null for a character that stands for itself.  The one
// escape of the project: the error pages and the demo's pages use it.
constexpr const char *plat_html_entity(char ch) {
    switch (ch) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

// `ch` with A to Z folded to a to z; every other value unchanged.
inline int plat_lower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; }

// Compares at most `n` characters of `a` and `b` with ASCII letter case
// ignored, stopping after a terminator.  Returns a negative value, 0 or a
// positive value as `a` sorts before, equal to or after `b` (bytes taken as
// unsigned, letters folded to lower case).
int plat_strncasecmp(const char *a, const char *b, size_t n);

// The same over the whole texts.
inline int plat_strcasecmp(const char *a, const char *b) { return plat_strncasecmp(a, b, SIZE_MAX); }

// Length of the valid UTF-8 sequence at `p` (2 to 4 bytes), of which `n`
// bytes may be read; 0 when the bytes there are none: an ASCII byte, a stray
// continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut off at `n`.  Reads p[0] (so `n` must be at
// least 1) and no byte at or after p[n].  Inline: page output checks every
// byte of 128 and above with it.
inline uint32_t plat_utf8_length(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    uint32_t k;
    uint8_t lo = 0x80, hi = 0xbf; // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        k = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        k = 3;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        k = 4;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (n < k || p[1] < lo || p[1] > hi) return 0;
    for (uint32_t j = 2; j < k; j++)
        if (p[j] < 0x80 || p[j] > 0xbf) return 0;
    return k;
}

// Of the 16 bytes at `p`, those whose value taken as a signed 8-bit number
// is below 32 (the control bytes and every byte of 128 and above): bit i of
// the result stands for p[i].  Reads p[0] to p[15].  Inline: page output
// tests its text with it 16 bytes at a time.
inline uint32_t plat_control_mask16(const uint8_t *p) {
#if defined(__SSE2__)
    __m128i x = _mm_loadu_si128((const __m128i *)p);
    return (uint32_t)_mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8(32)));
#else
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 16; i++) mask |= (uint32_t)((int8_t)p[i] < 32) << i;
    return mask;
#endif
}
