// File handles: the file table and the open-file references, opening and
// closing, reading, writing and seeking over a file's block chain, and the
// two operations whose rules depend on open handles, fs_remove and fs_replace.
// A file has any number of readers and at most one writer at a time.
#include <cstdio>

#include "ramdrive/fs_internal.h"
#include "ramdrive/fs_map.h"


// Turns handle numbers into places in a file's block chain. The public handle calls check the
// module state and the handle's range, take fs_state.lock, then test the slot's in_use bit under
// it; the helpers expect the lock to be held already. A slot in fs_state.files carries the place
// as block, offset and position, while fs_state.openrefs counts the handles on each entry, so that
// a file marked for deletion lives until its last close. Reads, maps and cursors all advance
// through take_piece, and fs_write and fs_seek_locked keep to the same meaning of block and
// offset.
enum { TEMP_NAMES = 0x10000 }; // "TEMP%04x" stays within four digits

// ------------------------------------------------------------ open test ----

int32_t fs_is_open(const char *name, int writers_only) {
    for (const fs_file &f : fs_state.files) {
        // A file that fs_replace has hidden still carries its old name while handles keep it
        // alive. Skipping it here lets the new file of that name be opened or removed meanwhile.
        if (!(f.in_use & 1) || (ent_flags(f.dirent) & ENTRY_HIDDEN)) continue;
        if (plat_strcasecmp(ent_name(f.dirent), name) != 0) continue;
        // Every handle opened without FS_READ_ONLY counts as a writer, whether or not it has
        // written anything.
        if (writers_only && (f.flags & FS_READ_ONLY)) continue;
        return 1;
    }
    return 0;
}

// Counts by entry number and not by name, so hidden files are counted too. fs_open_locked keeps
// one row per open entry, so the first match holds the whole count.
uint32_t fs_open_count(int drive, uint32_t entry) {
    for (const fs_openref &r : fs_state.openrefs)
        if (r.count > 0 && r.drive == drive && r.entry == entry) return r.count;
    return 0;
}

// The cast turns a negative handle into a huge number, so -1 fails the same range test as one that
// is too large. The caller holds the lock, since in_use may change without it.
static bool handle_ok(int32_t h) { return (uint32_t)h < FS_HANDLES && (fs_state.files[h].in_use & 1); }

// ------------------------------------------------------- open and close ----

// Resolves the entry an open with FS_CREATE or FS_TRUNCATE acts on, creating
// or emptying it as the flags ask; 0 when the open is refused.
static uint32_t create_or_truncate(const char *name, uint32_t flags, int *drive) {
    bool truncate = flags & FS_TRUNCATE;
    // A read-only open never empties a file, with or without FS_CREATE.
    if (truncate && (flags & FS_READ_ONLY)) return 0;
    // Emptying a file needs its name free of all handles, readers included; otherwise only a
    // writer stands in the way.
    if (truncate && fs_is_open(name, 0)) return 0;
    if (fs_is_open(name, 1)) return 0;
    uint32_t e = 0;
    // With FS_TRUNCATE `e` stays 0 on purpose, so that fs_create_entry below is called even for a
    // file that exists.
    if (!truncate) {
        e = fs_find_entry(drive, name);
        if (e != 0 && (flags & FS_EXCLUSIVE)) return 0;
    }
    // Matters for FS_TRUNCATE without FS_CREATE, which may empty an existing file but not make a
    // new one.
    if (!(flags & FS_CREATE) && fs_find_entry(nullptr, name) == 0) return 0;
    if (e == 0) e = fs_create_entry(drive, name, truncate ? 1 : 0);
    // An existing file found on a write-protected drive is refused here, even when FS_READ_ONLY
    // accompanies FS_CREATE.
    if (e == 0 || drive_read_only(*drive)) return 0;
    return e;
}

