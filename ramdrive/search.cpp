// Directory search over both drives (ten slots, one match per call), the
// emptiness test built on the same walk, and the two operations that need it:
// fs_rmdir and fs_rename.  A search survives the removal of the entry it
// stands on through the successor that fs_free_entry leaves in that entry.
#include "ramdrive/fs_internal.h"


// fs_dir_is_empty walks with a slot and record of its own.
static fs_search probe_slot;
static fs_find_data probe_data;

// A negative `drive` marks a slot as free; fs_find_first claims the first slot in that state.
void fs_reset_searches(void) {
    for (fs_search &s : fs_state.searches) {
        s.drive = -1;
        s.entry = 0;
        s.search_pattern[0] = 0;
    }
}

static const char *last_component(const char *name) {
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// Moves the slot to its next match, fills `data` and returns the entry number, or -1 once both
// drives are done. It takes no lock itself, so the caller must hold fs_state.lock.
int32_t fs_search_step(fs_search *slot, fs_find_data *data) {
    if (slot->drive < 0) {
        slot->drive = -1;
        slot->entry = 0;
    }
    const char *pattern = slot->search_pattern;
    const char *star = strchr(pattern, '*');
    size_t level = star ? (size_t)(star - pattern) : strlen(pattern);
    // Every live or freed entry is passed at most once per walk of a drive;
    // the bound only guards against a walk that could not end otherwise.
    uint64_t steps = 0;
    for (;;) {
        // Entry 0 means that no drive has been started or that the current one is used up. An
        // empty drive also yields 0 here and is passed over on the next turn.
        if (slot->entry == 0) {
            int d = slot->drive + 1;
            while (d < FS_DRIVES && !fs_state.drives[d].image) d++;
            if (d >= FS_DRIVES) {
                // The end of the walk frees the slot, so a later fs_find_next on it fails instead
                // of starting over.
                slot->drive = -1;
                return -1;
            }
            uint8_t *img = fs_state.drives[d].image;
            slot->drive = d;
            slot->entry = get32(img + HDR_FIRST_ENTRY);
            steps = 0;
            continue;
        }
        int d = slot->drive;
        uint8_t *img = fs_state.drives[d].image;
        const uint8_t *p = fs_entry_at(img, slot->entry);
        if (++steps > 2 * (uint64_t)hdr_blocks(img) * hdr_entries_per_block(img)) {
            slot->entry = 0;
            continue;
        }
        if (ent_flags(p) & ENTRY_FREE) { // freed while the search stood on it
            // Free slots are chained through their next field, so following ent_next here would
            // leave the list of live names.
            slot->entry = ent_first_block(p);
            continue;
        }
        uint32_t e = slot->entry;
        // The slot moves on before the entry is judged. Between calls it stands on the next
        // candidate, so removing the entry just returned does not disturb the search.
        slot->entry = ent_next(p);
        const char *name = ent_name(p);
        // With level 5, "docs/a.txt" has its one '/' at index 4 and stays; "docs/sub/b" has
        // another at 8 and is skipped.
        const char *deeper = strchr(name, '/');
        while (deeper && (size_t)(deeper - name) < level) deeper = strchr(deeper + 1, '/');
        if (deeper || (ent_flags(p) & ENTRY_HIDDEN)) continue;
        bool match = star ? plat_strncasecmp(name, pattern, level) == 0 : plat_strcasecmp(name, pattern) == 0;
        if (!match) continue;
        uint32_t flags = ent_flags(p);
        data->attributes = drive_read_only(d) ? (uint32_t)FIND_READ_ONLY : 0u;
        if (flags & ENTRY_DIRECTORY) data->attributes |= FIND_DIRECTORY;
        data->size = ent_size(p);
        data->date = get32(p + ENT_DATE);
        data->time = get32(p + ENT_TIME) & 0xffffff; // without the tag kind
        const char *found = last_component(name);
        size_t n = strlen(found);
        memcpy(data->found_name, found, n + 1);
        return (int32_t)e;
    }
}

int32_t fs_find_first(const char *pattern, fs_find_data *data) {
    if (!fs_state.initialised || !pattern || !data) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    int s = 0;
    while (s < FS_SEARCHES && fs_state.searches[s].drive >= 0) s++;
    const char *name = fs_normalize_path(pattern);
    if (s < FS_SEARCHES && name[0]) {
        fs_search &slot = fs_state.searches[s];
        // `name` points into the shared path buffer, which later path calls overwrite, so the slot
        // keeps a copy.
        memcpy(slot.search_pattern, name, strlen(name) + 1);
        slot.drive = -1;
        if (fs_search_step(&slot, data) > 0) rc = s; // otherwise the slot is free again
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

int32_t fs_find_next(int32_t search, fs_find_data *data) {
    // The cast turns a negative handle into a huge number, so one comparison checks both bounds.
    if (!fs_state.initialised || (uint32_t)search >= FS_SEARCHES || !data) return -1;
    plat_sem_wait(fs_state.lock);
    fs_search &slot = fs_state.searches[search];
    int32_t rc = slot.drive >= 0 && fs_search_step(&slot, data) > 0 ? 0 : -1;
    plat_sem_release(fs_state.lock);
    return rc;
}

// Frees the slot in either case; the result tells whether another match was still waiting (0) or
// not (-1).
int32_t fs_find_close(int32_t search) {
    if (!fs_state.initialised || (uint32_t)search >= FS_SEARCHES) return -1;
    plat_sem_wait(fs_state.lock);
    fs_search &slot = fs_state.searches[search];
    fs_find_data scratch;
    int32_t rc = slot.drive >= 0 && fs_search_step(&slot, &scratch) > 0 ? 0 : -1;
    slot.drive = -1;
    slot.entry = 0;
    plat_sem_release(fs_state.lock);
    return rc;
}

// Returns 1 when nothing lies below `path` on either drive, 0 when something does, -1 for the root
// or a refused path. A missing folder or a plain file also gives 1, so callers look up the entry
// themselves. The probe slot is shared: hold the lock, and use `*joined` before the next call.
int32_t fs_dir_is_empty(const char *path, const char **joined) {
    char *pattern = probe_slot.search_pattern;
    if (fs_join_path(pattern, path, "*") <= 0 || pattern[0] == '*') return -1;
    probe_slot.drive = -1;
    int32_t found = fs_search_step(&probe_slot, &probe_data);
    probe_slot.drive = -1;
    if (found > 0) return 0;
    if (joined) {
        pattern[strlen(pattern) - 2] = 0; // the trailing "/*"
        *joined = pattern;
    }
    return 1;
}

int32_t fs_rmdir(const char *path) {
    if (!fs_state.initialised) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    const char *name;
    int d;
    uint32_t e;
    // The order matters: `name` is set only when the test gives 1, and `d` only when the lookup
    // succeeds.
    if (fs_dir_is_empty(path, &name) == 1 && (e = fs_find_entry(&d, name)) != 0 && !drive_read_only(d)) {
        uint8_t *img = fs_state.drives[d].image;
        // A plain file passes the emptiness test too; this check keeps it from being removed.
        if (ent_flags(fs_entry_at(img, e)) & ENTRY_DIRECTORY) {
            fs_free_entry(img, e);
            rc = 0;
        }
    }
    plat_sem_release(fs_state.lock);
    return rc;
}

int32_t fs_rename(const char *old_path, const char *new_path) {
    if (!fs_state.initialised || !old_path || !new_path) return -1;
    if (fs_has_wildcard(old_path) || fs_has_wildcard(new_path)) return -1;
    plat_sem_wait(fs_state.lock);
    int32_t rc = -1;
    int d;
    const char *name = fs_normalize_path(old_path);
    uint32_t e = fs_find_entry(&d, name);
    if (e != 0 && !drive_read_only(d) && !fs_is_open(name, 0) && fs_open_count(d, e) == 0) {
        uint8_t *img = fs_state.drives[d].image;
        uint8_t *p = fs_entry_at(img, e);
        // Entries store full paths, so renaming a folder with contents would leave its children
        // under the old name.
        if (!(ent_flags(p) & ENTRY_DIRECTORY) || fs_dir_is_empty(old_path, nullptr) == 1) {
            // This overwrites the buffer `name` points into, so `name` must not be used as the old
            // path from here on.
            const char *to = fs_normalize_path(new_path);
            size_t n = strlen(to);
            // The lookup covers both drives and ignores letter case, so changing only the case
            // finds the entry itself and is refused.
            if (n > 0 && n < hdr_max_name(img) && fs_find_entry(nullptr, to) == 0) {
                memcpy(ent_name(p), to, n + 1);
                fs_note_name(to);
                rc = 0;
            }
        }
    }
    plat_sem_release(fs_state.lock);
    return rc;
}
