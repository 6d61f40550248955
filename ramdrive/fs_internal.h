// Internals shared by the RAM drive's sources: the image field layout and its
// little-endian accessors, the module state (drive, file, reference and search
// tables, the lock) and the operations that assume the caller holds fs_state.lock.
// Tests include this header to look inside images; nothing else should.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/text.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_path.h"

// --------------------------------------------------------------- limits ----
enum {
    FS_DRIVES = 2,   // rows of the drive table; one name space over both
    FS_HANDLES = 10, // file handles, shared by both drives
    FS_SEARCHES = 10 // directory search slots
};

// ------------------------------------------------------------ the image ----
// Byte offsets of the header (bytes 0-31 of block 0).  All numbers are
// little-endian; block 0 and entry 0 double as "none" in every link.
enum {
    HDR_MAGIC = 0,              // 8 bytes "RamDrive", no terminator
    HDR_IMAGE_SIZE = 8,         // u32 bytes
    HDR_FREE_BLOCKS = 12,       // u32 head of the free-block list
    HDR_FREE_ENTRIES = 16,      // u32 head of the free-entry list
    HDR_FIRST_ENTRY = 20,       // u32 head of the entry list
    HDR_BLOCK_SIZE = 24,        // u16 bytes, a multiple of 4
    HDR_ENTRY_SIZE = 26,        // u16 bytes of one entry slot
    HDR_ENTRIES_PER_BLOCK = 28, // u16
    HDR_MAX_NAME = 30,          // u16 a name has fewer characters than this
    HDR_SIZE = 32
};

// Byte offsets within an entry slot.
enum {
    ENT_NEXT = 0,         // u32 entry list / free-entry list
    ENT_PREV = 4,         // u32 entry list only
    ENT_FLAGS = 8,        // u32 ENTRY_* bits
    ENT_FIRST_BLOCK = 12, // u32; in a freed entry: its former successor
    ENT_SIZE = 16,        // u32 file size in bytes
    ENT_DATE = 20,        // u16 year, u8 month, u8 day
    ENT_TIME = 24,        // u8 hour, minute, second
    ENT_TAG_KIND = 27,    // u8 what the slot's last four bytes hold (TAG_*)
    ENT_NAME = 28,        // full path name, zero-terminated
    ENT_FIXED = 32        // entry_size is always max_name + ENT_FIXED
};

enum : uint32_t {
    ENTRY_FREE = 1,            // on the free-entry list
    ENTRY_HIDDEN = 2,          // out of the name space, handles still work
    ENTRY_DELETE_ON_CLOSE = 4, // freed when its last handle closes
    ENTRY_DIRECTORY = 8,
};

enum { BLOCK_LINK = 4 }; // a data block starts with the u32 link to its successor

static constexpr char FS_MAGIC[8] = {'R', 'a', 'm', 'D', 'r', 'i', 'v', 'e'};