// The caller holds the lock. The handle returned is the index of the slot in fs_state.files.
int32_t fs_open_locked(const char *path, uint32_t flags) {
    const char *name = fs_normalize_path(path);
    if (!name[0]) return -1;
    int h = 0;
    while (h < FS_HANDLES && (fs_state.files[h].in_use & 1)) h++;
    // The free slot is looked for before the entry is touched, so that a full table cannot leave a
    // new or emptied file behind a failed open.
    if (h == FS_HANDLES) return -1;
    int d = -1;
    uint32_t e;
    if (flags & (FS_CREATE | FS_TRUNCATE)) {
        e = create_or_truncate(name, flags, &d);
    } else {
        // Only a would-be writer is turned away by another writer; a reader may open a file that
        // is being written.
        bool writer = !(flags & FS_READ_ONLY);
        if (writer && fs_is_open(name, 1)) return -1;
        e = fs_find_entry(&d, name);
        if (e != 0 && writer && drive_read_only(d)) return -1;
    }
    if (e == 0) return -1;
    uint8_t *p = fs_entry_at(fs_state.drives[d].image, e);
    if (ent_flags(p) & ENTRY_DIRECTORY) return -1;
    // Block, offset and position start at 0, which means that no block has been entered yet. The
    // entry's address is kept in the slot, so later calls need no lookup by name.
    fs_state.files[h] = fs_file{flags, 1, d, e, 0, 0, 0, p};
    // One pass finds either the entry's own row or the first unused one. Rows in use never
    // outnumber open handles, and a handle slot was free above, so a table of at least FS_HANDLES
    // rows still has a spare.
    fs_openref *spare = nullptr;
    for (fs_openref &r : fs_state.openrefs) {
        if (r.count > 0 && r.drive == d && r.entry == e) {
            r.count++;
            return h;
        }
        if (r.count == 0 && !spare) spare = &r;
    }
    *spare = fs_openref{d, e, 1};
    return h;
}

int32_t fs_open(const char *path, uint32_t flags) {
    if (!fs_state.initialised || fs_has_wildcard(path)) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t h = fs_open_locked(path, flags);
    plat_sem_release(fs_state.lock);
    return h;
}

// `name` must have room for 9 bytes: "TEMP", four hex digits and the terminator. The lock is held
// from the search to the open, so no other thread can take the name in between.
int32_t fs_open_temp(char *name, uint32_t flags) {
    if (!fs_state.initialised || !name) return -1;
    plat_sem_wait(fs_state.lock);
    plat_time t;
    // The first number differs for each second of an hour, since seconds stay below 64: minute 10,
    // second 5 gives 645, hence "TEMP0285". If the clock fails, the search starts at 0.
    uint32_t n = plat_localtime(&t) == 0 ? (uint32_t)(t.minute * 64 + t.second) : 0;
    int32_t h = -1;
    for (uint32_t tries = 0; tries < TEMP_NAMES; tries++, n++) {
        snprintf(name, 9, "TEMP%04x", (unsigned)(n % TEMP_NAMES));
        if (fs_find_entry(nullptr, name) == 0) {
            // The first unused name gets the only attempt; if this open fails, the loop ends and
            // -1 is returned.
            h = fs_open_locked(name, flags | FS_CREATE | FS_EXCLUSIVE);
            break;
        }
    }
    plat_sem_release(fs_state.lock);
    return h;
}

// Drops handle `h`; the last handle of an entry marked delete-on-close frees
// it unless `process` is false.
static void release_handle(int h, bool process) {
    fs_file &f = fs_state.files[h];
    // Only in_use is cleared; the slot's drive, entry and dirent are still needed below.
    f.in_use = 0;
    for (fs_openref &r : fs_state.openrefs) {
        // A row whose count fell to 0 keeps its old drive and entry numbers, so the count has to
        // be tested before they mean anything.
        if (r.count == 0 || r.drive != f.drive || r.entry != f.entry) continue;
        // A write-protected image that came with the flag set stays as it is.
        if (--r.count == 0 && process && !drive_read_only(f.drive) && (ent_flags(f.dirent) & ENTRY_DELETE_ON_CLOSE))
            fs_free_entry(fs_state.drives[f.drive].image, f.entry);
        break;
    }
}

void fs_close(int32_t handle) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES) return;
    plat_sem_wait(fs_state.lock);
    // Closing a handle that is already closed does nothing, but fs_open_locked hands out the
    // lowest free slot again, so a stale number may by then belong to another file.
    if (handle_ok(handle)) release_handle(handle, true);
    plat_sem_release(fs_state.lock);
}

