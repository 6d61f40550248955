// ombrix-mkimage --gzip: NAME.gz beside every file that gzip makes at least
// 10 % smaller, for servers that send it to clients that accept gzip.  Part
// of the tool alone (it needs zlib); the shared packer never compresses.
#pragma once

#include <cstdint>
#include <string>

#include "tools/mkimage/mkimage.h"

struct mkimage_gzip_stats {
    uint32_t candidates = 0, stored = 0;   // files of a compressible type; .gz added
    uint64_t original = 0, compressed = 0; // bytes of the files that got one, and of theirs
};

// Compresses every host file of `tree` whose type compresses (pages,
// scripts, style sheets, text, SVG, uncompressed fonts) into the folder
// `scratch`, and adds NAME.gz to the tree for each that came out at least
// 10 % smaller, with the file's modification time; a NAME.gz the site holds
// already is kept and NAME is not compressed.  The same content always gives
// the same bytes.  Returns 0, or -1 with a message (a file unreadable, the
// scratch folder unwritable).
int mkimage_add_gzip(mkimage_tree *tree, const std::string &scratch, mkimage_gzip_stats *stats, std::string *error);
