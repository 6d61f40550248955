// Shared pieces of the fuzz targets: the input reader that turns fuzz bytes
// into arguments, and the fault report that aborts so that libFuzzer keeps
// the input as a crash.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fz {

// Reads arguments from the input; past its end every read gives zeros, so
// that a short input still decodes to a complete (if dull) sequence.
struct reader {
    const uint8_t *p;
    size_t n;

    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
    uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
    // Up to `len` raw bytes (fewer at the end of the input).
    std::string bytes(size_t len) {
        if (len > n) len = n;
        std::string s((const char *)p, len);
        p += len;
        n -= len;
        return s;
    }
};

// Prints the broken invariant and aborts: libFuzzer stores the input.
[[noreturn]] inline void fault(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void fault(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "\n*** FUZZ INVARIANT BROKEN: ");
    vfprintf(stderr, format, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    fflush(stderr);
    abort();
}

} // namespace fz
