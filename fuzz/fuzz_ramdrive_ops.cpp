// Fuzz target fuzz_ramdrive_ops: a sequence of RAM drive calls decoded from
// the input, on a small drive (beside a mounted second drive in some modes),
// with the images' lists, the handle tables and every file's content checked
// against a model after each step.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "ramdrive/fs_internal.h"

using fz::fault;
using fz::reader;

namespace {

// ------------------------------------------------------------ templates ----
// Two images made by the module itself, mounted in some modes: one kept
// write-protected (it must never change), one writable.

std::vector<uint8_t> template_ro, template_rw;

// Any refusal ends in fault, so a template is either complete or not made at all. A length of 0
// skips the write and leaves an empty file.
void put_file(const char *name, size_t len, uint8_t seed) {
    int32_t h = fs_open(name, FS_CREATE | FS_TRUNCATE);
    if (h < 0) fault("template: cannot create %s", name);
    std::string data(len, 0);
    // The narrowing to char keeps the low eight bits, so the pattern depends on seed and index
    // alone: seed 1 gives 1, 14, 27 and so on.
    for (size_t i = 0; i < len; i++) data[i] = (char)(seed + i * 13);
    if (len && fs_write(h, data.data(), (int32_t)len) != (int32_t)len) fault("template: short write %s", name);
    fs_close(h);
}

// The bytes are copied between fs_get_image and fs_release_image. Trimming then works on the copy,
// with fs_trim_image's return value as the new length, so the drive's own image isn't cut.
std::vector<uint8_t> export_image(bool trim) {
    uint32_t size = 0;
    uint8_t *img = (uint8_t *)fs_get_image(&size);
    if (!img) fault("template: no image");
    std::vector<uint8_t> copy(img, img + size);
    fs_release_image();
    if (trim) copy.resize(fs_trim_image(copy.data()));
    return copy;
}

// Both templates can be mounted side by side, so their file and directory names must not overlap:
// check_names faults on a visible name that exists twice, even on different drives. The names are
// repeated in the names table so that decoded calls can hit them.
void make_templates() {
    if (fs_init(3072, 128, 24) != 0) fault("template: fs_init ro");
    put_file("ro.txt", 300, 1);
    fs_mkdir("rodir");
    put_file("rodir/f", 5, 2);
    put_file("roempty", 0, 0);
    template_ro = export_image(true);
    fs_shutdown();
    if (fs_init(4096, 256, 40) != 0) fault("template: fs_init rw");
    put_file("rw.txt", 600, 3);
    fs_mkdir("rwdir");
    put_file("rwdir/g", 0, 0);
    put_file("big", 1000, 4);
    // Exported at full size, unlike the write-protected one, so the free blocks stay in the image
    // for later writes.
    template_rw = export_image(false);
    fs_shutdown();
}

// Images handed to fs_mount by the current input; freed before the next.
uint8_t *mounted[2];
size_t mounted_size[2];
std::vector<uint8_t> ro_snapshot; // the write-protected image as mounted
// Drive number of the write-protected image, or -1 when the current mode mounts none; check_all
// compares against ro_snapshot only when it is 0 or more.
int ro_drive = -1;

// The slot is the place in mounted[], not the drive number: mode 1 uses slot 0 for what becomes
// drive 1. The buffer stays owned by mounted[] and is freed by release_mounts, not by the caller.
uint8_t *mount_copy(const std::vector<uint8_t> &t, int read_only, int slot) {
    // Exactly the image's size, so that ASan sees every access beyond it.
    uint8_t *p = new uint8_t[t.size()];
    memcpy(p, t.data(), t.size());
    mounted[slot] = p;
    mounted_size[slot] = t.size();
    if (fs_mount(p, read_only) != 0) fault("fs_mount of a module-made image refused");
    return p;
}

// Call it only after fs_shutdown, as set_up does, because the drives may still point into these
// buffers. Setting the pointers to null lets the next input mount fewer images without a second
// delete of an old one.
void release_mounts() {
    for (int i = 0; i < 2; i++) {
        delete[] mounted[i];
        mounted[i] = nullptr;
    }
}

// ---------------------------------------------------------------- model ----
// Expected content of every live entry, keyed by drive and entry number;
// -1 marks a byte whose value is undefined (grown by a seek).

typedef std::pair<int, uint32_t> key;
// The values are 16 bits wide so that -1 stays distinct from the byte values 0 to 255.
std::map<key, std::vector<int16_t>> model;

uint32_t blocks_of(const uint8_t *img) { return hdr_blocks(img); }

// Content of an entry read straight from its chain (the structure check has
// made sure the chain is sound and long enough).
std::vector<uint8_t> chain_content(uint8_t *img, const uint8_t *ent) {
    std::vector<uint8_t> out;
    uint32_t size = ent_size(ent), payload = hdr_payload(img);
    // The loop ends at the entry's size or at the end of the chain, whichever comes first. A chain
    // that is too short gives a shorter result, which check_model then sees as a size mismatch.
    for (uint32_t b = ent_first_block(ent); b != 0 && out.size() < size; b = get32(fs_block_at(img, b))) {
        uint32_t n = size - (uint32_t)out.size();
        // The last block is usually only partly used. With a payload of 124 and a size of 300, the
        // pieces are 124, 124 and 52 bytes.
        if (n > payload) n = payload;
        const uint8_t *d = fs_block_at(img, b) + BLOCK_LINK;
        out.insert(out.end(), d, d + n);
    }
    return out;
}

// Entry number 0 ends the list, so it can't name a live entry. The lists are followed without
// range checks; check_all therefore runs check_drive first.
std::set<key> live_entries() {
    std::set<key> s;
    for (int d = 0; d < FS_DRIVES; d++) {
        uint8_t *img = fs_state.drives[d].image;
        if (!img) continue;
        for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0; e = ent_next(fs_entry_at(img, e))) s.insert({d, e});
    }
    return s;
}

