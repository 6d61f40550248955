// Drives and images: the module state and lock, start-up and shut-down,
// mounting, formatting, the free-space count, image export and trimming, and
// the block and entry allocators on which names, files and searches build.
#include <cstdlib>

#include "ramdrive/fs_internal.h"

fs_module_state fs_state;

// Set while fs_get_image holds the lock for its caller, so that a stray
// fs_release_image cannot release a lock that nobody took.
static bool image_taken = false;

enum : uint32_t {
    DEFAULT_BLOCK_SIZE = 512,
    MAX_BLOCK_SIZE = 65532, // the largest multiple of 4 in the u16 field
    MAX_NAME_LIMIT = 256,
};

// ------------------------------------------------------------- geometry ----

int32_t fs_plan_layout(uint32_t block_size, uint32_t name_len, fs_geometry *g) {
    if (block_size == 0) block_size = DEFAULT_BLOCK_SIZE;
    if (name_len == 0) name_len = block_size / 2 - 31; // wraps, then capped, below 62
    name_len &= ~3u;
    if (name_len > MAX_NAME_LIMIT) name_len = MAX_NAME_LIMIT;
    if (block_size > MAX_BLOCK_SIZE) return -1;
    uint32_t b = (block_size + 3) & ~3u;
    uint32_t e = (name_len + 34) & ~3u;
    if (name_len == 0 || e > b) return -1;
    g->block_size = b;
    g->entries_per_block = b / e;
    uint32_t m = (b / g->entries_per_block - ENT_FIXED) & ~3u;
    g->max_name = m > MAX_NAME_LIMIT ? MAX_NAME_LIMIT : m;
    g->entry_size = g->max_name + ENT_FIXED;
    return 0;
}

// The layout of a drive of `image_size` bytes, which the formatter gives at
// least three blocks; -1 when it is refused.
static int32_t plan_geometry(uint32_t image_size, uint32_t block_size, uint32_t name_len, fs_geometry *g) {
    if (fs_plan_layout(block_size, name_len, g) < 0 || image_size / g->block_size <= 2) return -1;
    return 0;
}

// Writes a fresh, empty layout; earlier contents of blocks and slots stay in
// place but are unreachable.
static void write_format(uint8_t *img, const fs_geometry *g) {
    memcpy(img + HDR_MAGIC, FS_MAGIC, sizeof FS_MAGIC);
    put16(img + HDR_BLOCK_SIZE, (uint16_t)g->block_size);
    put16(img + HDR_ENTRIES_PER_BLOCK, (uint16_t)g->entries_per_block);
    put16(img + HDR_MAX_NAME, (uint16_t)g->max_name);
    put16(img + HDR_ENTRY_SIZE, (uint16_t)g->entry_size);
    put32(img + HDR_FIRST_ENTRY, 0);
    put32(img + HDR_FREE_BLOCKS, 1);
    put32(img + HDR_FREE_ENTRIES, 0);
    uint32_t n = hdr_blocks(img);
    for (uint32_t b = 1; b < n; b++) put32(fs_block_at(img, b), b + 1 < n ? b + 1 : 0);
    // Slots 1 .. epb-1 of block 0, pushed in order: the list starts at epb-1.
    for (uint32_t e = 1; e < g->entries_per_block; e++) {
        put32(fs_entry_at(img, e) + ENT_NEXT, get32(img + HDR_FREE_ENTRIES));
        put32(img + HDR_FREE_ENTRIES, e);
    }
}

int32_t fs_format_drive(int drive, uint32_t block_size, uint32_t name_len) {
    uint8_t *img = fs_state.drives[drive].image;
    fs_geometry g;
    if (!img || drive_read_only(drive)) return -1;
    if (plan_geometry(hdr_image_size(img), block_size, name_len, &g) < 0) return -1;
    write_format(img, &g);
    return 0;
}

// ----------------------------------------------------------- allocators ----

uint8_t *fs_block_at(uint8_t *image, uint32_t block) { return image + (size_t)block * hdr_block_size(image); }

uint8_t *fs_entry_at(uint8_t *image, uint32_t entry) {
    uint32_t per = hdr_entries_per_block(image);
    return image + (size_t)(entry / per) * hdr_block_size(image) + (size_t)(entry % per) * hdr_entry_size(image);
}

uint32_t fs_alloc_block(uint8_t *image) {
    uint32_t b = get32(image + HDR_FREE_BLOCKS);
    if (b == 0) return 0;
    uint8_t *p = fs_block_at(image, b);
    put32(image + HDR_FREE_BLOCKS, get32(p));
    put32(p, 0);
    return b;
}