// Closes the handles of every drive, not just of `formatted`. On that drive no delete-on-close
// entry is freed, because fs_format rewrites its lists right afterwards. The caller holds the
// lock.
void fs_close_all_handles(int formatted) {
    for (int h = 0; h < FS_HANDLES; h++)
        if (fs_state.files[h].in_use & 1) release_handle(h, fs_state.files[h].drive != formatted);
    fs_reset_handles();
}

// Wipes both tables without counting down or freeing entries. Where handles may be open,
// release_handle has to run for them first, as in fs_close_all_handles.
void fs_reset_handles(void) {
    for (fs_file &f : fs_state.files) f = fs_file{};
    for (fs_openref &r : fs_state.openrefs) r = fs_openref{};
}

// --------------------------------------------------------- reading, writing --

// The block after the handle's `block`, i.e. the one holding `position` when
// offset is 0; 0 when the chain ends there.
static uint32_t next_block(const fs_file &f, uint8_t *img) {
    // Block 0 holds the image header and is never file data, so 0 can stand for "before the first
    // block".
    return f.block == 0 ? ent_first_block(f.dirent) : get32(fs_block_at(img, f.block));
}

// The next piece of the handle's file from its position, at most `left`
// bytes of one block (`left` above 0): where it lies in the image, in `at`,
// and its length, with the handle moved past it; 0 at the end of the file
// (`size` bytes) or where the chain ends early.  Caller holds the lock.
static uint32_t take_piece(fs_file &f, uint8_t *img, uint32_t payload, uint32_t size, uint32_t left,
                           const uint8_t **at) {
    if (f.position >= size) return 0;
    // Offset 0 means that the next block has not been entered yet. After a full block the handle
    // stays on that block until more is wanted, so it can go on from there if the file has grown
    // meanwhile.
    if (f.offset == 0) {
        uint32_t b = next_block(f, img);
        if (b == 0) return 0;
        f.block = b;
    }
    // The piece ends at the end of the block, the request or the file, whichever comes first. With
    // a payload of 508, a size of 1000 and a large request, the pieces are 508, then 492, then 0.
    uint32_t n = payload - f.offset;
    if (n > left) n = left;
    if (n > size - f.position) n = size - f.position;
    *at = fs_block_at(img, f.block) + BLOCK_LINK + f.offset;
    f.offset = (f.offset + n) % payload;
    f.position += n;
    return n;
}

int32_t fs_read(int32_t handle, void *buf, uint32_t len) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t done = -1;
    if (handle_ok(handle) && !(fs_state.files[handle].flags & FS_WRITE_ONLY) && (buf || len == 0)) {
        fs_file &f = fs_state.files[handle];
        uint8_t *img = fs_state.drives[f.drive].image, *out = (uint8_t *)buf;
        uint32_t payload = hdr_payload(img), size = ent_size(f.dirent);
        // The cap keeps the byte count within the signed result.
        uint32_t want = len > INT32_MAX ? INT32_MAX : len;
        // From here on a result of 0 means the end of the file or an empty request; -1 is left for
        // a refused call.
        done = 0;
        while ((uint32_t)done < want) {
            const uint8_t *at;
            uint32_t n = take_piece(f, img, payload, size, want - (uint32_t)done, &at);
            if (n == 0) break;
            memcpy(out + done, at, n);
            done += (int32_t)n;
        }
    }
    plat_sem_release(fs_state.lock);
    return done;
}

