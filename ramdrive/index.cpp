// The name index of sorted images: a hash table of entry numbers that the
// image writer stores in a hidden last entry, the mount's check that it
// finds every name, and lookups through it in a few probes whatever the
// number of names.  Images without it, or with one that fails the check,
// are looked up by halving instead.
#include <cstdlib>

#include "ramdrive/fs_internal.h"
#include "ramdrive/fs_pack.h"

uint32_t fs_name_hash(const char *name) {
    uint32_t h = 2166136261u; // FNV-1a over the folded bytes
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        h ^= (uint32_t)plat_lower(*p);
        h *= 16777619u;
    }
    return h;
}

namespace {

// Bucket `i` of the index, whose chain is a run of blocks from `first`.
inline const uint8_t *bucket_at(const uint8_t *img, uint32_t first, uint32_t i) {
    uint32_t per = hdr_payload(img) / 4;
    return img + (size_t)(first + i / per) * hdr_block_size(img) + BLOCK_LINK + (size_t)(i % per) * 4;
}

inline const char *name_of(const uint8_t *img, uint32_t e) {
    return ent_name(fs_entry_at(const_cast<uint8_t *>(img), e));
}

} // namespace

bool fs_index_fill(const fs_pack_entry *entries, uint32_t count, uint32_t buckets, uint32_t *table) {
    memset(table, 0, (size_t)buckets * 4);
    for (uint32_t e = 1; e <= count; e++) {
        uint32_t i = fs_name_hash(entries[e - 1].name) & (buckets - 1);
        for (uint32_t probes = 1; table[i] != 0; i = (i + 1) & (buckets - 1))
            if (++probes > FS_INDEX_PROBES) return false;
        table[i] = e;
    }
    return true;
}

uint32_t fs_index_buckets(const fs_pack_entry *entries, uint32_t count) {
    if (count < FS_INDEX_MIN) return 0;
    uint32_t buckets = 4;
    while (buckets < 2 * (uint64_t)count) buckets *= 2;
    for (; buckets <= FS_INDEX_MAX_BUCKETS; buckets *= 2) {
        uint32_t *t = (uint32_t *)malloc((size_t)buckets * 4);
        if (!t) return 0;
        bool fits = fs_index_fill(entries, count, buckets, t);
        free(t);
        if (fits) return buckets;
    }
    return 0;
}

bool fs_index_check(const uint8_t *img, uint32_t n, fs_index *ix) {
    *ix = fs_index{0, 0};
    if (n < FS_INDEX_MIN) return false;
    uint8_t *image = const_cast<uint8_t *>(img); // only read
    uint32_t e = n + 1;
    if (ent_next(fs_entry_at(image, n)) != e) return false;
    const uint8_t *p = fs_entry_at(image, e);
    if (ent_next(p) != 0 || ent_flags(p) != ENTRY_HIDDEN || strcmp(ent_name(p), FS_INDEX_NAME) != 0) return false;
    uint32_t size = ent_size(p), buckets = size / 4;
    if (size % 4 != 0 || buckets <= n || (buckets & (buckets - 1)) != 0) return false;
    // The chain is a run, so that a bucket's place is a product.
    uint32_t first = ent_first_block(p), expect = first;
    for (uint32_t b = first; b != 0; b = get32(fs_block_at(image, b)))
        if (b != expect++) return false;
    // Every entry is found from its hash within the probe limit, and the
    // buckets hold nothing else: each entry then sits in one bucket of its
    // own, every number in a bucket names an entry, and a name that is
    // none of them meets an empty bucket or the limit.
    uint32_t used = 0;
    for (uint32_t i = 0; i < buckets; i++) used += get32(bucket_at(img, first, i)) != 0;
    if (used != n) return false;
    for (uint32_t x = 1; x <= n; x++) {
        uint32_t i = fs_name_hash(name_of(img, x)) & (buckets - 1), probes = 0;
        while (get32(bucket_at(img, first, i)) != x) {
            if (++probes >= FS_INDEX_PROBES) return false;
            i = (i + 1) & (buckets - 1);
        }
    }
    *ix = fs_index{first, buckets - 1};
    return true;
}

uint32_t fs_index_find(const uint8_t *img, const fs_index &ix, const char *name) {
    uint32_t i = fs_name_hash(name) & ix.mask;
    for (uint32_t probes = 0; probes < FS_INDEX_PROBES; probes++, i = (i + 1) & ix.mask) {
        uint32_t e = get32(bucket_at(img, ix.first_block, i));
        if (e == 0) return 0;
        if (plat_strcasecmp(name_of(img, e), name) == 0) return e;
    }
    return 0;
}