void fs_free_block_chain(uint8_t *image, uint32_t first) {
    while (first != 0) {
        uint8_t *p = fs_block_at(image, first);
        uint32_t next = get32(p);
        put32(p, get32(image + HDR_FREE_BLOCKS));
        put32(image + HDR_FREE_BLOCKS, first);
        first = next;
    }
}

uint32_t fs_alloc_entry(uint8_t *image) {
    uint32_t e = get32(image + HDR_FREE_ENTRIES);
    if (e != 0) {
        put32(image + HDR_FREE_ENTRIES, ent_next(fs_entry_at(image, e)));
    } else {
        uint32_t b = fs_alloc_block(image);
        if (b == 0) return 0;
        uint32_t per = hdr_entries_per_block(image);
        e = b * per;
        for (uint32_t s = 1; s < per; s++) {
            put32(fs_entry_at(image, e + s) + ENT_NEXT, get32(image + HDR_FREE_ENTRIES));
            put32(image + HDR_FREE_ENTRIES, e + s);
        }
    }
    uint8_t *p = fs_entry_at(image, e);
    put32(p + ENT_NEXT, 0);
    put32(p + ENT_FLAGS, 0);
    return e;
}

void fs_free_entry(uint8_t *image, uint32_t entry) {
    uint8_t *p = fs_entry_at(image, entry);
    fs_free_block_chain(image, ent_first_block(p));
    uint32_t next = ent_next(p), prev = ent_prev(p);
    if (next != 0) put32(fs_entry_at(image, next) + ENT_PREV, prev);
    if (prev != 0)
        put32(fs_entry_at(image, prev) + ENT_NEXT, next);
    else
        put32(image + HDR_FIRST_ENTRY, next);
    // A search standing on this entry continues with its former successor.
    put32(p + ENT_FLAGS, ENTRY_FREE);
    put32(p + ENT_FIRST_BLOCK, next);
    put32(p + ENT_NEXT, get32(image + HDR_FREE_ENTRIES));
    put32(image + HDR_FREE_ENTRIES, entry);
}

int fs_first_writable_drive(void) {
    for (int d = 0; d < FS_DRIVES; d++)
        if (fs_state.drives[d].image && !drive_read_only(d)) return d;
    return -1;
}

// ---------------------------------------------------------- start, stop ----

int32_t fs_init(uint32_t image_size, uint32_t block_size, uint32_t name_len) {
    if (fs_state.initialised) return -1; // the running drive and lock stay
    fs_state.lock = plat_sem_create();
    if (!fs_state.lock) return -1;
    for (fs_drive &d : fs_state.drives) d = fs_drive{0, nullptr, 0, {0, 0}};
    fs_reset_handles();
    fs_reset_searches();
    fs_state.known_folder[0] = 0;
    fs_state.gz_names = false;
    if (plat_random(&fs_state.changes, sizeof fs_state.changes) != 0) fs_state.changes = plat_ticks();
    if (image_size == 0) {
        fs_state.initialised = true;
        return 0;
    }
    uint8_t *img = image_size > HDR_SIZE ? (uint8_t *)calloc(1, image_size) : nullptr;
    if (img) {
        put32(img + HDR_IMAGE_SIZE, image_size);
        fs_state.drives[0] = fs_drive{0, img, 0, {0, 0}};
        if (fs_format_drive(0, block_size, name_len) == 0) {
            fs_state.initialised = true;
            return 0;
        }
        free(img);
        fs_state.drives[0] = fs_drive{0, nullptr, 0, {0, 0}};
    }
    plat_sem_close(fs_state.lock);
    fs_state.lock = nullptr;
    return -1;
}

int32_t fs_shutdown(void) {
    if (!fs_state.initialised) return 0;
    fs_state.initialised = false;
    for (fs_drive &d : fs_state.drives) {
        if (d.image && !(d.flags & DRIVE_MOUNTED)) free(d.image);
        d = fs_drive{0, nullptr, 0, {0, 0}};
    }
    image_taken = false;
    fs_state.gz_names = false;
    plat_sem_close(fs_state.lock);
    fs_state.lock = nullptr;
    return 0;
}

// True when [a, a+na) and [b, b+nb) share a byte.
static bool overlaps(const uint8_t *a, size_t na, const uint8_t *b, size_t nb) {
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y + nb && y < x + na;
}