// ------------------------------------------------------ structure check ----

enum : uint8_t { OWN_NONE, OWN_ENTRY_BLOCK, OWN_FREE, OWN_CHAIN };
// Tracks which list an entry slot was found in, so that a slot in both lists, or twice in one, is
// caught on the second visit.
enum : uint8_t { SLOT_UNSEEN, SLOT_LIVE, SLOT_FREE };

// Gives each block exactly one owner. The order matters: free blocks are marked first, then the
// two entry lists mark slots, then the blocks holding those slots are claimed, and only then are
// data chains walked. By that point a chain that runs into a free block, an entry block or another
// chain meets an owner already set.
void check_drive(int d) {
    uint8_t *img = fs_state.drives[d].image;
    if (fs_image_check(img) != 0) fault("drive %d: fs_image_check refuses the drive's own image", d);
    uint32_t n = blocks_of(img), per = hdr_entries_per_block(img), payload = hdr_payload(img);
    uint32_t max_name = hdr_max_name(img);
    std::vector<uint8_t> own(n, OWN_NONE);
    std::vector<uint8_t> slot((size_t)n * per, SLOT_UNSEEN);
    // Block 0 counts as an entry block even if no slot in it was listed, so the slot loop further
    // down examines it in any case.
    own[0] = OWN_ENTRY_BLOCK;
    uint32_t count = 0;
    for (uint32_t b = get32(img + HDR_FREE_BLOCKS); b != 0; b = get32(fs_block_at(img, b))) {
        // The range test comes before own[b] is read and before the loop step follows the link
        // stored in block b. A list that loops is caught here too, since the second visit finds
        // the block marked.
        if (b >= n || own[b] != OWN_NONE) fault("drive %d: free-block list holds block %u twice or out of range", d, b);
        own[b] = OWN_FREE;
        if (++count > n) fault("drive %d: free-block list loops", d);
    }
    uint32_t prev = 0;
    count = 0;
    for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0; e = ent_next(fs_entry_at(img, e))) {
        if (e == 0 || e >= (uint64_t)n * per) fault("drive %d: entry %u out of range", d, e);
        if (slot[e] != SLOT_UNSEEN) fault("drive %d: entry %u twice in the entry list", d, e);
        slot[e] = SLOT_LIVE;
        const uint8_t *p = fs_entry_at(img, e);
        // The list is linked both ways, and the first entry must have prev 0. Comparing with the
        // entry just visited shows an insert or unlink that updated only one direction.
        if (ent_prev(p) != prev) fault("drive %d: entry %u has prev %u, expected %u", d, e, ent_prev(p), prev);
        if (ent_flags(p) & ENTRY_FREE) fault("drive %d: live entry %u flagged free", d, e);
        // Must come before the strlen and %s uses of the name below, which rely on a terminator
        // within max_name bytes.
        if (!memchr(ent_name(p), 0, max_name)) fault("drive %d: entry %u name unterminated", d, e);
        if (!ent_name(p)[0]) fault("drive %d: entry %u has an empty name", d, e);
        prev = e;
        if (++count > n * per) fault("drive %d: entry list loops", d);
    }
    count = 0;
    for (uint32_t e = get32(img + HDR_FREE_ENTRIES); e != 0; e = ent_next(fs_entry_at(img, e))) {
        if (e == 0 || e >= (uint64_t)n * per) fault("drive %d: free entry %u out of range", d, e);
        // Catches a slot that was released without being unlinked from the entry list, as well as
        // one released twice.
        if (slot[e] != SLOT_UNSEEN)
            fault("drive %d: entry %u on the free list and %s", d, e,
                  slot[e] == SLOT_LIVE ? "in the entry list" : "twice on the free list");
        slot[e] = SLOT_FREE;
        if (++count > n * per) fault("drive %d: free-entry list loops", d);
    }
    // Entry blocks: block 0 and every block that holds a live or free slot.
    for (uint32_t e = 1; e < (uint64_t)n * per; e++) {
        if (slot[e] == SLOT_UNSEEN) continue;
        // Entry numbers run on from block to block. With 4 entries per block, entry 9 is slot 1 of
        // block 2.
        uint32_t b = e / per;
        if (own[b] == OWN_FREE) fault("drive %d: block %u holds entry %u and is on the free list", d, b, e);
        own[b] = OWN_ENTRY_BLOCK;
    }
    for (uint32_t b = 0; b < n; b++) {
        if (own[b] != OWN_ENTRY_BLOCK) continue;
        // Slot 0 of block 0 is left out because entry number 0 means the end of a list. All other
        // slots of an entry block must be live or free, otherwise the slot could not be used
        // again.
        for (uint32_t s = b == 0 ? 1 : 0; s < per; s++)
            if (slot[b * per + s] == SLOT_UNSEEN)
                fault("drive %d: slot %u of entry block %u is in neither list", d, s, b);
    }
    // The entry list can be walked again without a loop guard, since the first walk found no
    // repeated entry and no number out of range.
    for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0; e = ent_next(fs_entry_at(img, e))) {
        const uint8_t *p = fs_entry_at(img, e);
        uint32_t len = 0;
        for (uint32_t b = ent_first_block(p); b != 0; b = get32(fs_block_at(img, b))) {
            if (b >= n || own[b] != OWN_NONE)
                fault("drive %d: entry %u '%s' chain block %u already owned (%u)", d, e, ent_name(p), b,
                      b < n ? own[b] : 99);
            // Marking blocks while walking also ends a chain that loops back on itself, because
            // the second visit finds the block owned.
            own[b] = OWN_CHAIN;
            len++;
        }
        // Rounds up to whole blocks: size 300 with payload 124 gives 423 / 124 = 3, and size 0
        // gives 123 / 124 = 0, so an empty file must have no chain. The sum is 64-bit so that a
        // size near the 32-bit limit can't wrap.
        uint32_t want = (uint32_t)(((uint64_t)ent_size(p) + payload - 1) / payload);
        if (len != want)
            fault("drive %d: entry %u '%s' size %u needs %u blocks, chain has %u", d, e, ent_name(p), ent_size(p), want,
                  len);
        if ((ent_flags(p) & ENTRY_DIRECTORY) && (ent_size(p) != 0 || ent_first_block(p) != 0))
            fault("drive %d: directory %u '%s' has data", d, e, ent_name(p));
        if (strlen(ent_name(p)) >= max_name) fault("drive %d: entry %u name too long", d, e);
    }
    // With all lists and chains walked, a block still without an owner has leaked: it can't be
    // allocated again and belongs to no file.
    for (uint32_t b = 1; b < n; b++)
        if (own[b] == OWN_NONE) fault("drive %d: block %u is lost (in no list, no chain, no entry block)", d, b);
}