int32_t fs_version_of(int32_t handle, fs_version *v) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES || !v) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    if (handle_ok(handle)) {
        const fs_file &f = fs_state.files[handle];
        const uint8_t *img = fs_state.drives[f.drive].image;
        const uint8_t *p = f.dirent;
        *v = fs_version{FS_VERSION_STAMP, 0, ent_size(p), get32(p + ENT_DATE), get32(p + ENT_TIME) & 0xffffff};
        // On a writable drive the entry's tag is always reported. On a write-protected one it is
        // reported only if marked as a content tag; otherwise the stamp of size, date and time set
        // above stands, with a tag of 0.
        if (!drive_read_only(f.drive)) {
            v->kind = FS_VERSION_CHANGES;
            v->tag = get32(ent_tag(f.dirent, img));
        } else if (p[ENT_TAG_KIND] == TAG_CONTENT) {
            v->kind = FS_VERSION_CONTENT;
            v->tag = get32(ent_tag(f.dirent, img));
        }
        rc = 0;
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

// Hands out addresses inside the image instead of copying, and moves the handle on as fs_read
// does. The addresses are used after the lock is dropped, which is why only write-protected drives
// qualify: their blocks are not rewritten or freed. The result counts extents, not bytes.
int32_t fs_map(int32_t handle, fs_extent *ext, int32_t max, uint32_t len) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES || max < 0 || (!ext && max > 0)) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t count = -1;
    if (handle_ok(handle) && !(fs_state.files[handle].flags & FS_WRITE_ONLY) &&
        drive_read_only(fs_state.files[handle].drive)) {
        fs_file &f = fs_state.files[handle];
        uint8_t *img = fs_state.drives[f.drive].image;
        uint32_t payload = hdr_payload(img), size = ent_size(f.dirent);
        uint32_t want = len > INT32_MAX ? INT32_MAX : len, done = 0;
        count = 0;
        while (count < max && done < want) {
            const uint8_t *at;
            uint32_t n = take_piece(f, img, payload, size, want - done, &at);
            if (n == 0) break;
            ext[count].data = at;
            ext[count].len = n;
            count++;
            done += n;
        }
    }
    plat_sem_release(fs_state.lock);
    return count;
}

// Moves the handle's place into a cursor and closes the handle, so the slot is free while the
// caller reads on. A refused call leaves the handle open.
int32_t fs_cursor_take(int32_t handle, fs_cursor *cur) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES || !cur) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    if (handle_ok(handle) && !(fs_state.files[handle].flags & FS_WRITE_ONLY) &&
        drive_read_only(fs_state.files[handle].drive)) {
        const fs_file &f = fs_state.files[handle];
        *cur = {fs_state.drives[f.drive].image, f.dirent, f.block, f.offset, f.position};
        release_handle(handle, true);
        rc = 0;
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

// The cursor's pieces, as take_piece finds a handle's: `max` extents, or
// only moved over when `ext` is null.
static int32_t cursor_walk(fs_cursor *cur, fs_extent *ext, int32_t max, uint32_t len) {
    // A temporary fs_file with just the fields take_piece uses stands in for a table slot. The
    // walk touches no shared state and needs no lock, and the casts only satisfy the types, since
    // nothing is written to the image.
    fs_file f{};
    f.dirent = (uint8_t *)cur->dirent;
    f.block = cur->block;
    f.offset = cur->offset;
    f.position = cur->position;
    uint8_t *img = (uint8_t *)cur->image;
    uint32_t payload = hdr_payload(img), size = ent_size(f.dirent);
    uint32_t want = len > INT32_MAX ? INT32_MAX : len, done = 0;
    int32_t count = 0;
    while ((!ext || count < max) && done < want) {
        const uint8_t *at;
        uint32_t n = take_piece(f, img, payload, size, want - done, &at);
        if (n == 0) break;
        if (ext) ext[count] = {at, n};
        count++;
        done += n;
    }
    // Storing the place back lets the next call continue where this one stopped.
    cur->block = f.block;
    cur->offset = f.offset;
    cur->position = f.position;
    return count;
}

int32_t fs_cursor_map(fs_cursor *cur, fs_extent *ext, int32_t max, uint32_t len) {
    if (!cur || !cur->image || max < 0 || (!ext && max > 0)) return -1;
    // Has to return before cursor_walk, which would take a null `ext` as a request to skip and
    // move the cursor.
    if (max == 0) return 0;
    return cursor_walk(cur, ext, max, len);
}

// Stops at the end of the file, and moves at most INT32_MAX bytes in one call.
void fs_cursor_skip(fs_cursor *cur, uint32_t len) {
    if (cur && cur->image) cursor_walk(cur, nullptr, 0, len);
}

int32_t fs_write(int32_t handle, const void *buf, int32_t len) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t done = -1;
    fs_file &f = fs_state.files[handle];
    // An appending handle is moved to the end before each write, as another handle may have moved
    // the end. The seek is left out when the handle is already there, which saves walking the
    // chain.
    if (handle_ok(handle) && len >= 0 && !(f.flags & FS_READ_ONLY) && (buf || len == 0) &&
        (!(f.flags & FS_APPEND) || f.position >= ent_size(f.dirent) || fs_seek_locked(handle, 0, 2) >= 0)) {
        uint8_t *img = fs_state.drives[f.drive].image;
        const uint8_t *in = (const uint8_t *)buf;
        uint32_t payload = hdr_payload(img);
        done = 0;
        while (done < len) {
            if (f.offset == 0) {
                uint32_t b = next_block(f, img);
                if (b == 0) {
                    // The chain grows only when there are bytes to put in the new block.
                    // fs_alloc_block clears the block's link, so it ends the chain as soon as it
                    // is attached.
                    b = fs_alloc_block(img);
                    if (b == 0) break; // the drive is full: keep what fitted
                    if (f.block == 0)
                        put32(f.dirent + ENT_FIRST_BLOCK, b);
                    else
                        put32(fs_block_at(img, f.block), b);
                }
                f.block = b;
            }
            uint32_t n = payload - f.offset;
            if (n > (uint32_t)(len - done)) n = (uint32_t)(len - done);
            memcpy(fs_block_at(img, f.block) + BLOCK_LINK + f.offset, in + done, n);
            f.offset = (f.offset + n) % payload;
            f.position += n;
            // Overwriting inside the file leaves its size alone. The size is raised piece by
            // piece, so it matches the chain even if the drive fills up midway.
            if (f.position > ent_size(f.dirent)) put32(f.dirent + ENT_SIZE, f.position);
            done += (int32_t)n;
        }
        if (done > 0) fs_changed(f.dirent, img);
    }
    plat_sem_release(fs_state.lock);
    return done;
}

