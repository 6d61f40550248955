// The name space: path cleaning (fs_join_path, fs_normalize_path), the name
// order, lookup across both drives (through the name index or by halving on
// a sorted write-protected image), creation of entries, fs_mkdir and
// fs_stat.  Every stored name is a full path from the root without a
// leading '/'; names compare without regard to ASCII letter case.
#include "ramdrive/fs_internal.h"
#include "ramdrive/fs_pack.h"

enum { JOIN_DIR_LIMIT = 252 }; // a directory part may not grow beyond this

int32_t fs_has_wildcard(const char *s) {
    if (!s) return 0;
    for (; *s; s++)
        if (*s == '?' || *s == '*') return 1;
    return 0;
}

static bool is_sep(char c) { return c == '/' || c == '\\'; }
static bool ends_component(char c) { return c == 0 || is_sep(c); }

static int32_t join_fail(char *out) {
    out[0] = 0;
    return -1;
}

// The output never runs ahead of the input, so `out` may be `dir`; every
// look-ahead reads input that has not been overwritten yet.
int32_t fs_join_path(char *out, const char *dir, const char *name) {
    if (!dir) dir = "";
    if (name && is_sep(name[0])) {
        dir = name; // an absolute name part replaces the directory part
        name = nullptr;
    }
    while (is_sep(*dir) || *dir == ' ') dir++;
    size_t len = 0;
    char before = 0; // the previous input character
    for (size_t i = 0; dir[i]; i++) {
        char c = dir[i];
        if (c == '?' || c == '*' || len >= JOIN_DIR_LIMIT) return join_fail(out);
        if (c == '\\') c = '/';
        bool dup = c == '/' && is_sep(before);
        before = dir[i];
        if (dup) continue;
        if (len == 0 || out[len - 1] == '/') {
            if (c == '.' && ends_component(dir[i + 1])) {
                if (!dir[i + 1]) break;
                before = dir[++i]; // the separator goes with it
                continue;
            }
            if (c == '.' && dir[i + 1] == '.' && ends_component(dir[i + 2])) {
                if (len > 0) len--; // the trailing '/'
                while (len > 0 && out[len - 1] != '/') len--;
                if (!dir[i + 2]) break;
                i += 2;
                before = dir[i];
                continue;
            }
        }
        if (c == '/' && len == 0) continue;
        out[len++] = c;
    }
    if (len > 0 && out[len - 1] != '/') out[len++] = '/';
    if (!name) {
        if (len > 0) len--;
        out[len] = 0;
        return len > 0 ? (int32_t)len : join_fail(out);
    }
    while (is_sep(*name) || *name == ' ') name++;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return join_fail(out);
    size_t n = strlen(name);
    if (len + n >= FS_PATH_MAX) return join_fail(out);
    memmove(out + len, name, n + 1); // the name may lie later in `out`
    return (int32_t)(len + n);
}

const char *fs_normalize_path(const char *path) {
    if (path == fs_state.path_buffer) return fs_state.path_buffer;
    fs_state.path_buffer[0] = 0;
    if (!path) return fs_state.path_buffer;
    const unsigned char *p = (const unsigned char *)path;
    while ((*p >= 1 && *p <= 32) || *p >= 128 || *p == '/' || *p == '\\') p++;
    size_t n = strlen((const char *)p);
    if (n >= FS_PATH_MAX) return fs_state.path_buffer;
    memcpy(fs_state.path_buffer, p, n + 1);
    char *slash = strrchr(fs_state.path_buffer, '/');
    if (!slash) return fs_state.path_buffer; // a root name, taken as it is
    *slash = 0;
    if (fs_join_path(fs_state.path_buffer, fs_state.path_buffer, slash + 1) <= 0) return fs_state.path_buffer;
    // Only the immediate parent has to exist, as a directory.  A folder of a
    // write-protected drive stays the one its name finds (no other drive
    // can take the name while it exists), so the last one found answers
    // again without a lookup: a request's stat and open ask for the same.
    char *parent = strrchr(fs_state.path_buffer + 1, '/');
    if (parent) {
        *parent = 0;
        if (strcmp(fs_state.known_folder, fs_state.path_buffer) != 0) {
            int d;
            uint32_t e = fs_find_entry(&d, fs_state.path_buffer);
            if (e == 0 || !(ent_flags(fs_entry_at(fs_state.drives[d].image, e)) & ENTRY_DIRECTORY)) {
                fs_state.path_buffer[0] = 0;
            } else if (drive_read_only(d)) {
                memcpy(fs_state.known_folder, fs_state.path_buffer, (size_t)(parent - fs_state.path_buffer) + 1);
            }
        }
        *parent = '/';
    }
    return fs_state.path_buffer;
}