// The chain position a handle must stand on: with offset > 0 the block that
// holds `position`, with offset 0 the one before it (0 at the start).
uint32_t nth_block(uint8_t *img, const uint8_t *ent, uint32_t k) {
    uint32_t b = 0;
    // k counts blocks from 1, and 0 stands for a handle that has not entered the chain. A chain
    // shorter than k gives 0 as well, which the caller reports as a mismatch.
    if (k == 0) return 0;
    b = ent_first_block(ent);
    for (uint32_t i = 1; i < k && b != 0; i++) b = get32(fs_block_at(img, b));
    return b;
}

// Expects the live set of the same moment and drives that check_drive has passed, since it follows
// chains without range checks. It tests both directions: handles against the images and reference
// records, then records against handles.
void check_handles(const std::set<key> &live) {
    for (int h = 0; h < FS_HANDLES; h++) {
        const fs_file &f = fs_state.files[h];
        if (!(f.in_use & 1)) continue;
        if (f.drive < 0 || f.drive >= FS_DRIVES || !fs_state.drives[f.drive].image)
            fault("handle %d: bad drive %d", h, f.drive);
        uint8_t *img = fs_state.drives[f.drive].image;
        // An entry must stay live while a handle is open on it, so a remove or format that ignored
        // open handles shows up here.
        if (!live.count({f.drive, f.entry})) fault("handle %d: entry %u of drive %d is not live", h, f.entry, f.drive);
        if (f.dirent != fs_entry_at(img, f.entry)) fault("handle %d: dirent does not match entry %u", h, f.entry);
        uint32_t payload = hdr_payload(img), size = ent_size(f.dirent);
        // Equality is allowed: a handle at the end of the file stands at position == size.
        if (f.position > size) fault("handle %d: position %u beyond size %u", h, f.position, size);
        if (f.offset != f.position % payload) fault("handle %d: offset %u, position %u", h, f.offset, f.position);
        // With a payload of 124, position 130 has offset 6 and needs the 2nd block. Position 124
        // has offset 0 and stays on the 1st, now full, block. Position 0 gives k = 0, meaning no
        // block yet.
        uint32_t k = f.offset > 0 ? f.position / payload + 1 : f.position / payload;
        uint32_t want = nth_block(img, f.dirent, k);
        if (f.block != want)
            fault("handle %d: stands on block %u, position %u needs block %u", h, f.block, f.position, want);
        // All handles on one entry share a single reference record, whose count must equal the
        // number of those handles. Two records for the same entry are a fault even if their counts
        // add up.
        uint32_t refs = 0, records = 0;
        for (int g = 0; g < FS_HANDLES; g++)
            if ((fs_state.files[g].in_use & 1) && fs_state.files[g].drive == f.drive &&
                fs_state.files[g].entry == f.entry)
                refs++;
        for (const fs_openref &r : fs_state.openrefs)
            if (r.count > 0 && r.drive == f.drive && r.entry == f.entry) {
                records++;
                if (r.count != refs) fault("handle %d: reference count %u, %u handles open", h, r.count, refs);
            }
        if (records != 1) fault("handle %d: %u reference records", h, records);
    }
    // The other direction: a count left behind after the last handle closed would go unnoticed
    // above, where only records of open entries are looked up.
    for (const fs_openref &r : fs_state.openrefs) {
        if (r.count == 0) continue;
        bool any = false;
        for (const fs_file &f : fs_state.files) any |= (f.in_use & 1) && f.drive == r.drive && f.entry == r.entry;
        if (!any) fault("reference record (drive %d entry %u, count %u) without a handle", r.drive, r.entry, r.count);
    }
}

// One set serves all drives, so a visible name may not appear on two drives at once. Hidden
// entries are exempt. Only the letters A to Z are folded, so RW.TXT clashes with rw.txt while
// bytes above 127 are compared as they are.
void check_names() {
    std::set<std::string> seen;
    for (int d = 0; d < FS_DRIVES; d++) {
        uint8_t *img = fs_state.drives[d].image;
        if (!img) continue;
        for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0; e = ent_next(fs_entry_at(img, e))) {
            const uint8_t *p = fs_entry_at(img, e);
            if (ent_flags(p) & ENTRY_HIDDEN) continue;
            std::string s = ent_name(p);
            for (char &c : s)
                if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
            if (!seen.insert(s).second) fault("visible name '%s' exists twice (drive %d entry %u)", ent_name(p), d, e);
        }
    }
}

