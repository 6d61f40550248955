// A user's site for the demo: an image file read from the host or a
// directory packed at start with the site packer, mounted write-protected as
// drive 1 and served from its root directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/mkimage/mkimage.h"

// Memory that starts at a page boundary (plat_alloc_image).  An image of
// 4096-byte blocks there has each block's payload inside one page, so the
// server sends its large files by reference a page per piece.
template <class T> struct page_aligned {
    using value_type = T;
    page_aligned() = default;
    template <class U> page_aligned(const page_aligned<U> &) {}
    T *allocate(size_t n) {
        void *p = n <= SIZE_MAX / sizeof(T) ? plat_alloc_image(n * sizeof(T)) : nullptr;
        if (!p) throw std::bad_alloc(); // as every allocator of a std::vector must
        return (T *)p;
    }
    void deallocate(T *p, size_t n) { plat_free_image(p, n * sizeof(T)); }
    template <class U> bool operator==(const page_aligned<U> &) const { return true; }
};

struct demo_site {
    std::string source;                                // the file or directory as given
    bool packed = false;                               // packed from a directory
    std::vector<uint8_t, page_aligned<uint8_t>> image; // stays mounted until the program ends
    std::string root = "/";                            // the server's root directory
    mkimage_stats stats;                               // what the mounted drive holds below root
};

// Reads an image file whole.  Only a regular file is read, never waiting for
// a writer or a device, and only after its size and its header are checked.
// Returns 0, or -1 with a message (missing or unreadable file; a folder, a
// FIFO, a device or another special file; a file larger than an image can
// be, one that is no image or too short for the size its header gives; one
// that does not fit in memory).  The RAM drive's own check follows at the
// mount.
int site_read_image(const char *file, demo_site *site, std::string *error);

// Packs `dir` under "www" into the site's image, symbolic links followed.
// Returns 0, or -1 with the packer's message.
int site_pack_dir(const char *dir, demo_site *site, std::string *error);

// Mounts the image write-protected (the RAM drive initialised), picks the
// root (a packed site's "www"; for an image file its one top-level folder,
// else the top level itself) and counts what lies below it.  Returns 0, or
// -1 with a message when the image fails the mount check.
int site_mount(demo_site *site, std::string *error);

// "9 files and 3 folders (3145728 bytes) under www/" for the start line.
std::string site_summary(const demo_site &site);