inline uint32_t get32(const uint8_t *p) {
    uint8_t b[4];
    memcpy(b, p, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
inline uint16_t get16(const uint8_t *p) {
    uint8_t b[2];
    memcpy(b, p, 2);
    return (uint16_t)(b[0] | b[1] << 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    memcpy(p, b, 4);
}
inline void put16(uint8_t *p, uint16_t v) {
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    memcpy(p, b, 2);
}

inline uint32_t hdr_image_size(const uint8_t *img) { return get32(img + HDR_IMAGE_SIZE); }
inline uint32_t hdr_block_size(const uint8_t *img) { return get16(img + HDR_BLOCK_SIZE); }
inline uint32_t hdr_entry_size(const uint8_t *img) { return get16(img + HDR_ENTRY_SIZE); }
inline uint32_t hdr_entries_per_block(const uint8_t *img) { return get16(img + HDR_ENTRIES_PER_BLOCK); }
inline uint32_t hdr_max_name(const uint8_t *img) { return get16(img + HDR_MAX_NAME); }
inline uint32_t hdr_blocks(const uint8_t *img) { return hdr_image_size(img) / hdr_block_size(img); }
inline uint32_t hdr_payload(const uint8_t *img) { return hdr_block_size(img) - BLOCK_LINK; }

// Field access of an entry slot (pointer from fs_entry_at).
inline uint32_t ent_next(const uint8_t *e) { return get32(e + ENT_NEXT); }
inline uint32_t ent_prev(const uint8_t *e) { return get32(e + ENT_PREV); }
inline uint32_t ent_flags(const uint8_t *e) { return get32(e + ENT_FLAGS); }
inline uint32_t ent_first_block(const uint8_t *e) { return get32(e + ENT_FIRST_BLOCK); }
inline uint32_t ent_size(const uint8_t *e) { return get32(e + ENT_SIZE); }
inline char *ent_name(uint8_t *e) { return (char *)(e + ENT_NAME); }
// The slot's last four bytes, behind the longest name the slot can hold:
// the entry's tag (FORMAT.md), at ENT_NAME + max_name.
inline uint8_t *ent_tag(uint8_t *e, const uint8_t *img) { return e + ENT_NAME + hdr_max_name(img); }
enum : uint8_t {
    TAG_NONE = 0,    // the tag means nothing (older images, writable drives)
    TAG_CONTENT = 1, // the tag is the FNV-1a hash of the file's content
};
inline const char *ent_name(const uint8_t *e) { return (const char *)(e + ENT_NAME); }

// ---------------------------------------------------------- module state ----
enum : uint32_t {
    DRIVE_MOUNTED = 1,   // the caller's image: never freed here
    DRIVE_READ_ONLY = 2, // write-protected
};

// The name index of a sorted image (index.cpp, FORMAT.md): buckets
// mask + 1 in the run of blocks from first_block; 0 there for none.
struct fs_index {
    uint32_t first_block, mask;
};

struct fs_drive {
    uint32_t flags;
    uint8_t *image; // null: the row is empty
    // Of a write-protected image whose entry list is entries 1 .. sorted in
    // the name order (fs_name_order): looked up through its index or by
    // halving; 0 otherwise.
    uint32_t sorted;
    fs_index index; // of a sorted image whose index passed the mount's check
};

struct fs_file {
    uint32_t flags;  // FS_* open flags as given
    uint32_t in_use; // bit 0 while open
    int drive;
    uint32_t entry;
    // With offset > 0, `block` holds the byte at `position`; with offset 0 it
    // is the block before it (0 at the start of the file), so a write that
    // fills a block exactly takes no new block until more data comes.
    uint32_t block;
    uint32_t offset; // position modulo the payload size
    uint32_t position;
    uint8_t *dirent; // the entry slot in the image
};

// One record per entry that has open handles; count 0 = record free.
struct fs_openref {
    int drive;
    uint32_t entry;
    uint32_t count;
};

struct fs_search {
    int drive;      // row being walked; -1: slot free / not started
    uint32_t entry; // next entry to examine; 0: this drive is exhausted
    char search_pattern[FS_PATH_MAX];
};

// The module's whole state: fs_init sets it up, fs_shutdown returns it to
// this empty form.
struct fs_module_state {
    std::atomic<bool> initialised; // read without the lock
    plat_sem *lock;
    fs_drive drives[FS_DRIVES];
    fs_file files[FS_HANDLES];
    fs_openref openrefs[FS_HANDLES]; // a record is free whenever a handle is
    fs_search searches[FS_SEARCHES];
    char path_buffer[FS_PATH_MAX]; // result of fs_normalize_path
    // A folder last found on a write-protected drive ("" for none); a mount
    // forgets it, since a drive in an earlier row may hold the same name.
    char known_folder[FS_PATH_MAX];
    // The latest tag given to a changed file of a writable drive; fs_init
    // starts it at a random value, so that a file's tag is not given again
    // to other content by a later process.
    uint32_t changes;
    // Some name may end in ".gz": set when such a name is made, renamed to
    // or mounted, cleared only by fs_init and fs_shutdown.  Read without the
    // lock (fs_gz_names).
    std::atomic<bool> gz_names;
};
extern fs_module_state fs_state;

static_assert(FS_HANDLES == 10 && FS_SEARCHES == 10 && FS_DRIVES == 2, "fixed tables");

// ---------------------------------------------- operations under fs_state.lock ----
// drive.cpp: geometry, allocators, drive table.
struct fs_geometry {
    uint32_t block_size, entry_size, entries_per_block, max_name;
};
// The layout for blocks of `block_size` bytes and names of at least
// `name_len` characters (FORMAT.md, steps 1 to 3, without the block count);
// -1 when it is refused.  Needs no lock.
int32_t fs_plan_layout(uint32_t block_size, uint32_t name_len, fs_geometry *g);
int32_t fs_format_drive(int drive, uint32_t block_size, uint32_t name_len);
uint8_t *fs_block_at(uint8_t *image, uint32_t block);
uint8_t *fs_entry_at(uint8_t *image, uint32_t entry);
uint32_t fs_alloc_block(uint8_t *image);
void fs_free_block_chain(uint8_t *image, uint32_t first);
uint32_t fs_alloc_entry(uint8_t *image);
void fs_free_entry(uint8_t *image, uint32_t entry);
int fs_first_writable_drive(void); // row index, or -1
inline bool drive_read_only(int drive) { return (fs_state.drives[drive].flags & DRIVE_READ_ONLY) != 0; }

// check.cpp: 0 when `image` is safe to use (see FORMAT.md), -1 otherwise.
// Needs no lock; reads only the image.
int32_t fs_image_check(const uint8_t *image);

// names.cpp
int32_t fs_has_wildcard(const char *s);
// The number of entries of a write-protected `image` (checked already)
// when its entry list is entries 1, 2, ... n in strictly ascending name
// order with none hidden, followed by nothing but perhaps the hidden entry
// of its name index; 0 otherwise.  Needs no lock.
uint32_t fs_sorted_entries(const uint8_t *image);
const char *fs_normalize_path(const char *path);
uint32_t fs_find_entry(int *drive, const char *name);
uint32_t fs_create_entry(int *drive, const char *name, int replace);
// Sets fs_state.gz_names when `name` ends in ".gz" (any case).
void fs_note_name(const char *name);
// Notes every name of a drive image (fs_note_name).
void fs_note_names(const uint8_t *image);
// Gives the entry slot `p` of a writable drive's `image` a new tag: its
// content changed (created, written, grown, emptied or replaced).
void fs_changed(uint8_t *p, const uint8_t *image);

// files.cpp
int32_t fs_open_locked(const char *path, uint32_t flags);
int32_t fs_seek_locked(int32_t handle, int32_t offset, int whence);
uint32_t fs_last_block(uint8_t *image, uint32_t entry, uint32_t *count);
int32_t fs_is_open(const char *name, int writers_only);
uint32_t fs_open_count(int drive, uint32_t entry); // handles open on that entry
// Closes every handle; entries of drives other than `formatted` get the
// delete-on-close processing of fs_close.
void fs_close_all_handles(int formatted);
void fs_reset_handles(void); // forgets every handle and reference (fs_init)

// index.cpp: the name index that the image writer adds to a sorted image
// of FS_INDEX_MIN entries or more, in a hidden last entry named
// FS_INDEX_NAME.  Every entry lies within FS_INDEX_PROBES buckets of the one
// its hash names.  None needs the lock.
enum : uint32_t { FS_INDEX_MIN = 64, FS_INDEX_PROBES = 32, FS_INDEX_MAX_BUCKETS = 1u << 28 };
static constexpr char FS_INDEX_NAME[] = "*";
struct fs_pack_entry;
uint32_t fs_name_hash(const char *name); // of the name with letters folded
// The buckets of the index of `count` entries in this order (a power of two
// of at least twice the count), 0 when they get none (too few, no memory).
uint32_t fs_index_buckets(const fs_pack_entry *entries, uint32_t count);
// Fills `table` (`buckets` numbers); false when an entry lies too far.
bool fs_index_fill(const fs_pack_entry *entries, uint32_t count, uint32_t buckets, uint32_t *table);
// Of a sorted image of `n` entries: true, with `ix` set, when entry n + 1
// is an index that finds every entry and holds nothing else.
bool fs_index_check(const uint8_t *img, uint32_t n, fs_index *ix);
// The entry named `name` (letter case ignored), 0 when none is.
uint32_t fs_index_find(const uint8_t *img, const fs_index &ix, const char *name);

// search.cpp
int32_t fs_search_step(fs_search *slot, fs_find_data *data);
int32_t fs_dir_is_empty(const char *path, const char **joined);
void fs_reset_searches(void);
