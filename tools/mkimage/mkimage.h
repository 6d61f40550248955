// The site packer shared by the command-line tool ombrix-mkimage and the
// demo's --www: a directory tree read from the host, checked against what the
// RAM drive can hold and serve, and written as a RAM drive image in one pass
// by the drive's own image writer (ramdrive/fs_pack.h), so that the image
// format lives in ramdrive/ alone.  File contents are never held whole:
// they go from the host file into the image a block at a time.
// Host code: it allocates freely and is never part of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ramdrive/fs_pack.h"

// One folder or file of a site, its path relative to the site's directory
// with '/' between components (no leading '/').
struct mkimage_node {
    std::string path;
    bool folder = false;
    uint64_t size = 0;         // a file's bytes, as the walk found them
    int64_t mtime = 0;         // modification time, seconds since 1970 (UTC)
    std::string host;          // the host file read while packing; when
    std::vector<uint8_t> data; // empty, the content is `data` instead
};

struct mkimage_tree {
    std::vector<mkimage_node> nodes;
    int64_t mtime = 0; // of the directory itself, for the root's folders
};

struct mkimage_options {
    std::string root = "www"; // served root directory the site goes under
    uint32_t size = 0;        // image bytes; 0: the smallest that holds the site
                              // (or with 4096-byte blocks, at most 1/16 larger)
    int64_t mtime = -1;       // the one time stamp of every entry, seconds since
                              // 1970 (UTC); -1: each entry's own modification time
};

// The latest time a stamp holds: 9999-12-31 23:59:59 UTC.
enum : int64_t { MKIMAGE_MTIME_MAX = 253402300799 };

struct mkimage_stats {
    uint32_t files = 0, folders = 0; // below the root, the root not counted
    uint64_t bytes = 0;              // file content
    uint32_t image_size = 0;
    uint32_t block_size = 0, blocks = 0, needed = 0; // needed: smallest image
};

// Reads every folder and file under `dir` into `tree`: names, kinds and
// sizes, no content.  Symbolic links are followed (the target's content or
// folder under the link's name, wherever the target lies) unless
// `follow_links` is false, which refuses them.  Returns 0, or -1 with one
// line per refused path in `error` (each naming the path), having walked
// the whole tree: a missing or unreadable directory, a link (with
// `follow_links` false), a link to nothing, a link to a folder that holds
// it (a loop), a special file, a file that cannot be opened or vanished,
// a file of 2 GiB or more (known from its size, never read).  Every path
// that is not refused is in `tree` either way.
int mkimage_read_dir(const std::string &dir, mkimage_tree *tree, std::string *error, bool follow_links = true);

// The packer's test seam: the one place where a test changes how the walk
// behaves; production code never writes it.
struct mkimage_test_seam {
    // Called with each file's host path just before the walk opens it (tests
    // remove or change files here); null by default.
    void (*before_read)(const std::string &host_path) = nullptr;
};
extern mkimage_test_seam mkimage_test;

// What mkimage_write needs, worked out by mkimage_plan_image; it points into
// the tree, which must outlive it.
struct mkimage_plan {
    mkimage_stats stats;
    uint32_t name_len = 0;
    std::vector<std::string> names;          // full drive names, in image order
    std::vector<const mkimage_node *> nodes; // the node of each name; null for the root's folders
    std::vector<fs_pack_entry> entries;
};

// Checks every name and size of `tree` and chooses the geometry: the
// smallest image that holds the site (or `opt.size`).  Entries go in in the
// drive's name order (fs_name_order), each stamped with its modification
// time in UTC (the root's folders with the directory's), or all with
// `opt.mtime`: then the same tree gives the same bytes wherever and whenever
// it is packed.  Reads no file.
// Returns 0, or -1 with one line per problem in `error` (a name the drive
// cannot hold or serve, two names that differ only in letter case, a file
// too large, a site too large for an image, a `size` too small).
int mkimage_plan_image(const mkimage_tree &tree, const mkimage_options &opt, mkimage_plan *plan, std::string *error);

// Writes the planned image, plan.stats.image_size bytes, to `sink` in
// order, reading each host file a block at a time.  Returns 0, or -1 with a
// message in `error` (a file that vanished, shrank, grew or failed while
// packing, or `sink` returning -1).
typedef int (*mkimage_sink)(void *ctx, const uint8_t *data, size_t n);
int mkimage_write(const mkimage_plan &plan, mkimage_sink sink, void *ctx, std::string *error);

// Plans and writes `tree` into `image` in memory (for tests and small
// sites).  Returns 0, or -1 with the message of either step.
int mkimage_pack(const mkimage_tree &tree, const mkimage_options &opt, std::vector<uint8_t> *image,
                 mkimage_stats *stats, std::string *error);

// The names a plan writes, in the order it writes them: folders as
// "root/path/", files as "root/path" (for --list).
std::vector<std::string> mkimage_listing(const mkimage_plan &plan);

// The image as C source that defines `const unsigned char name[]` and
// `const unsigned long name_size` with C linkage (valid C and C++), written
// in pieces: the head (given the image's size), the bytes as they come,
// then the tail.  The head is empty when `name` is not a C identifier.
struct mkimage_c_writer {
    std::string name;
    uint64_t size = 0, written = 0;
};
std::string mkimage_c_head(mkimage_c_writer *w, const std::string &name, const mkimage_stats &stats);
std::string mkimage_c_bytes(mkimage_c_writer *w, const uint8_t *data, size_t n);
std::string mkimage_c_tail(const mkimage_c_writer &w);
bool mkimage_c_identifier(const std::string &name);

// The stamp words of fs_info (date: year | month << 16 | day << 24; time:
// hour | minute << 8 | second << 16) for `seconds` since 1970 in UTC, taken
// into 1970 .. 9999.
void mkimage_stamp(int64_t seconds, uint32_t *date, uint32_t *time);

// Counts the folders, files and bytes below directory `root` of the
// mounted drives ("" for the top level).  Returns 0, or -1 when `root` is
// not a directory or the drive's searches run out.
int mkimage_count(const std::string &root, mkimage_stats *stats);
