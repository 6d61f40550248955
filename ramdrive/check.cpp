// The image check: an image handed in by a caller is trusted only once every
// field the module relies on is in range and no list loops or shares a link,
// so that no later operation reads or writes outside the image or runs
// forever.  It reads the image only and needs no lock.
#include "ramdrive/fs_internal.h"

namespace {

struct layout {
    const uint8_t *img;
    uint32_t blocks;  // image_size / block_size
    uint64_t entries; // entry numbers below this lie inside the image
    uint32_t block_size, entries_per_block, entry_size, max_name;
};

const uint8_t *slot(const layout &l, uint32_t e) {
    return l.img + (size_t)(e / l.entries_per_block) * l.block_size + (size_t)(e % l.entries_per_block) * l.entry_size;
}

uint32_t link_of(const layout &l, uint32_t b) { return get32(l.img + (size_t)b * l.block_size); }

bool header_ok(const uint8_t *img, layout *l) {
    if (memcmp(img + HDR_MAGIC, FS_MAGIC, sizeof FS_MAGIC) != 0) return false;
    l->img = img;
    l->block_size = hdr_block_size(img);
    l->entry_size = hdr_entry_size(img);
    l->entries_per_block = hdr_entries_per_block(img);
    l->max_name = hdr_max_name(img);
    if (l->block_size == 0 || l->block_size % 4 != 0) return false;
    if (l->max_name == 0 || l->max_name % 4 != 0 || l->max_name > 256) return false;
    if (l->entry_size != l->max_name + ENT_FIXED) return false;
    if (l->entries_per_block == 0 || l->entries_per_block * l->entry_size > l->block_size) return false;
    l->blocks = hdr_image_size(img) / l->block_size;
    // Two blocks are the least a trimmed image keeps.
    if (l->blocks < 2) return false;
    l->entries = (uint64_t)l->blocks * l->entries_per_block;
    return true;
}

// Length of the block chain from `b`, or -1 when a link leaves the image or
// the walk outlasts the number of blocks (a loop).
int64_t chain_length(const layout &l, uint32_t b) {
    int64_t n = 0;
    for (; b != 0; b = link_of(l, b))
        if (b >= l.blocks || ++n >= l.blocks) return -1;
    return n;
}

bool entry_ok(const layout &l, uint32_t e) { return e != 0 && e < l.entries; }

// Walks the entry list: links in range, prev links consistent (which also
// rules out a loop), live flags, names terminated within max_name bytes, each
// chain sound and as long as the size needs.  Gives the last entry.
bool entry_list_ok(const layout &l, uint32_t *last) {
    uint32_t prev = 0;
    uint64_t steps = 0;
    for (uint32_t e = get32(l.img + HDR_FIRST_ENTRY); e != 0; e = ent_next(slot(l, e))) {
        if (!entry_ok(l, e) || ++steps >= l.entries) return false;
        const uint8_t *p = slot(l, e);
        if (ent_prev(p) != prev || (ent_flags(p) & ENTRY_FREE)) return false;
        if (!memchr(p + ENT_NAME, 0, l.max_name)) return false;
        int64_t n = chain_length(l, ent_first_block(p));
        uint64_t payload = l.block_size - BLOCK_LINK;
        if (n < 0 || (uint64_t)n != (ent_size(p) + payload - 1) / payload) return false;
        prev = e;
    }
    *last = prev;
    return true;
}

bool free_entries_ok(const layout &l, uint32_t *last) {
    uint32_t prev = 0;
    uint64_t steps = 0;
    for (uint32_t e = get32(l.img + HDR_FREE_ENTRIES); e != 0; e = ent_next(slot(l, e))) {
        if (!entry_ok(l, e) || ++steps >= l.entries) return false;
        prev = e;
    }
    *last = prev;
    return true;
}

// Blocks are marked a window at a time, so the scratch memory stays bounded
// whatever the image's size; images of this module fit one window.
enum { WINDOW = 16384 };

struct marks {
    uint32_t lo;
    uint8_t chain[WINDOW / 8]; // on the free-block list or a file's chain
    uint8_t entry[WINDOW / 8]; // holds entry slots
};

bool mark(uint8_t *bits, uint32_t lo, uint32_t b) {
    if (b < lo || b - lo >= WINDOW) return true;
    uint32_t i = b - lo;
    if (bits[i / 8] & (1u << (i % 8))) return false;
    bits[i / 8] |= (uint8_t)(1u << (i % 8));
    return true;
}

bool mark_chain(const layout &l, marks *m, uint32_t b) {
    for (; b != 0; b = link_of(l, b))
        if (!mark(m->chain, m->lo, b)) return false; // a block in two chains
    return true;
}

void mark_entry_blocks(const layout &l, marks *m, uint32_t head) {
    for (uint32_t e = head; e != 0; e = ent_next(slot(l, e))) {
        uint32_t b = e / l.entries_per_block;
        if (b >= m->lo && b - m->lo < WINDOW) m->entry[(b - m->lo) / 8] |= (uint8_t)(1u << ((b - m->lo) % 8));
    }
}

// Runs on lists that are already known to end: no block may be in two chains
// or both hold entries and data.
bool blocks_disjoint(const layout &l) {
    marks m;
    for (uint64_t lo = 0; lo < l.blocks; lo += WINDOW) {
        m.lo = (uint32_t)lo;
        memset(m.chain, 0, sizeof m.chain);
        memset(m.entry, 0, sizeof m.entry);
        if (lo == 0) m.entry[0] = 1; // block 0 holds the header and slots
        mark_entry_blocks(l, &m, get32(l.img + HDR_FIRST_ENTRY));
        mark_entry_blocks(l, &m, get32(l.img + HDR_FREE_ENTRIES));
        if (!mark_chain(l, &m, get32(l.img + HDR_FREE_BLOCKS))) return false;
        for (uint32_t e = get32(l.img + HDR_FIRST_ENTRY); e != 0; e = ent_next(slot(l, e)))
            if (!mark_chain(l, &m, ent_first_block(slot(l, e)))) return false;
        for (size_t i = 0; i < sizeof m.chain; i++)
            if (m.chain[i] & m.entry[i]) return false;
    }
    return true;
}

} // namespace

int32_t fs_image_check(const uint8_t *image) {
    layout l;
    uint32_t last_used = 0, last_free = 0;
    if (!image || !header_ok(image, &l)) return -1;
    if (chain_length(l, get32(image + HDR_FREE_BLOCKS)) < 0) return -1;
    if (!entry_list_ok(l, &last_used) || !free_entries_ok(l, &last_free)) return -1;
    // Both entry lists link through `next`: sharing an entry means sharing
    // the last one.
    if (last_used != 0 && last_used == last_free) return -1;
    return blocks_disjoint(l) ? 0 : -1;
}