// A character's place in the name order: letters folded, '/' right after
// the terminator, the bytes below '/' one place up to make room.
static inline uint32_t rank(unsigned char c) {
    if (c == '/') return 1;
    uint32_t x = (uint32_t)plat_lower(c);
    return x != 0 && x < '/' ? x + 1 : x;
}

int fs_name_order(const char *a, const char *b) {
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (size_t i = 0;; i++) {
        uint32_t p = rank(x[i]), q = rank(y[i]);
        if (p != q) return p < q ? -1 : 1;
        if (p == 0) return 0;
    }
}

uint32_t fs_sorted_entries(const uint8_t *image) {
    uint8_t *img = const_cast<uint8_t *>(image); // only read
    const char *before = nullptr;
    uint32_t n = 0;
    for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0; e = ent_next(fs_entry_at(img, e))) {
        const uint8_t *p = fs_entry_at(img, e);
        if (e != n + 1) return 0;
        if (ent_flags(p) & ENTRY_HIDDEN) // only the index, last
            return ent_next(p) == 0 && strcmp(ent_name(p), FS_INDEX_NAME) == 0 ? n : 0;
        if (before && fs_name_order(before, ent_name(p)) >= 0) return 0;
        before = ent_name(p);
        n++;
    }
    return n;
}

namespace {

// A search by halving over a sorted image's entries.  Names between two that
// were compared share with `key` at least the fewer of the characters those
// two share with it (`low` below the key, `high` above): each comparison
// starts there.  Equal runs are passed eight bytes at a time while both the
// key and the name field (`field` bytes) hold them; only bytes that differ
// are folded.
struct halving {
    const unsigned char *key;
    size_t words; // bytes of the key that whole words may cover
    size_t low = 0, high = 0;

    // -1, 0 or 1 as the key sorts before, equal to or after `name`.
    int compare(const unsigned char *name) {
        size_t i = low < high ? low : high;
        while (i + 8 <= words) {
            uint64_t a, b;
            memcpy(&a, key + i, 8);
            memcpy(&b, name + i, 8);
            if (a != b) break;
            i += 8;
        }
        for (;; i++) {
            if (key[i] == name[i]) {
                if (key[i] == 0) return 0;
                continue;
            }
            uint32_t p = rank(key[i]), q = rank(name[i]);
            if (p == q) continue;
            if (p < q) {
                high = i;
                return -1;
            }
            low = i;
            return 1;
        }
    }
};

} // namespace

// Entries 1 .. n fill the slots from slot 1 of block 0 on.  The halving
// first finds the block among the first names of the blocks, then the slot
// in it, so that every address is a product, never a quotient.
static uint32_t find_sorted(const uint8_t *img, uint32_t n, const char *name) {
    const uint32_t per = hdr_entries_per_block(img), block = hdr_block_size(img), slot = hdr_entry_size(img);
    const uint32_t blocks = (uint32_t)(((uint64_t)n + per) / per); // blocks that hold entries 0 .. n
    auto name_at = [&](uint32_t b, uint32_t s) { return img + (size_t)b * block + (size_t)s * slot + ENT_NAME; };
    size_t key_len = strlen(name), field = hdr_max_name(img);
    halving h{(const unsigned char *)name, key_len < field ? key_len : field};
    // The first block whose first name sorts after the key.
    uint32_t lo = 0, hi = blocks;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2, first = mid == 0 ? 1 : 0;
        int c = h.compare(name_at(mid, first));
        if (c == 0) return mid * per + first;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo == 0) return 0; // before the first name
    uint32_t b = lo - 1;
    uint32_t s_lo = b == 0 ? 2 : 1, s_hi = per;
    if ((uint64_t)b * per + s_hi > (uint64_t)n + 1) s_hi = (uint32_t)((uint64_t)n + 1 - (uint64_t)b * per);
    while (s_lo < s_hi) {
        uint32_t mid = s_lo + (s_hi - s_lo) / 2;
        int c = h.compare(name_at(b, mid));
        if (c == 0) return b * per + mid;
        if (c < 0)
            s_hi = mid;
        else
            s_lo = mid + 1;
    }
    return 0;
}

uint32_t fs_find_entry(int *drive, const char *name) {
    if (!name || !name[0]) return 0;
    for (int d = 0; d < FS_DRIVES; d++) {
        uint8_t *img = fs_state.drives[d].image;
        if (!img) continue;
        const fs_drive &drv = fs_state.drives[d];
        if (drv.sorted > 0) {
            uint32_t e =
                drv.index.first_block ? fs_index_find(img, drv.index, name) : find_sorted(img, drv.sorted, name);
            if (e != 0) {
                if (drive) *drive = d;
                return e;
            }
            continue;
        }
        for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0;) {
            const uint8_t *p = fs_entry_at(img, e);
            if (!(ent_flags(p) & ENTRY_HIDDEN) && plat_strcasecmp(ent_name(p), name) == 0) {
                if (drive) *drive = d;
                return e;
            }
            e = ent_next(p);
        }
    }
    return 0;
}

