// The site packer shared by the command-line tool ombrix-mkimage and the
// demo's --www: a directory tree read from the host, checked against what the
// RAM drive can hold and serve, and written into a RAM drive image through the
// drive's own calls, so that the image format lives in ramdrive/ alone.
// Host code: it allocates freely and is never part of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One folder or file of a site, its path relative to the site's directory
// with '/' between components (no leading '/').
struct mkimage_node {
    std::string path;
    bool folder = false;
    std::vector<uint8_t> data; // a file's content
};

struct mkimage_tree {
    std::vector<mkimage_node> nodes;
};

struct mkimage_options {
    std::string root = "www"; // served root directory the site goes under
    uint32_t size = 0;        // image bytes; 0: the smallest that holds the site
                              // (or with 4096-byte blocks, at most 1/16 larger)
};

struct mkimage_stats {
    uint32_t files = 0, folders = 0; // below the root, the root not counted
    uint64_t bytes = 0;              // file content
    uint32_t image_size = 0;
    uint32_t block_size = 0, blocks = 0, needed = 0; // needed: smallest image
};

// Reads every folder and file under `dir` into `tree`, each folder's names
// in byte order.  Symbolic links are refused, not followed, and so is
// everything that is neither a folder nor a regular file.  Returns 0, or -1
// with a message that names the path in `error` (missing or unreadable
// directory, a link, a special file, an unreadable file, a file that
// vanished while packing).
int mkimage_read_dir(const std::string &dir, mkimage_tree *tree, std::string *error);

// Called with each file's host path just before it is read (tests remove
// or change files here); null by default.
extern void (*mkimage_before_read)(const std::string &host_path);

// Packs `tree` under `opt.root` into `image`.  Needs the RAM drive module
// uninitialised, and no other thread using it, for the whole call; leaves
// it uninitialised.  The same tree gives the same bytes: entries go in in
// path order and every time stamp is 1980-01-01 00:00:00.  Returns 0, or -1
// with a message in `error` (a name the drive cannot hold or serve, two
// names that differ only in letter case, a site too large for an image, a
// `size` too small, the drive refusing a write).
int mkimage_pack(const mkimage_tree &tree, const mkimage_options &opt, std::vector<uint8_t> *image,
                 mkimage_stats *stats, std::string *error);

// The names `mkimage_pack` would write, in the order it writes them:
// folders as "root/path/", files as "root/path" (for --list).
std::vector<std::string> mkimage_listing(const mkimage_tree &tree, const mkimage_options &opt);

// The image as a C source file that defines `const unsigned char name[]`
// and `const unsigned long name_size` with C linkage (valid C and C++).
// Returns the text, empty when `name` is not a C identifier.
std::string mkimage_c_source(const std::vector<uint8_t> &image, const std::string &name,
                             const mkimage_stats &stats);
bool mkimage_c_identifier(const std::string &name);

// Counts the folders, files and bytes below directory `root` of the
// mounted drives ("" for the top level).  Returns 0, or -1 when `root` is
// not a directory or the drive's searches run out.
int mkimage_count(const std::string &root, mkimage_stats *stats);
