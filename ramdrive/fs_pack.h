// Writing a write-protected image in one pass, for packers on the host: the
// image goes out block by block through a caller's sink and every file's
// bytes come in through a caller's source, so that memory stays one block
// (and the name index, some 8 bytes an entry) whatever the files' sizes.
// Also the name order such images keep, which lets the drive look their
// names up by halving, or through the index in a few probes.  Needs no
// module state and no lock.
#pragma once

#include <cstdint>

// The order of the drive's names: ASCII letters folded to lower case, '/'
// before every other character, so that a folder comes right before what it
// holds and siblings follow each other.  Returns a negative value, 0 or a
// positive value as `a` sorts before, equal to (the same name to the drive)
// or after `b`.
int fs_name_order(const char *a, const char *b);

// One folder or file of an image to write.
struct fs_pack_entry {
    const char *name; // full name from the root, no leading '/'
    uint32_t size;    // a file's bytes; 0 for a folder
    uint32_t folder;  // non-zero for a folder
    uint32_t date;    // stamp words as fs_info gives them
    uint32_t time;
    uint32_t tagged; // non-zero: `hash` is the content's (fs_content_hash)
    uint32_t hash;
};

// The content tag of a file: 32-bit FNV-1a over its bytes, taken in pieces
// (start with FS_HASH_START, feed each piece in order).
enum : uint32_t { FS_HASH_START = 2166136261u };
uint32_t fs_content_hash(uint32_t h, const uint8_t *data, uint32_t n);

struct fs_pack_io {
    void *ctx;
    // Gives the next `n` bytes of entry `entry`'s content into `buf`; each
    // file is asked in order, in pieces of at most a block's payload.
    // Returns 0, or -1 to stop the writing.
    int32_t (*read)(void *ctx, uint32_t entry, uint8_t *buf, uint32_t n);
    // Takes the image's next `n` bytes.  Returns 0, or -1 to stop.
    int32_t (*write)(void *ctx, const uint8_t *data, uint32_t n);
};

// The bytes of the smallest image that holds `entries` with blocks of
// `block_size` bytes and names of at least `name_len` characters (the
// formatter's geometry): block 0 and the entry blocks that follow it, then
// each file's chain and the name index, at least two blocks.  Returns 0 when
// that geometry is refused, a name does not fit it or memory for the index
// runs out; the result may exceed 4 GiB - 1, which no image can hold.
uint64_t fs_pack_size(uint32_t block_size, uint32_t name_len, const fs_pack_entry *entries, uint32_t count);

// Writes an image of `image_size` bytes (at least fs_pack_size; blocks
// beyond go on the free-block list) holding `entries`, which must be in
// strictly ascending fs_name_order, through `io`, using `block` (block_size
// bytes) and the index table (allocated here, 4 bytes a bucket, freed before
// the return) as its only memory.  Entries take the numbers 1 .. count in list
// order, each file's chain is a run of ascending blocks, and from 64 entries
// on a hidden last entry holds a hash index of the names, so that the mount
// finds the image sorted and indexed.  Returns 0, or -1: before the first
// byte when the geometry is refused, the image is too small or too large for
// its 32-bit size, the entries are out of order, a name is empty or too long
// or the index finds no memory; where it stands when the source or the sink
// fails.
int32_t fs_pack_write(uint32_t image_size, uint32_t block_size, uint32_t name_len, const fs_pack_entry *entries,
                      uint32_t count, const fs_pack_io *io, uint8_t *block);
