// Text helpers that every module shares: ASCII letter case folding and the
// one case-insensitive comparison.  Both are the same under every locale, so
// that no setting of the host changes which names or headers match.
#pragma once

#include <cstddef>
#include <cstdint>

// `ch` with A to Z folded to a to z; every other value unchanged.
inline int plat_lower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; }

// Compares at most `n` characters of `a` and `b` with ASCII letter case
// ignored, stopping after a terminator.  Returns a negative value, 0 or a
// positive value as `a` sorts before, equal to or after `b` (bytes taken as
// unsigned, letters folded to lower case).
int plat_strncasecmp(const char *a, const char *b, size_t n);

// The same over the whole texts.
inline int plat_strcasecmp(const char *a, const char *b) { return plat_strncasecmp(a, b, SIZE_MAX); }