void fs_note_name(const char *name) {
    size_t n = strlen(name);
    if (n >= 3 && plat_strcasecmp(name + n - 3, ".gz") == 0) fs_state.gz_names = true;
}

void fs_note_names(const uint8_t *image) {
    uint8_t *img = const_cast<uint8_t *>(image); // only read
    for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0; e = ent_next(fs_entry_at(img, e)))
        fs_note_name(ent_name(fs_entry_at(img, e)));
}

int32_t fs_gz_names(void) { return fs_state.gz_names ? 1 : 0; }

void fs_changed(uint8_t *p, const uint8_t *image) {
    p[ENT_TAG_KIND] = TAG_NONE;
    put32(ent_tag(p, image), ++fs_state.changes);
}

static void stamp(uint8_t *p) {
    plat_time t;
    if (plat_localtime(&t) != 0) return; // without a clock the stamp stays
    put16(p + ENT_DATE, (uint16_t)t.year);
    p[ENT_DATE + 2] = (uint8_t)t.month;
    p[ENT_DATE + 3] = (uint8_t)t.day;
    p[ENT_TIME] = (uint8_t)t.hour;
    p[ENT_TIME + 1] = (uint8_t)t.minute;
    p[ENT_TIME + 2] = (uint8_t)t.second;
}

uint32_t fs_create_entry(int *drive, const char *name, int replace) {
    int d = fs_first_writable_drive();
    if (d < 0 || strlen(name) >= hdr_max_name(fs_state.drives[d].image)) return 0;
    uint8_t *img = fs_state.drives[d].image;
    *drive = d;
    int found_on;
    uint32_t e = fs_find_entry(&found_on, name);
    uint8_t *p;
    if (e != 0) {
        p = fs_entry_at(img, e);
        if (!replace || found_on != d || (ent_flags(p) & ENTRY_DIRECTORY)) return 0;
        fs_free_block_chain(img, ent_first_block(p));
    } else {
        e = fs_alloc_entry(img);
        if (e == 0) return 0;
        uint32_t last = 0;
        for (uint32_t x = get32(img + HDR_FIRST_ENTRY); x != 0; x = ent_next(fs_entry_at(img, x))) last = x;
        p = fs_entry_at(img, e);
        put32(p + ENT_PREV, last);
        if (last != 0)
            put32(fs_entry_at(img, last) + ENT_NEXT, e);
        else
            put32(img + HDR_FIRST_ENTRY, e);
        memcpy(ent_name(p), name, strlen(name) + 1);
        fs_note_name(name);
    }
    put32(p + ENT_FIRST_BLOCK, 0);
    put32(p + ENT_SIZE, 0);
    stamp(p);
    fs_changed(p, img);
    return e;
}

int32_t fs_mkdir(const char *path) {
    if (!fs_state.initialised || !path) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    int32_t n = fs_join_path(fs_state.path_buffer, path, "");
    if (n > 0) {
        fs_state.path_buffer[n - 1] = 0; // the trailing '/'
        int d;
        uint32_t e = fs_create_entry(&d, fs_state.path_buffer, 0);
        if (e != 0) {
            uint8_t *p = fs_entry_at(fs_state.drives[d].image, e);
            put32(p + ENT_FLAGS, ent_flags(p) | ENTRY_DIRECTORY);
            rc = 0;
        }
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

int32_t fs_stat(const char *path, fs_info *info) {
    if (!fs_state.initialised || !info) return -1;
    plat_sem_wait(fs_state.lock);
    int d;
    uint32_t e = fs_find_entry(&d, fs_normalize_path(path));
    if (e != 0) {
        const uint8_t *p = fs_entry_at(fs_state.drives[d].image, e);
        if (ent_flags(p) & ENTRY_DIRECTORY)
            info->attributes = FS_ATTR_DIRECTORY;
        else
            info->attributes = drive_read_only(d) ? FS_ATTR_FILE_READ_ONLY : FS_ATTR_FILE;
        info->size = ent_size(p);
        info->date = get32(p + ENT_DATE);
        info->time = get32(p + ENT_TIME) & 0xffffff; // without the tag kind
    }
    plat_sem_release(fs_state.lock);
    return e != 0 ? 0 : -1;
}