// Ties the model to the live entries: entries gone lose their model, new
// ones (allowed only for creating calls) start empty, and every known byte
// must be what the chain holds.
void check_model(const std::set<key> &before, const std::set<key> &live, bool may_create, const char *op) {
    // erase returns the next valid iterator, so the loop must not also advance. Removing calls
    // therefore need no model code of their own in run_op.
    for (auto it = model.begin(); it != model.end();) it = live.count(it->first) ? std::next(it) : model.erase(it);
    for (const key &k : live) {
        uint8_t *img = fs_state.drives[k.first].image;
        const uint8_t *p = fs_entry_at(img, k.second);
        auto it = model.find(k);
        if (it == model.end()) {
            // An entry that was live before the call should already have a model, so its absence
            // means the model itself is out of step. On the first check the before set is empty
            // and model_from_images has filled the model.
            if (before.count(k)) fault("%s: model lost entry %u", op, k.second);
            if (!may_create) fault("%s: entry %u '%s' appeared on drive %d", op, k.second, ent_name(p), k.first);
            if (ent_size(p) != 0) fault("%s: new entry '%s' has size %u", op, ent_name(p), ent_size(p));
            model[k] = {};
            continue;
        }
        std::vector<uint8_t> got = chain_content(img, p);
        const std::vector<int16_t> &want = it->second;
        // Sizes are compared first because the byte loop indexes want by positions of got.
        if (got.size() != want.size())
            fault("%s: entry '%s' (drive %d entry %u) has size %zu, expected %zu", op, ent_name(p), k.first, k.second,
                  got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++)
            if (want[i] >= 0 && got[i] != (uint8_t)want[i])
                fault("%s: entry '%s' byte %zu is %u, expected %d", op, ent_name(p), i, got[i], want[i]);
    }
}

// Seeds the model from the images as they are at the start.
void model_from_images() {
    // Bytes are widened without a sign, so none becomes -1 and all content present at the start
    // counts as known.
    model.clear();
    for (const key &k : live_entries()) {
        uint8_t *img = fs_state.drives[k.first].image;
        std::vector<uint8_t> c = chain_content(img, fs_entry_at(img, k.second));
        model[k] = std::vector<int16_t>(c.begin(), c.end());
    }
}

// Live entries just before the current call, set in the main loop and read by check_all; it lets
// check_model tell a new entry from an old one.
std::set<key> entries_before;

// Holds the module's lock for the whole check, so nothing called from here may take it again.
// check_drive must come first, as the later checks follow list and chain links without testing
// them.
void check_all(bool may_create, const char *op) {
    plat_sem_wait(fs_state.lock);
    for (int d = 0; d < FS_DRIVES; d++)
        if (fs_state.drives[d].image) check_drive(d);
    std::set<key> live = live_entries();
    check_handles(live);
    check_names();
    check_model(entries_before, live, may_create, op);
    // Compares the whole image, header and links included, so even a change that leaves all files
    // readable is a fault.
    if (ro_drive >= 0 && memcmp(fs_state.drives[ro_drive].image, ro_snapshot.data(), ro_snapshot.size()) != 0)
        fault("%s: the write-protected drive changed", op);
    plat_sem_release(fs_state.lock);
}

// ------------------------------------------------------------ arguments ----

const std::string long31(31, 'l'), long32(32, 'm'), long39(39, 'n'), long60(60, 'o'), long255(255, 'p'),
    long300(300, 'q');
// Must be defined after the long strings, which it copies during initialisation. It mixes names
// from the templates with case variants, wildcards, dot parts, doubled and trailing slashes, and
// lengths around likely limits. Inserting or reordering names changes what existing inputs decode
// to.
const std::string names[] = {
    "a",         "b.txt",    "dir",      "dir/x",         "dir/sub",
    "dir/sub/y", "/a",       "\\dir\\x", "dir/../a",      "./b.txt",
    "A",         "DIR/X",    "ro.txt",   "rodir/f",       "rodir",
    "rw.txt",    "rwdir",    "rwdir/g",  "big",           "RW.TXT",
    "*",         "dir/*",    "d*",       "TEMP0000",      "",
    "..",        ".",        "dir/.",    "dir//x",        " a",
    "a ",        "a?b",      "roempty",  "dir/",          "rwdir/*",
    "r*",        "dir\\sub", long31,     long32,          long39,
    long60,      long255,    long300,    "dir/" + long31, "x/y/z",
    "rodir/*",   "/",        "a\\b",     "dir/sub/",      "\x80\x01z",
};
constexpr size_t NAMES = sizeof names / sizeof names[0];

// Selectors 0 to 191 pick a listed name, 192 to 231 join two of them with a slash, and the rest
// take raw bytes. Callers pass the result through c_str(), so a zero byte among raw bytes ends the
// path there.
std::string path_arg(reader &r) {
    uint8_t sel = r.u8();
    if (sel < 192) return names[sel % NAMES];
    if (sel < 232) {
        std::string a = names[r.u8() % NAMES];
        return a + "/" + names[r.u8() % NAMES];
    }
    size_t len = r.u8();
    // Odd selectors ask for 200 to 455 bytes, even ones for 0 to 255, so that long paths come up
    // often.
    if (sel & 1) len += 200;
    return r.bytes(len);
}

