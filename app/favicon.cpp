// The demo's favicon.ico, drawn here rather than stored: a blue disc with a
// white ring on a transparent ground, 16x16 pixels of 32-bit BGRA, wrapped as
// a one-image icon (icon header, directory entry, bitmap header, rows from
// the bottom up, and the 1-bit transparency mask).
#include "app/favicon.h"

#include <cstring>

enum : uint32_t {
    SIDE = 16,
    ICON_HEADER = 6, // reserved, type 1 (icon), image count
    ICON_ENTRY = 16, // width, height, colours, reserved, planes, bits, size, offset
    BITMAP_HEADER = 40,
    PIXELS = SIDE * SIDE * 4,
    MASK_ROW = 4, // 16 mask bits, each row padded to 32
    MASK = SIDE * MASK_ROW,
    IMAGE = BITMAP_HEADER + PIXELS + MASK,
};
static_assert(ICON_HEADER + ICON_ENTRY + IMAGE == DEMO_FAVICON_SIZE, "the icon's parts fill it");

static void put16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v) {
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}

// Twice the offset from the centre, squared: the disc reaches 7.5 pixels
// from it, the white ring lies between 2.7 and 5.
enum : uint32_t { DISC = 225, RING_IN = 30, RING_OUT = 100 };

void demo_favicon(uint8_t out[DEMO_FAVICON_SIZE]) {
    memset(out, 0, DEMO_FAVICON_SIZE);
    put16(out + 2, 1); // an icon
    put16(out + 4, 1); // one image
    uint8_t *e = out + ICON_HEADER;
    e[0] = SIDE;
    e[1] = SIDE;
    put16(e + 4, 1);  // planes
    put16(e + 6, 32); // bits per pixel
    put32(e + 8, IMAGE);
    put32(e + 12, ICON_HEADER + ICON_ENTRY);
    uint8_t *b = e + ICON_ENTRY;
    put32(b, BITMAP_HEADER);
    put32(b + 4, SIDE);
    put32(b + 8, 2 * SIDE); // the pixels and the mask, one above the other
    put16(b + 12, 1);
    put16(b + 14, 32);
    put32(b + 20, PIXELS + MASK);
    uint8_t *pixels = b + BITMAP_HEADER, *mask = pixels + PIXELS;
    for (uint32_t row = 0; row < SIDE; row++) { // row 0 is the bottom one
        for (uint32_t x = 0; x < SIDE; x++) {
            int dx = 2 * (int)x - 15, dy = 2 * (int)row - 15;
            uint32_t d = (uint32_t)(dx * dx + dy * dy);
            uint8_t *p = pixels + (row * SIDE + x) * 4;
            if (d > DISC) {
                mask[row * MASK_ROW + x / 8] |= (uint8_t)(0x80 >> (x % 8));
                continue; // transparent: all four bytes stay 0
            }
            bool ring = d >= RING_IN && d <= RING_OUT;
            p[0] = ring ? 0xff : 0xb0; // blue
            p[1] = ring ? 0xff : 0x6f; // green
            p[2] = ring ? 0xff : 0x2a; // red
            p[3] = 0xff;               // opaque
        }
    }
}
