// Path cleaning of the RAM drive, shared with the HTTP engine, which turns a
// request path into a drive name with it.  fs_join_path works on its buffers
// alone and needs no lock.
#pragma once

#include <cstdint>

enum { FS_PATH_MAX = 256 }; // bytes of a joined name, terminator included

// Joins directory part `dir` and name part `name` (may be null) into `out`
// (FS_PATH_MAX bytes; may be the same buffer as `dir`), cleaning repeated
// slashes, backslashes, "." and ".." components.  Returns the length of the
// result, or -1 with `out` empty (wildcard or overlong directory part, a name
// part of "." or "..", an empty result without a name part).
int32_t fs_join_path(char *out, const char *dir, const char *name);