int32_t handle_arg(reader &r) {
    uint8_t sel = r.u8();
    // Usually in range, so that calls tend to meet handles opened earlier. The last six selector
    // values index the odd table, which must therefore keep six elements.
    if (sel < 250) return sel % FS_HANDLES;
    const int32_t odd[] = {-1, 10, 11, INT32_MIN, 255, 9};
    return odd[sel - 250];
}

// Listed lengths cluster around block payload edges, and 0 is among them. The fallback stays below
// 10000, which exceeds the largest drive set_up asks for and so can fill it.
uint32_t length_arg(reader &r) {
    const uint32_t lens[] = {0,   1,   3,   4,   60,  61,  92,  124,  125,  126,
                             127, 128, 251, 252, 253, 256, 500, 1000, 3000, 9000};
    uint8_t sel = r.u8();
    if (sel < 200) return lens[sel % (sizeof lens / sizeof lens[0])];
    return r.u16() % 10000;
}

int32_t offset_arg(reader &r) {
    // Includes both ends of the 32-bit range, so that adding the offset to a position or size
    // would overflow in a careless sum. The fallback takes any 32-bit value.
    const int32_t offs[] = {0,    1,    -1,   60,    61,   124,   125,       126,       252,        253,
                            -252, -253, 1000, -1000, 5000, 20000, INT32_MAX, INT32_MIN, 0x7fffff00, -2};
    uint8_t sel = r.u8();
    if (sel < 200) return offs[sel % (sizeof offs / sizeof offs[0])];
    return (int32_t)r.u32();
}

// ------------------------------------------------------------ operations ----

std::vector<std::vector<uint8_t>> image_copies() {
    // The result is indexed by drive number, so a drive without an image still gets an empty
    // vector to keep the positions right.
    std::vector<std::vector<uint8_t>> v;
    for (int d = 0; d < FS_DRIVES; d++) {
        uint8_t *img = fs_state.drives[d].image;
        v.push_back(img ? std::vector<uint8_t>(img, img + hdr_image_size(img)) : std::vector<uint8_t>());
    }
    return v;
}

void expect_unchanged(const std::vector<std::vector<uint8_t>> &before, const char *op) {
    for (int d = 0; d < FS_DRIVES; d++) {
        uint8_t *img = fs_state.drives[d].image;
        if (!img) continue;
        // The size comparison comes first and keeps memcmp within both buffers.
        if (before[d].size() != hdr_image_size(img) || memcmp(before[d].data(), img, before[d].size()) != 0)
            fault("%s failed but changed drive %d", op, d);
    }
}

void check_join(reader &r) {
    std::string dir = path_arg(r);
    uint8_t mode = r.u8();
    std::string name = path_arg(r);
    char *out = new char[FS_PATH_MAX]; // exactly the documented size
    int32_t n;
    bool named = mode & 1;
    if (mode & 2) {
        // In place: the directory part lies in the output buffer.
        snprintf(out, FS_PATH_MAX, "%s", dir.c_str());
        n = fs_join_path(out, out, named ? name.c_str() : nullptr);
    } else {
        n = fs_join_path(out, dir.c_str(), named ? name.c_str() : nullptr);
    }
    if (n < 0) {
        // A failure must give exactly -1 and leave an empty string in the output.
        if (n != -1 || out[0] != 0) fault("fs_join_path failed with %d and output '%s'", n, out);
    } else {
        if ((size_t)n != strnlen(out, FS_PATH_MAX) || n >= FS_PATH_MAX) fault("fs_join_path gave %d for '%s'", n, out);
        // These rules apply only when no name was given; with a name, the result is checked for
        // length and termination alone.
        if (!named && (n == 0 || out[0] == '/' || strstr(out, "//") || strchr(out, '\\') || strchr(out, '*') ||
                       strchr(out, '?') || out[n - 1] == '/'))
            fault("fs_join_path('%s') gave unclean '%s'", dir.c_str(), out);
        if (!named) {
            // The added slashes let one search find a dot component at the start, middle or end:
            // "a/.." becomes "/a/../", which contains "/../".
            std::string s = std::string("/") + out + "/";
            if (s.find("/./") != std::string::npos || s.find("/../") != std::string::npos)
                fault("fs_join_path('%s') left a dot component in '%s'", dir.c_str(), out);
        }
    }
    delete[] out;
}

void check_normalize(reader &r) {
    std::string p = path_arg(r);
    // The result lies in the module's shared path_buffer, so the lock is held until the checks on
    // it are done.
    plat_sem_wait(fs_state.lock);
    const char *s = fs_normalize_path(p.c_str());
    if (s != fs_state.path_buffer || strnlen(s, FS_PATH_MAX) >= FS_PATH_MAX)
        fault("fs_normalize_path result unterminated");
    plat_sem_release(fs_state.lock);
}

