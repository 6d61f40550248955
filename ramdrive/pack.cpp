// Images written in one pass (fs_pack_size, fs_pack_write): block 0 and the
// entry blocks right after it, entries numbered 1 .. n in name order, then
// each file's chain as a run of blocks, then the free blocks; one block of
// memory whatever the content.  The rules are those of FORMAT.md.
#include "ramdrive/fs_internal.h"
#include "ramdrive/fs_pack.h"

namespace {

struct layout {
    fs_geometry g;
    uint32_t payload;
    uint64_t entry_blocks; // block 0 included
    uint64_t blocks;       // used: entry blocks and every chain, at least 2
};

// Blocks of the whole image with every chain; false when the geometry is
// refused or a name does not fit it.
bool plan(uint32_t block_size, uint32_t name_len, const fs_pack_entry *entries, uint32_t count, layout *l) {
    if (fs_plan_layout(block_size, name_len, &l->g) < 0) return false;
    l->payload = l->g.block_size - BLOCK_LINK;
    uint64_t data = 0;
    for (uint32_t i = 0; i < count; i++) {
        const fs_pack_entry &e = entries[i];
        size_t n = e.name ? strlen(e.name) : 0;
        if (n == 0 || n >= l->g.max_name) return false;
        if (!e.folder) data += ((uint64_t)e.size + l->payload - 1) / l->payload;
    }
    // Slot 0 of block 0 is the header.
    l->entry_blocks = ((uint64_t)count + 1 + l->g.entries_per_block - 1) / l->g.entries_per_block;
    l->blocks = l->entry_blocks + data;
    if (l->blocks < 2) l->blocks = 2;
    return true;
}

int32_t emit(const fs_pack_io *io, const uint8_t *data, uint32_t n) { return io->write(io->ctx, data, n); }

} // namespace

uint64_t fs_pack_size(uint32_t block_size, uint32_t name_len, const fs_pack_entry *entries, uint32_t count) {
    layout l;
    if (!plan(block_size, name_len, entries, count, &l)) return 0;
    return l.blocks * l.g.block_size;
}

int32_t fs_pack_write(uint32_t image_size, uint32_t block_size, uint32_t name_len, const fs_pack_entry *entries,
                      uint32_t count, const fs_pack_io *io, uint8_t *block) {
    layout l;
    if (!io || !block || (count > 0 && !entries) || !plan(block_size, name_len, entries, count, &l)) return -1;
    const uint32_t b = l.g.block_size, per = l.g.entries_per_block;
    const uint64_t n_blocks = image_size / b;
    if (n_blocks < l.blocks) return -1;
    for (uint32_t i = 1; i < count; i++)
        if (fs_name_order(entries[i - 1].name, entries[i].name) >= 0) return -1;

    // Entry blocks: entry e (1 .. count) lies in slot e of the run of slots
    // that starts with block 0; the slots after the last entry are free.
    const uint64_t slots = l.entry_blocks * per;
    uint32_t next_block = (uint32_t)l.entry_blocks; // first block of the next chain
    uint32_t entry = 1;
    for (uint64_t blk = 0; blk < l.entry_blocks; blk++) {
        memset(block, 0, b);
        if (blk == 0) {
            memcpy(block + HDR_MAGIC, FS_MAGIC, sizeof FS_MAGIC);
            put32(block + HDR_IMAGE_SIZE, image_size);
            put32(block + HDR_FREE_BLOCKS, n_blocks > l.blocks ? (uint32_t)l.blocks : 0);
            put32(block + HDR_FREE_ENTRIES, count + 1 < slots ? count + 1 : 0);
            put32(block + HDR_FIRST_ENTRY, count > 0 ? 1 : 0);
            put16(block + HDR_BLOCK_SIZE, (uint16_t)b);
            put16(block + HDR_ENTRY_SIZE, (uint16_t)l.g.entry_size);
            put16(block + HDR_ENTRIES_PER_BLOCK, (uint16_t)per);
            put16(block + HDR_MAX_NAME, (uint16_t)l.g.max_name);
        }
        for (uint32_t s = blk == 0 ? 1 : 0; s < per; s++, entry++) {
            uint8_t *p = block + (size_t)s * l.g.entry_size;
            if (entry > count) { // a free slot, chained to the next one
                put32(p + ENT_NEXT, entry + 1 < slots ? entry + 1 : 0);
                continue;
            }
            const fs_pack_entry &e = entries[entry - 1];
            put32(p + ENT_NEXT, entry < count ? entry + 1 : 0);
            put32(p + ENT_PREV, entry - 1);
            put32(p + ENT_FLAGS, e.folder ? ENTRY_DIRECTORY : 0u);
            uint32_t size = e.folder ? 0 : e.size;
            put32(p + ENT_FIRST_BLOCK, size > 0 ? next_block : 0);
            put32(p + ENT_SIZE, size);
            put32(p + ENT_DATE, e.date);
            put32(p + ENT_TIME, e.time);
            memcpy(p + ENT_NAME, e.name, strlen(e.name) + 1);
            next_block += (uint32_t)(((uint64_t)size + l.payload - 1) / l.payload);
        }
        if (emit(io, block, b) < 0) return -1;
    }

    // The chains, in entry order, each block linked to the one after it.
    uint32_t at = (uint32_t)l.entry_blocks;
    for (uint32_t i = 0; i < count; i++) {
        const fs_pack_entry &e = entries[i];
        for (uint32_t left = e.folder ? 0 : e.size; left > 0;) {
            uint32_t k = left < l.payload ? left : l.payload;
            left -= k;
            memset(block, 0, b);
            put32(block, left > 0 ? at + 1 : 0);
            if (io->read(io->ctx, i, block + BLOCK_LINK, k) < 0 || emit(io, block, b) < 0) return -1;
            at++;
        }
    }

    // The free blocks in ascending order, then the bytes that make no block.
    memset(block, 0, b);
    for (uint64_t blk = at; blk < n_blocks; blk++) {
        put32(block, blk + 1 < n_blocks ? (uint32_t)(blk + 1) : 0);
        if (emit(io, block, b) < 0) return -1;
    }
    memset(block, 0, b);
    uint32_t tail = image_size % b;
    if (tail > 0 && emit(io, block, tail) < 0) return -1;
    return 0;
}
