// Direct reading of a write-protected drive, shared with the HTTP engine,
// which sends such a file's bytes straight from the image's memory instead of
// copying them out with fs_read, and may read them through a cursor that
// holds none of the drive's few handles.
#pragma once

#include <cstdint>

// A run of a file's bytes inside its image.
struct fs_extent {
    const uint8_t *data;
    uint32_t len;
};

// For a handle open for reading on a write-protected drive: describes up to
// `len` bytes from the handle's position in at most `max` extents (one per
// block touched, in order) and moves the position behind them, as fs_read of
// the same length would.  Returns the number of extents (0 at the end of the
// file), or -1 for a bad handle or a file on a writable drive (whose bytes
// may change once the module lock is given back: read it with fs_read).  The
// bytes stay valid while the image stays attached: a write-protected drive
// is never changed by this module, and attached images are never detached
// while the server runs (fs_shutdown comes after its stop).  That is what
// lets the engine lend the extents' pages to the host's sockets by
// reference: the kernel reads them again whenever it sends them.
int32_t fs_map(int32_t handle, fs_extent *ext, int32_t max, uint32_t len);

// A reading position in a file of a write-protected drive that holds no
// handle: such a file and its block chain never change, so its bytes can be
// found again without the module's tables.  Valid while the image stays
// attached, as the extents are.
struct fs_cursor {
    const uint8_t *image;
    const uint8_t *dirent;
    uint32_t block, offset, position; // as a handle keeps them
};

// For a handle open for reading on a write-protected drive: fills `cur` at
// the handle's position and closes the handle.  Returns 0, or -1 (a bad
// handle, a handle open for writing or a file on a writable drive: the handle
// stays open then).
int32_t fs_cursor_take(int32_t handle, fs_cursor *cur);
// fs_map from the cursor's position, which moves behind the extents.  Takes
// no lock.  Returns the number of extents (0 at the end of the file).
int32_t fs_cursor_map(fs_cursor *cur, fs_extent *ext, int32_t max, uint32_t len);
// Moves the cursor `len` bytes on (at most to the end of the file).
void fs_cursor_skip(fs_cursor *cur, uint32_t len);