void op_get_image() {
    uint32_t size = 0;
    uint8_t *img = (uint8_t *)fs_get_image(&size);
    int d = -1;
    // The expected drive is the lowest-numbered one that has an image and isn't write-protected.
    for (int i = 0; i < FS_DRIVES && d < 0; i++)
        if (fs_state.drives[i].image && !drive_read_only(i)) d = i;
    if (!img) {
        if (d >= 0) fault("fs_get_image gave null with drive %d writable", d);
        // Without an image there is nothing to hand back, so fs_release_image is skipped.
        return;
    }
    if (img != fs_state.drives[d].image || size != hdr_image_size(img))
        fault("fs_get_image gave the wrong image or size");
    // Checked before the image is released. The link at the start of a free block is still in use
    // by the list, so only the bytes after it must be zero.
    for (uint32_t b = get32(img + HDR_FREE_BLOCKS); b != 0; b = get32(fs_block_at(img, b)))
        for (uint32_t i = BLOCK_LINK; i < hdr_block_size(img); i++)
            if (fs_block_at(img, b)[i] != 0) fault("free block %u not zeroed by fs_get_image", b);
    // fs_trim_image changes the image it is given, so it gets a private copy of exactly the
    // exported size.
    uint8_t *copy = new uint8_t[size];
    memcpy(copy, img, size);
    fs_release_image();
    if (fs_image_check(copy) != 0) fault("exported image fails the check");
    uint32_t blocks = hdr_blocks(copy), bs = hdr_block_size(copy);
    uint32_t trimmed = fs_trim_image(copy);
    // A trimmed image is a whole number of blocks, at least two and no more than before, and its
    // header must state the new size.
    if (trimmed == 0 || trimmed % bs != 0 || trimmed > blocks * bs || trimmed < 2 * bs ||
        trimmed != hdr_image_size(copy))
        fault("fs_trim_image gave %u of %u blocks of %u", trimmed, blocks, bs);
    if (fs_image_check(copy) != 0) fault("trimmed image fails the check");
    delete[] copy;
}

