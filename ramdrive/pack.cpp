// Images written in one pass (fs_pack_size, fs_pack_write): block 0 and the
// entry blocks right after it, entries numbered 1 .. n in name order and the
// hidden entry of the name index, then each file's chain as a run of blocks,
// the index's run, then the free blocks.  Memory: one block, and the index
// table of 8 bytes or so per entry, whatever the files' sizes.  The rules are
// those of FORMAT.md.
#include <cstdlib>

#include "ramdrive/fs_internal.h"
#include "ramdrive/fs_pack.h"

namespace {

struct layout {
    fs_geometry g;
    uint32_t payload;
    uint32_t buckets;      // of the name index; 0: none
    uint64_t entry_blocks; // block 0 included
    uint64_t blocks;       // used: entry blocks and every chain, at least 2
};

uint64_t chain_blocks(uint64_t bytes, uint32_t payload) { return (bytes + payload - 1) / payload; }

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
        if (!e.folder) data += chain_blocks(e.size, l->payload);
    }
    l->buckets = fs_index_buckets(entries, count);
    uint64_t slots = (uint64_t)count + (l->buckets ? 1 : 0) + 1; // slot 0 of block 0 is the header
    l->entry_blocks = (slots + l->g.entries_per_block - 1) / l->g.entries_per_block;
    l->blocks = l->entry_blocks + data + chain_blocks((uint64_t)l->buckets * 4, l->payload);
    if (l->blocks < 2) l->blocks = 2;
    return true;
}

int32_t emit(const fs_pack_io *io, const uint8_t *data, uint32_t n) { return io->write(io->ctx, data, n); }

// Writes the entry slots of block `blk` into `block`.
void entry_block(const layout &l, uint64_t blk, const fs_pack_entry *entries, uint32_t count, uint32_t index_block,
                 uint32_t *next_block, uint8_t *block) {
    const uint32_t per = l.g.entries_per_block;
    const uint64_t slots = l.entry_blocks * per;
    const uint32_t last = count + (l.buckets ? 1 : 0); // the last entry: the index when there is one
    for (uint32_t s = blk == 0 ? 1 : 0; s < per; s++) {
        uint32_t entry = (uint32_t)(blk * per + s);
        uint8_t *p = block + (size_t)s * l.g.entry_size;
        if (entry > last) { // a free slot, chained to the next one
            put32(p + ENT_NEXT, entry + 1 < slots ? entry + 1 : 0);
            continue;
        }
        put32(p + ENT_NEXT, entry < last ? entry + 1 : 0);
        put32(p + ENT_PREV, entry - 1);
        if (entry > count) {
            put32(p + ENT_FLAGS, ENTRY_HIDDEN);
            put32(p + ENT_FIRST_BLOCK, index_block);
            put32(p + ENT_SIZE, l.buckets * 4);
            memcpy(p + ENT_NAME, FS_INDEX_NAME, sizeof FS_INDEX_NAME);
            continue;
        }
        const fs_pack_entry &e = entries[entry - 1];
        uint32_t size = e.folder ? 0 : e.size;
        put32(p + ENT_FLAGS, e.folder ? ENTRY_DIRECTORY : 0u);
        put32(p + ENT_FIRST_BLOCK, size > 0 ? *next_block : 0);
        put32(p + ENT_SIZE, size);
        put32(p + ENT_DATE, e.date);
        put32(p + ENT_TIME, e.time);
        memcpy(p + ENT_NAME, e.name, strlen(e.name) + 1);
        if (e.tagged && !e.folder) {
            p[ENT_TAG_KIND] = TAG_CONTENT;
            put32(p + ENT_NAME + l.g.max_name, e.hash);
        }
        *next_block += (uint32_t)chain_blocks(size, l.payload);
    }
}

} // namespace

uint32_t fs_content_hash(uint32_t h, const uint8_t *data, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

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
    uint32_t *table = nullptr;
    if (l.buckets) {
        table = (uint32_t *)malloc((size_t)l.buckets * 4);
        if (!table || !fs_index_fill(entries, count, l.buckets, table)) {
            free(table);
            return -1;
        }
    }
    const uint32_t index_chain = (uint32_t)chain_blocks((uint64_t)l.buckets * 4, l.payload);
    const uint32_t index_block = l.buckets ? (uint32_t)(l.blocks - index_chain) : 0;
    int32_t rc = 0;

    // Entry blocks: entry e (1 .. count, then the index) lies in slot e of
    // the run of slots that starts with block 0; the slots after it are free.
    const uint64_t slots = l.entry_blocks * per;
    const uint32_t entries_used = count + (l.buckets ? 1 : 0);
    uint32_t next_block = (uint32_t)l.entry_blocks; // first block of the next chain
    for (uint64_t blk = 0; blk < l.entry_blocks && rc == 0; blk++) {
        memset(block, 0, b);
        if (blk == 0) {
            memcpy(block + HDR_MAGIC, FS_MAGIC, sizeof FS_MAGIC);
            put32(block + HDR_IMAGE_SIZE, image_size);
            put32(block + HDR_FREE_BLOCKS, n_blocks > l.blocks ? (uint32_t)l.blocks : 0);
            put32(block + HDR_FREE_ENTRIES, entries_used + 1 < slots ? entries_used + 1 : 0);
            put32(block + HDR_FIRST_ENTRY, entries_used > 0 ? 1 : 0);
            put16(block + HDR_BLOCK_SIZE, (uint16_t)b);
            put16(block + HDR_ENTRY_SIZE, (uint16_t)l.g.entry_size);
            put16(block + HDR_ENTRIES_PER_BLOCK, (uint16_t)per);
            put16(block + HDR_MAX_NAME, (uint16_t)l.g.max_name);
        }
        entry_block(l, blk, entries, count, index_block, &next_block, block);
        rc = emit(io, block, b);
    }

    // The chains, in entry order, each block linked to the one after it,
    // then the index's.
    uint32_t at = (uint32_t)l.entry_blocks;
    for (uint32_t i = 0; i < count && rc == 0; i++) {
        const fs_pack_entry &e = entries[i];
        for (uint32_t left = e.folder ? 0 : e.size; left > 0 && rc == 0;) {
            uint32_t k = left < l.payload ? left : l.payload;
            left -= k;
            memset(block, 0, b);
            put32(block, left > 0 ? at + 1 : 0);
            rc = io->read(io->ctx, i, block + BLOCK_LINK, k) < 0 || emit(io, block, b) < 0 ? -1 : 0;
            at++;
        }
    }
    for (uint32_t i = 0; i < l.buckets && rc == 0;) {
        memset(block, 0, b);
        put32(block, at + 1 < index_block + index_chain ? at + 1 : 0);
        for (uint32_t off = BLOCK_LINK; off + 4 <= b && i < l.buckets; off += 4) put32(block + off, table[i++]);
        rc = emit(io, block, b);
        at++;
    }
    free(table);

    // The free blocks in ascending order, then the bytes that make no block.
    memset(block, 0, b);
    for (uint64_t blk = at; blk < n_blocks && rc == 0; blk++) {
        put32(block, blk + 1 < n_blocks ? (uint32_t)(blk + 1) : 0);
        rc = emit(io, block, b);
    }
    memset(block, 0, b);
    uint32_t tail = image_size % b;
    if (rc == 0 && tail > 0) rc = emit(io, block, tail);
    return rc < 0 ? -1 : 0;
}