// ---------------------------------------------------------------- seeking --

uint32_t fs_last_block(uint8_t *image, uint32_t entry, uint32_t *count) {
    // Walks the whole chain; an empty file gives block 0 and a count of 0.
    uint32_t last = 0, n = 0;
    for (uint32_t b = ent_first_block(fs_entry_at(image, entry)); b != 0; b = get32(fs_block_at(image, b))) {
        last = b;
        n++;
    }
    if (count) *count = n;
    return last;
}

int32_t fs_seek_locked(int32_t handle, int32_t offset, int whence) {
    if (!handle_ok(handle)) return -1;
    fs_file &f = fs_state.files[handle];
    uint8_t *img = fs_state.drives[f.drive].image;
    uint32_t size = ent_size(f.dirent), payload = hdr_payload(img);
    int64_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = f.position; break;
    case 2: base = size; break;
    default: return -1;
    }
    // The sum is made in 64 bits, so no offset can overflow it before the range test.
    int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return -1;
    uint32_t t = (uint32_t)target;
    // Rounds up: with a payload of 508, t = 0 needs no block, 508 needs one and 509 needs two.
    uint32_t need = (uint32_t)((target + payload - 1) / payload); // blocks holding t bytes
    // Seeking past the end makes the file longer, which a read-only handle may not do.
    if (t > size) {
        if (f.flags & FS_READ_ONLY) return -1;
        uint32_t have;
        uint32_t last = fs_last_block(img, f.entry, &have);
        uint32_t first_new = 0, tail = 0;
        // The new blocks form a chain of their own, joined to the file only once all of them have
        // been obtained.
        for (uint32_t i = have; i < need; i++) {
            uint32_t b = fs_alloc_block(img);
            if (b == 0) {
                fs_free_block_chain(img, first_new); // the file stays as it was
                return -1;
            }
            if (tail == 0)
                first_new = b;
            else
                put32(fs_block_at(img, tail), b);
            tail = b;
        }
        if (first_new != 0) {
            if (last == 0)
                put32(f.dirent + ENT_FIRST_BLOCK, first_new);
            else
                put32(fs_block_at(img, last), first_new);
            last = tail;
        }
        put32(f.dirent + ENT_SIZE, t);
        fs_changed(f.dirent, img);
        // `last` is the file's final block, whether it was just added or already had room for the
        // new size.
        f.block = last;
    } else {
        uint32_t b = 0;
        if (t > 0) {
            b = ent_first_block(f.dirent);
            // Goes to the block holding the byte before t, not the one at t. With a payload of
            // 508, t = 1016 stops on the second block with offset 0, and the next read or write
            // enters the third, as next_block expects.
            for (uint32_t i = 1; i < need && b != 0; i++) b = get32(fs_block_at(img, b));
        }
        f.block = b;
    }
    f.position = t;
    f.offset = t % payload;
    return (int32_t)t;
}