// Decodes the arguments, makes one call and checks its direct result; the general checks follow in
// check_all. The caller needs name for messages and may_create for the model. Cases without a
// status to report leave the result at 0.
int32_t run_op(reader &r, uint8_t code, bool *may_create, const char **name) {
    int32_t rc = 0;
    // Several numbers map to the same call to make it likelier: two for open, two for read, three
    // for write. unchanged_on_failure and never_changes repeat this numbering and must be kept in
    // step with it.
    switch (code % 24) {
    case 0:
    case 1: {
        *name = "fs_open";
        std::string p = path_arg(r);
        uint32_t flags = r.u8();
        // Bit 5 of the code decides whether unknown flag bits are dropped: code 48 masks them,
        // while code 24 passes the raw byte.
        if (code & 32) flags &= FS_READ_ONLY | FS_WRITE_ONLY | FS_CREATE | FS_TRUNCATE | FS_EXCLUSIVE | FS_APPEND;
        rc = fs_open(p.c_str(), flags);
        if (rc >= 0) {
            const fs_file &f = fs_state.files[rc];
            if (!(f.in_use & 1)) fault("fs_open gave handle %d that is not in use", rc);
            // Clearing happens only after success, since a failed open must leave the content
            // alone. For a new file this makes an empty model, and check_model then still demands
            // size 0.
            if (flags & FS_TRUNCATE) model[{f.drive, f.entry}].clear();
        }
        *may_create = true;
        break;
    }
    case 2:
        *name = "fs_close";
        fs_close(handle_arg(r));
        break;
    case 3:
    case 4: {
        *name = "fs_read";
        int32_t h = handle_arg(r);
        uint32_t len = length_arg(r);
        // The expected outcome is worked out from the handle table before the call. The cast turns
        // a negative handle into a large number, so one comparison covers both ends of the range.
        bool ok =
            (uint32_t)h < FS_HANDLES && (fs_state.files[h].in_use & 1) && !(fs_state.files[h].flags & FS_WRITE_ONLY);
        uint32_t pos = ok ? fs_state.files[h].position : 0;
        uint32_t size = ok ? ent_size(fs_state.files[h].dirent) : 0;
        // One spare byte gives a valid pointer even for length 0.
        std::vector<uint8_t> buf(len + 1);
        rc = fs_read(h, buf.data(), len);
        if (!ok) {
            if (rc != -1) fault("fs_read on handle %d gave %d", h, rc);
            break;
        }
        // Testing pos >= size first keeps the subtraction from wrapping. A read of 100 at position
        // 250 in a 300-byte file must give 50.
        uint32_t want = pos >= size ? 0 : std::min(len, size - pos);
        if ((uint32_t)rc != want) fault("fs_read of %u at %u (size %u) gave %d", len, pos, size, rc);
        const std::vector<int16_t> &m = model[{fs_state.files[h].drive, fs_state.files[h].entry}];
        for (int32_t i = 0; i < rc; i++)
            if (m[pos + i] >= 0 && buf[i] != (uint8_t)m[pos + i])
                fault("fs_read byte %u is %u, expected %d", pos + i, buf[i], m[pos + i]);
        if (fs_state.files[h].position != pos + want) fault("fs_read left position %u", fs_state.files[h].position);
        break;
    }
    case 5:
    case 6:
    case 7: {
        *name = "fs_write";
        int32_t h = handle_arg(r);
        uint32_t len = length_arg(r);
        uint8_t seed = r.u8();
        std::vector<uint8_t> buf(len + 1);
        // The i / 251 term shifts the pattern so that it doesn't repeat every 256 bytes: byte 256
        // is seed + 1, not seed. Data placed a block too early or too late is then more likely to
        // differ.
        for (uint32_t i = 0; i < len; i++) buf[i] = (uint8_t)(seed + i * 7 + i / 251);
        bool ok =
            (uint32_t)h < FS_HANDLES && (fs_state.files[h].in_use & 1) && !(fs_state.files[h].flags & FS_READ_ONLY);
        uint32_t pos = 0;
        key k{};
        if (ok) {
            const fs_file &f = fs_state.files[h];
            k = {f.drive, f.entry};
            pos = f.position;
            // Append mode writes at the end of the file wherever the handle stood, so the expected
            // start moves there.
            if ((f.flags & FS_APPEND) && pos < ent_size(f.dirent)) pos = ent_size(f.dirent);
        }
        rc = fs_write(h, buf.data(), (int32_t)len);
        if (!ok) {
            if (rc != -1) fault("fs_write on handle %d gave %d", h, rc);
            break;
        }
        if (rc < 0 || (uint32_t)rc > len) fault("fs_write of %u gave %d", len, rc);
        // A short write is accepted only if the drive has run out of free blocks.
        if ((uint32_t)rc < len && get32(fs_state.drives[k.first].image + HDR_FREE_BLOCKS) != 0)
            fault("fs_write wrote %d of %u with free blocks left", rc, len);
        std::vector<int16_t> &m = model[k];
        // Grows the model only when the write passes the old end: size 300, position 250 and 100
        // bytes written give 350. The -1 filler is overwritten by the loop below.
        if (m.size() < pos + (uint32_t)rc) m.resize(pos + (uint32_t)rc, -1);
        for (int32_t i = 0; i < rc; i++) m[pos + i] = buf[i];
        if (fs_state.files[h].position != pos + (uint32_t)rc)
            fault("fs_write left position %u", fs_state.files[h].position);
        break;
    }
    case 8: {
        *name = "fs_seek";
        int32_t h = handle_arg(r);
        int32_t off = offset_arg(r);
        int whence = r.u8() % 4;
        // Three of four values give whence 0, 1 or 2; the fourth takes any signed byte, to reach
        // invalid ones.
        if (whence == 3) whence = (int)(int8_t)r.u8();
        bool ok = (uint32_t)h < FS_HANDLES && (fs_state.files[h].in_use & 1);
        rc = fs_seek(h, off, whence);
        if (!ok) {
            if (rc != -1) fault("fs_seek on handle %d gave %d", h, rc);
            break;
        }
        if (rc >= 0) {
            const fs_file &f = fs_state.files[h];
            std::vector<int16_t> &m = model[{f.drive, f.entry}];
            // Seeking beyond the end grows the file, and the added bytes have no defined value. A
            // failed seek leaves the model as it is, so check_model faults if the file grew all
            // the same.
            if ((uint32_t)rc > m.size()) m.resize((uint32_t)rc, -1);
            if (f.position != (uint32_t)rc) fault("fs_seek gave %d, position %u", rc, f.position);
        }
        break;
    }
    case 9: {
        *name = "fs_tell/fs_eof";
        int32_t h = handle_arg(r);
        int32_t t = fs_tell(h), e = fs_eof(h);
        bool ok = (uint32_t)h < FS_HANDLES && (fs_state.files[h].in_use & 1);
        if (!ok && (t != -1 || e != -1)) fault("fs_tell/fs_eof on closed handle");
        // fs_eof must be 1 from position == size on, so an empty file is at its end at once.
        if (ok && (t != (int32_t)fs_state.files[h].position ||
                   e != (t >= (int32_t)ent_size(fs_state.files[h].dirent) ? 1 : 0)))
            fault("fs_tell %d / fs_eof %d inconsistent", t, e);
        break;
    }
    case 10: {
        *name = "fs_remove";
        std::string p = path_arg(r);
        rc = fs_remove(p.c_str());
        break;
    }
    case 11: {
        *name = "fs_replace";
        std::string a = path_arg(r), b = path_arg(r);
        // may_create stays false, so the result must live under an entry number that was already
        // live before the call.
        rc = fs_replace(a.c_str(), b.c_str());
        break;
    }
    case 12: {
        *name = "fs_mkdir";
        std::string p = path_arg(r);
        rc = fs_mkdir(p.c_str());
        *may_create = true;
        break;
    }
    case 13: {
        *name = "fs_rmdir";
        std::string p = path_arg(r);
        rc = fs_rmdir(p.c_str());
        break;
    }
    case 14: {
        *name = "fs_rename";
        std::string a = path_arg(r), b = path_arg(r);
        // As with fs_replace, no new entry number may appear. The model is keyed by number and not
        // by name, so the content must follow the entry through the rename.
        rc = fs_rename(a.c_str(), b.c_str());
        break;
    }
    case 15: {
        *name = "fs_find_first";
        std::string p = path_arg(r);
        fs_find_data fd;
        rc = fs_find_first(p.c_str(), &fd);
        if (rc >= 0 && !memchr(fd.found_name, 0, sizeof fd.found_name)) fault("found_name unterminated");
        break;
    }
    case 16: {
        *name = "fs_find_next";
        int32_t s = handle_arg(r);
        fs_find_data fd;
        int steps = r.u8() % 8 + 1;
        // The handle is decoded freely and need not come from fs_find_first. The name is examined
        // only after a successful call, since only then is it expected to be filled in.
        for (int i = 0; i < steps && fs_find_next(s, &fd) == 0; i++)
            if (!memchr(fd.found_name, 0, sizeof fd.found_name)) fault("found_name unterminated");
        break;
    }
    case 17:
        *name = "fs_find_close";
        fs_find_close(handle_arg(r));
        break;
    case 18: {
        *name = "fs_open_temp";
        // Eight characters and the terminator, allocated exactly, so that ASan reports a longer
        // name.
        char *tmp = new char[9];
        rc = fs_open_temp(tmp, r.u8());
        if (rc >= 0 && (strnlen(tmp, 9) != 8 || memcmp(tmp, "TEMP", 4) != 0)) fault("temp name '%.9s'", tmp);
        delete[] tmp;
        *may_create = true;
        break;
    }
    case 19: {
        *name = "fs_format";
        const uint32_t bs[] = {0, 64, 128, 256, 100, 32, 200, 65532, 65533};
        const uint32_t nl[] = {0, 20, 4, 3, 40, 256, 300, 12};
        if (r.u8() < 200) { // formatting throws the sequence away; keep it rare
            rc = 0;
            break;
        }
        rc = fs_format(bs[r.u8() % 9], nl[r.u8() % 8]);
        break;
    }
    case 20: {
        *name = "fs_stat";
        std::string p = path_arg(r);
        fs_info info;
        rc = fs_stat(p.c_str(), &info);
        if (rc == 0 && info.attributes != FS_ATTR_DIRECTORY && info.attributes != FS_ATTR_FILE &&
            info.attributes != FS_ATTR_FILE_READ_ONLY)
            fault("fs_stat attributes %x", info.attributes);
        break;
    }
    case 21: {
        *name = "fs_free_space";
        // The expected value is the number of free blocks times the payload, so 10 free blocks of
        // 124 give 1240; with no writable drive it is 0. A negative result becomes huge in the
        // cast and so faults too.
        int32_t f = fs_free_space();
        int d = fs_first_writable_drive();
        uint64_t want = 0;
        if (d >= 0) {
            uint8_t *img = fs_state.drives[d].image;
            for (uint32_t b = get32(img + HDR_FREE_BLOCKS); b != 0; b = get32(fs_block_at(img, b)))
                want += hdr_payload(img);
        }
        if ((uint64_t)f != want) fault("fs_free_space %d, expected %llu", f, (unsigned long long)want);
        break;
    }
    case 22:
        *name = "fs_get_image";
        op_get_image();
        break;
    case 23:
        *name = "fs_join_path/fs_normalize_path";
        if (r.u8() & 1)
            check_join(r);
        else
            check_normalize(r);
        break;
    }
    return rc;
}

