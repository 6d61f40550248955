// The demo's icon: the bytes of favicon.ico, a 16x16 picture at 32 bits per
// pixel in the Windows icon format that every browser reads.
#pragma once

#include <cstdint>

enum : uint32_t {
    DEMO_FAVICON_SIZE = 1150, // icon header, one entry, bitmap header, pixels, mask
};

// Writes the icon into `out`, DEMO_FAVICON_SIZE bytes, the same every time.
void demo_favicon(uint8_t out[DEMO_FAVICON_SIZE]);