int32_t fs_seek(int32_t handle, int32_t offset, int whence) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = fs_seek_locked(handle, offset, whence);
    plat_sem_release(fs_state.lock);
    return rc;
}

int32_t fs_tell(int32_t handle) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = handle_ok(handle) ? (int32_t)fs_state.files[handle].position : -1;
    plat_sem_release(fs_state.lock);
    return rc;
}

int32_t fs_eof(int32_t handle) {
    if (!fs_state.initialised || (uint32_t)handle >= FS_HANDLES) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    // The size is read from the entry each time, so the answer can go back to 0 after another
    // handle extends the file.
    if (handle_ok(handle)) rc = fs_state.files[handle].position >= ent_size(fs_state.files[handle].dirent) ? 1 : 0;
    plat_sem_release(fs_state.lock);
    return rc;
}

// ------------------------------------------------------ remove, replace ----

int32_t fs_remove(const char *path) {
    if (!fs_state.initialised || !path || fs_has_wildcard(path)) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    int d;
    const char *name = fs_normalize_path(path);
    uint32_t e = fs_find_entry(&d, name);
    // The name test also refuses when a file of that name is open on another drive; the count
    // covers handles on this very entry, whatever its name or flags.
    if (e != 0 && !drive_read_only(d) && !fs_is_open(name, 0) && fs_open_count(d, e) == 0) {
        uint8_t *img = fs_state.drives[d].image;
        if (!(ent_flags(fs_entry_at(img, e)) & ENTRY_DIRECTORY)) {
            fs_free_entry(img, e);
            rc = 0;
        }
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

// The visible file at `path` on a writable drive; 0 when there is none.
static uint32_t writable_file(const char *path, int *drive) {
    uint32_t e = fs_find_entry(drive, fs_normalize_path(path));
    if (e == 0 || drive_read_only(*drive)) return 0;
    if (ent_flags(fs_entry_at(fs_state.drives[*drive].image, e)) & ENTRY_DIRECTORY) return 0;
    return e;
}

// Gives the replacement's entry the name of the replaced file; no content is copied, so the two
// may lie on different drives and handles on the replacement stay valid. A replaced file that is
// still open is hidden, and release_handle frees it with its last handle.
int32_t fs_replace(const char *replaced, const char *replacement) {
    if (!fs_state.initialised || !replaced || !replacement) return -1;
    if (fs_has_wildcard(replaced) || fs_has_wildcard(replacement)) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    int dr, dt;
    uint32_t r = writable_file(replacement, &dr);
    uint32_t t = r != 0 ? writable_file(replaced, &dt) : 0;
    // Replacing a file by itself is refused, as the entry just renamed would then be freed or
    // hidden.
    if (t != 0 && !(dr == dt && r == t)) {
        uint8_t *tp = fs_entry_at(fs_state.drives[dt].image, t);
        uint8_t *rp = fs_entry_at(fs_state.drives[dr].image, r);
        size_t n = strlen(ent_name(tp));
        // Drives may differ in their longest name, and the terminator must fit as well: a limit of
        // 28 takes 27 characters. The test comes before any change, so a refusal leaves both files
        // as they were.
        if (n < hdr_max_name(fs_state.drives[dr].image)) {
            memcpy(ent_name(rp), ent_name(tp), n + 1);
            fs_note_name(ent_name(rp));
            fs_changed(rp, fs_state.drives[dr].image);
            // Only handles on T itself keep its old content alive.
            if (fs_open_count(dt, t) > 0)
                put32(tp + ENT_FLAGS, ent_flags(tp) | ENTRY_HIDDEN | ENTRY_DELETE_ON_CLOSE);
            else
                fs_free_entry(fs_state.drives[dt].image, t);
            rc = 0;
        }
    }
    plat_sem_release(fs_state.lock);
    return rc;
}