// Calls that change nothing when they fail (and never, for look-ups).
bool unchanged_on_failure(uint8_t code) {
    // Writes and seeks are left out, as their effects are followed through the model instead.
    switch (code % 24) {
    case 0:
    case 1:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 18:
    case 19: return true;
    default: return false;
    }
}
bool never_changes(uint8_t code) {
    // fs_get_image is not listed because it zeroes the free blocks, which changes the image bytes.
    switch (code % 24) {
    case 9:
    case 15:
    case 16:
    case 20:
    case 21:
    case 23: return true;
    default: return false;
    }
}

void set_up(reader &r) {
    // The shutdown must come before release_mounts, while the mounted buffers still exist.
    if (fs_state.initialised) fs_shutdown();
    release_mounts();
    ro_drive = -1;
    uint8_t mode = r.u8() % 4;
    // Gives 2048 to 8192 bytes in steps of 256, small enough for a short sequence to fill the
    // drive.
    uint32_t size = 2048 + (r.u8() % 25) * 256;
    const uint32_t bs[] = {64, 128, 256, 252, 96, 0, 160, 200};
    const uint32_t nl[] = {0, 20, 8, 40, 12, 28, 60, 4};
    uint8_t g = r.u8();
    if (mode == 3) {
        // No drive is made here, so the two mounts become drives 0 and 1; their order is what
        // makes ro_drive 1. In mode 1 the drive from fs_init takes number 0 instead.
        if (fs_init(0, 0, 0) != 0) fault("fs_init(0) refused");
        mount_copy(template_rw, 0, 0);
        mount_copy(template_ro, 1, 1);
        ro_drive = 1;
    } else {
        // The low three bits of g choose the block size and the next three the name length: g = 10
        // gives 256 and 20. Combinations that fs_init refuses fall back to a fixed set, and only a
        // refusal of that is a fault.
        if (fs_init(size, bs[g % 8], nl[(g >> 3) % 8]) != 0 && fs_init(4096, 128, 20) != 0) fault("fs_init refused");
        if (mode == 1) {
            mount_copy(template_ro, 1, 0);
            ro_drive = 1;
        } else if (mode == 2) {
            mount_copy(template_rw, 0, 0);
        }
    }
    if (ro_drive >= 0) ro_snapshot = template_ro;
    // Comes last, because it reads the content of the drives mounted above.
    model_from_images();
}

} // namespace

// Runs once before the first input. The module is shut down again after each template, so set_up
// starts from an uninitialised state.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    make_templates();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader r{data, size};
    set_up(r);
    // Drops what the previous input left, whose entry numbers mean nothing on the new drives. The
    // check that follows may create nothing, as the model was seeded from the images.
    entries_before.clear();
    check_all(false, "start");
    for (int step = 0; step < 256 && !r.empty(); step++) {
        uint8_t code = r.u8();
        std::vector<std::vector<uint8_t>> before;
        // Full copies are costly, so they are taken only for calls whose outcome may require an
        // unchanged image.
        bool snap = unchanged_on_failure(code) || never_changes(code);
        if (snap) before = image_copies();
        plat_sem_wait(fs_state.lock);
        // Taken anew for each step, under the lock, and before the call can add or remove entries.
        entries_before = live_entries();
        plat_sem_release(fs_state.lock);
        bool may_create = false;
        const char *name = "?";
        int32_t rc = run_op(r, code, &may_create, &name);
        // Look-ups must leave the images alone whatever they return, the other listed calls only
        // when they fail. This comes before check_all, so a failed call that altered bytes is
        // reported as such first.
        if (never_changes(code) || (unchanged_on_failure(code) && rc < 0)) expect_unchanged(before, name);
        check_all(may_create, name);
    }
    return 0;
}
