// SPDX-License-Identifier: MIT
// The RAM drive: an in-memory file system held in self-describing images
// (magic "RamDrive", format in ramdrive/FORMAT.md).  At most two drives form
// one case-insensitive name space; ten file handles and ten directory
// searches are shared by both.  Every call is atomic under one module lock.
// The header is plain C11 as well as C++.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ------------------------------------------------------------ open flags --
enum {
    FS_READ_ONLY = 0x01,  // read, never write or grow; not a writer
    FS_WRITE_ONLY = 0x02, // write, never read
    FS_CREATE = 0x04,     // create the file when it does not exist
    FS_TRUNCATE = 0x08,   // empty the file; refused while it is open
    FS_EXCLUSIVE = 0x40,  // with FS_CREATE: fail when the file exists
    FS_APPEND = 0x80,     // every write goes to the end of the file
};

// ------------------------------------------------------ fs_info record ----
// `attributes` of fs_info take exactly one of these values.
enum {
    FS_ATTR_DIRECTORY = 0x40000,
    FS_ATTR_FILE = 0x100600,
    FS_ATTR_FILE_READ_ONLY = 0x100400,
};

typedef struct fs_info {
    uint32_t attributes;
    uint32_t size; // bytes; 0 for a directory
    uint32_t date; // year in bits 0-15, month 16-23, day 24-31
    uint32_t time; // hour in bits 0-7, minute 8-15, second 16-23
} fs_info;

// -------------------------------------------------- fs_find_data record ----
enum {
    FIND_READ_ONLY = 1, // the entry lies on a write-protected drive
    FIND_DIRECTORY = 8,
};

typedef struct fs_find_data {
    uint32_t attributes;       // FIND_* bits
    uint32_t size, date, time; // as in fs_info
    char found_name[256];      // the name after its last '/'
} fs_find_data;

// ---------------------------------------------------- fs_version record ----
// What tells one version of a file's content from another (fs_version).
enum {
    // Only the stamp and the size: a write-protected image written without
    // content tags (by an older packer, or exported from a writable drive).
    FS_VERSION_STAMP = 0,
    // `tag` is the 32-bit FNV-1a hash of the content, which the packer
    // stored; the stamp is the file's modification time in UTC.
    FS_VERSION_CONTENT = 1,
    // A file of a writable drive: `tag` changes whenever the content does
    // (every write, growth, emptying or replacement), also across a new
    // start of the module; the stamp is the local time of its creation.
    FS_VERSION_CHANGES = 2,
};

typedef struct fs_version {
    uint32_t kind;             // FS_VERSION_*
    uint32_t tag;              // 0 for FS_VERSION_STAMP
    uint32_t size, date, time; // as in fs_info
} fs_version;

// ----------------------------------------------------- drives and images --

// Creates the module lock and, for a non-zero `image_size`, drive 0 of that
// many bytes, formatted with `block_size` (0: 512) and names of at least
// `name_len` characters (0: derived from the block size).
// Returns 0, or -1 (size 1 to 32, no memory, format refused, already
// initialised).
int32_t fs_init(uint32_t image_size, uint32_t block_size, uint32_t name_len);

// Frees every drive this module allocated and the lock.  Mounted images stay
// the caller's.  Returns 0.
int32_t fs_shutdown(void);

// Attaches the caller's image in place as the lowest free drive, write-
// protected when `read_only` is non-zero.  A write-protected image is never
// written, so it may lie in constant memory (a const array linked into the
// program, flash); a writable one must be writable memory.  The image is
// checked first and never trusted: a corrupt header, geometry or list is
// refused.  The HTTP server may lend a write-protected image's pages to the
// host's sockets, which read them until the bytes have left, also after a
// connection was closed: keep such an image unchanged in place until the
// process ends, or at least until its clients are gone.  Placed at a page
// boundary with blocks of 4096 bytes, its large files go out without a copy.
// Returns 0, or -1 (null, refused image, already attached, both drives used).
int32_t fs_mount(const void *image, int read_only);

