// SHA-256 (FIPS 180-4) for the demo's request echo: the digest of a body
// taken in pieces of any size as they arrive, with no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha256_state {
    uint32_t h[8];     // the chaining value
    uint64_t length;   // bytes taken so far
    uint8_t block[64]; // the bytes of an unfinished block
    uint32_t filled;   // bytes in `block`
};

enum { SHA256_BYTES = 32, SHA256_HEX = 64 };

void sha256_init(sha256_state *s);
// Takes `len` more bytes of the message (any length, also 0).
void sha256_update(sha256_state *s, const void *data, size_t len);
// Ends the message and writes its digest; `s` must be initialised again
// before its next use.
void sha256_final(sha256_state *s, uint8_t digest[SHA256_BYTES]);
// The digest as 64 lower-case hexadecimal digits and a NUL.
void sha256_hex(const uint8_t digest[SHA256_BYTES], char text[SHA256_HEX + 1]);