int32_t fs_mount(const void *image, int read_only) {
    // The drive table holds every image as writable memory; a write-protected
    // drive is never written through it (every change first asks for a
    // writable drive), so constant memory is safe there.
    uint8_t *img = (uint8_t *)const_cast<void *>(image);
    if (!fs_state.initialised || !img || fs_image_check(img) < 0) return -1;
    plat_sem_wait(fs_state.lock);
    int row = -1;
    for (int d = FS_DRIVES - 1; d >= 0; d--) {
        const uint8_t *other = fs_state.drives[d].image;
        if (!other)
            row = d;
        else if (overlaps(img, hdr_image_size(img), other, hdr_image_size(other)))
            row = FS_DRIVES; // already attached, wholly or in part
    }
    int32_t rc = -1;
    if (row >= 0 && row < FS_DRIVES) {
        fs_state.drives[row].image = img;
        fs_state.drives[row].flags = DRIVE_MOUNTED | (read_only ? (uint32_t)DRIVE_READ_ONLY : 0u);
        // A write-protected image never changes: its order holds while it
        // stays attached.
        fs_drive &drv = fs_state.drives[row];
        drv.sorted = read_only ? fs_sorted_entries(img) : 0;
        fs_index_check(img, drv.sorted, &drv.index);
        fs_note_names(img);
        fs_state.known_folder[0] = 0;
        rc = 0;
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

int32_t fs_format(uint32_t block_size, uint32_t name_len) {
    if (!fs_state.initialised) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    int d = fs_first_writable_drive();
    fs_geometry g;
    // The geometry is checked first, so that a refused format closes nothing.
    if (d >= 0 && plan_geometry(hdr_image_size(fs_state.drives[d].image), block_size, name_len, &g) == 0) {
        fs_close_all_handles(d);
        fs_reset_searches();
        rc = fs_format_drive(d, block_size, name_len);
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

// ------------------------------------------------------- space, export ----

int32_t fs_free_space(void) {
    if (!fs_state.initialised) return 0;
    plat_sem_wait(fs_state.lock);
    uint64_t bytes = 0;
    int d = fs_first_writable_drive();
    if (d >= 0) {
        uint8_t *img = fs_state.drives[d].image;
        uint64_t count = 0;
        for (uint32_t b = get32(img + HDR_FREE_BLOCKS); b != 0; b = get32(fs_block_at(img, b))) count++;
        bytes = count * hdr_payload(img);
    }
    plat_sem_release(fs_state.lock);
    return bytes > INT32_MAX ? INT32_MAX : (int32_t)bytes;
}

void *fs_get_image(uint32_t *size) {
    if (!fs_state.initialised) return nullptr;
    plat_sem_wait(fs_state.lock);
    int d = fs_first_writable_drive();
    if (d < 0) {
        plat_sem_release(fs_state.lock);
        return nullptr;
    }
    uint8_t *img = fs_state.drives[d].image;
    for (uint32_t b = get32(img + HDR_FREE_BLOCKS); b != 0; b = get32(fs_block_at(img, b)))
        memset(fs_block_at(img, b) + BLOCK_LINK, 0, hdr_payload(img));
    if (size) *size = hdr_image_size(img);
    // The caller may write names into the image while it holds it.
    fs_state.gz_names = true;
    image_taken = true; // the caller holds fs_state.lock until fs_release_image
    return img;
}

void fs_release_image(void) {
    if (!fs_state.initialised || !image_taken) return;
    image_taken = false;
    plat_sem_release(fs_state.lock);
}

// Unlinks block `b` from the free-block list; false when it is not free.
static bool take_free_block(uint8_t *img, uint32_t b) {
    uint8_t *link = img + HDR_FREE_BLOCKS;
    for (uint32_t cur = get32(link); cur != 0; cur = get32(link)) {
        if (cur == b) {
            put32(link, get32(fs_block_at(img, b)));
            return true;
        }
        link = fs_block_at(img, cur);
    }
    return false;
}

uint32_t fs_trim_image(void *image) {
    uint8_t *img = (uint8_t *)image;
    if (!img || fs_image_check(img) < 0) return 0;
    uint32_t n = hdr_blocks(img), removed = 0;
    // Blocks 0 and 1 always stay.
    for (uint32_t i = n - 1; i >= 2 && take_free_block(img, i); i--) removed++;
    uint32_t size = (n - removed) * hdr_block_size(img);
    put32(img + HDR_IMAGE_SIZE, size);
    return size;
}