// Formats the first writable drive anew, closing every handle and search.
// Returns 0, or -1 (no writable drive, geometry refused).
int32_t fs_format(uint32_t block_size, uint32_t name_len);

// Free payload bytes of the first writable drive; 0 when there is none.
int32_t fs_free_space(void);

// Zeroes the free blocks of the first writable drive and returns its image,
// storing its size through `size` when given; null when no writable drive
// exists.  The module lock stays taken until fs_release_image: make no other
// RAM drive call in between.
void *fs_get_image(uint32_t *size);
void fs_release_image(void);

// Cuts trailing free blocks off `image` and returns its new size in bytes.
// An image that fails the checks of fs_mount is left alone and gives 0.
// Takes no lock: for an attached image call it between fs_get_image and
// fs_release_image.
uint32_t fs_trim_image(void *image);

// ------------------------------------------------------ names and entries --

// Makes a directory (its parent need not exist).  Returns 0, or -1.
int32_t fs_mkdir(const char *path);
// Fills `info` for the entry at `path`.  Returns 0, or -1 when none exists.
int32_t fs_stat(const char *path, fs_info *info);
// 0 when no name on any drive ends in ".gz" (any case): none has been made,
// renamed to, mounted or handed out with fs_get_image since fs_init; else 1
// (such a name may exist).  Takes no lock: a cheap test before looking up a
// NAME.gz sibling.
int32_t fs_gz_names(void);

// ----------------------------------------------------------- file handles --

// Opens a file; returns a handle 0 to 9, or -1.  Any number of readers
// (FS_READ_ONLY) and at most one writer may have a file open; FS_TRUNCATE
// needs the file closed by everybody and is refused with FS_READ_ONLY.
int32_t fs_open(const char *path, uint32_t flags);
// Creates and opens a new file "TEMPxxxx" in the root; `name` (at least 9
// bytes) receives its name.  Returns a handle, or -1.
int32_t fs_open_temp(char *name, uint32_t flags);
// Fills `v` for the file that `handle` has open (not for its name, which
// may have been given to another file since).  Returns 0, or -1 for a bad
// handle.
int32_t fs_version_of(int32_t handle, fs_version *v);
// Closes a handle; a handle that is not open is ignored.
void fs_close(int32_t handle);
// Bytes read (0 at the end of the file), or -1.
int32_t fs_read(int32_t handle, void *buf, uint32_t len);
// Bytes written (fewer when the drive is full), or -1.
int32_t fs_write(int32_t handle, const void *buf, int32_t len);
// whence 0: from the start, 1: from the position, 2: from the end.  Seeking
// past the end grows the file.  Returns the new position, or -1.
int32_t fs_seek(int32_t handle, int32_t offset, int whence);
// The position, or -1.
int32_t fs_tell(int32_t handle);
// 1 at or past the end, 0 before it, -1.
int32_t fs_eof(int32_t handle);
// Removes a closed file.  Returns 0, or -1.
int32_t fs_remove(const char *path);
// Gives the file at `replaced` the content of the file at `replacement`,
// whose name disappears.  Handles on the old file read on to its end, and
// its blocks are freed when the last of them closes (at once when none is
// open).  Returns 0, or -1 (a missing, write-protected or directory entry,
// both paths naming the same file, a name too long for the other drive).
int32_t fs_replace(const char *replaced, const char *replacement);

// ------------------------------------------------------ directory search --

// Starts a search for `pattern` (a path whose last component may hold '*').
// Returns a search handle 0 to 9 with the first match in `data`, or -1.
int32_t fs_find_first(const char *pattern, fs_find_data *data);
// 0 with the next match in `data`, or -1 when there is none (the search then
// ends).
int32_t fs_find_next(int32_t search, fs_find_data *data);
// Ends a search: 0 when it still had a match, -1 otherwise.
int32_t fs_find_close(int32_t search);
// Removes an empty directory.  Returns 0, or -1.
int32_t fs_rmdir(const char *path);
// Renames a closed entry (a directory only when empty).  Returns 0, or -1.
int32_t fs_rename(const char *old_path, const char *new_path);

#ifdef __cplusplus
}
#endif
