// Fuzz target fuzz_ramdrive_mount: fs_mount of an arbitrary image held in a
// buffer of exactly the input's size, then searches, stats, opens, reads and
// (on a writable mount) writes, renames and exports.  A refused image is
// fine; a crash, an access outside the image or an accepted image that the
// module's own operations turn unacceptable is a defect.
//
// Run with FUZZ_MAKE_SEEDS=<dir> to write the seed images into <dir>.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "ramdrive/fs_internal.h"
#include "ramdrive/fs_pack.h"

using fz::fault;

namespace {

enum { MAX_WALK = 512 }; // search steps and files visited per input

// Opens and reads a file to its end through the public calls.
void read_file(const char *name) {
    fs_info info;
    int32_t st = fs_stat(name, &info);
    int32_t h = fs_open(name, FS_READ_ONLY);
    if (h < 0) return;
    char buf[700];
    uint32_t total = 0;
    for (int i = 0; i < 4096; i++) {
        int32_t n = fs_read(h, buf, sizeof buf);
        if (n < 0) fault("fs_read on an open handle gave %d", n);
        if (n == 0) break;
        total += (uint32_t)n;
    }
    if (st == 0 && !(info.attributes & FS_ATTR_DIRECTORY) && total != info.size)
        fault("read %u bytes of '%s', fs_stat says %u", total, name, info.size);
    fs_seek(h, 0, 2);
    fs_seek(h, -1, 2);
    fs_read(h, buf, 1);
    fs_seek(h, 5, 0);
    fs_read(h, buf, sizeof buf);
    fs_close(h);
}

// A search from the root, one level deeper for every directory found.
void walk(int *budget) {
    std::vector<std::string> dirs{""};
    for (size_t i = 0; i < dirs.size() && *budget > 0; i++) {
        std::string pattern = dirs[i].empty() ? "*" : dirs[i] + "/*";
        fs_find_data fd;
        int32_t s = fs_find_first(pattern.c_str(), &fd);
        if (s < 0) continue;
        for (;;) {
            if (--*budget <= 0) break;
            if (!memchr(fd.found_name, 0, sizeof fd.found_name)) fault("found_name unterminated");
            std::string full = dirs[i].empty() ? fd.found_name : dirs[i] + "/" + fd.found_name;
            if (fd.attributes & FIND_DIRECTORY) {
                if (dirs.size() < 64) dirs.push_back(full);
            } else {
                read_file(full.c_str());
            }
            if (fs_find_next(s, &fd) != 0) break;
        }
        fs_find_close(s);
    }
}

// Every stored name, straight from the entry list (names may hold bytes a
// search pattern cannot express).
std::vector<std::string> stored_names(const uint8_t *img) {
    std::vector<std::string> v;
    uint32_t per = hdr_entries_per_block(img);
    uint64_t limit = (uint64_t)hdr_blocks(img) * per;
    for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0 && v.size() < MAX_WALK;) {
        if (e >= limit) fault("accepted image has entry %u beyond %llu", e, (unsigned long long)limit);
        const uint8_t *p = img + (size_t)(e / per) * hdr_block_size(img) + (size_t)(e % per) * hdr_entry_size(img);
        v.push_back(std::string(ent_name(p), strnlen(ent_name(p), hdr_max_name(img))));
        e = ent_next(p);
    }
    return v;
}

void exercise(uint8_t *img, bool writable) {
    int budget = MAX_WALK;
    fs_free_space();
    walk(&budget);
    std::vector<std::string> names = stored_names(img);
    for (const std::string &n : names) {
        fs_info info;
        fs_stat(n.c_str(), &info);
        read_file(n.c_str());
    }
    if (!writable) return;
    std::string data(3000, 'w');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 31);
    int32_t h = fs_open("fz_new", FS_CREATE | FS_TRUNCATE);
    if (h >= 0) {
        fs_write(h, data.data(), (int32_t)data.size());
        fs_seek(h, 100, 0);
        fs_write(h, "x", 1);
        fs_seek(h, 6000, 0);
        fs_close(h);
    }
    fs_mkdir("fz_dir");
    fs_rename("fz_new", "fz_dir/moved");
    for (size_t i = 0; i < names.size() && i < 8; i++) {
        const char *n = names[i].c_str();
        h = fs_open(n, FS_APPEND);
        if (h >= 0) {
            fs_write(h, data.data(), 300);
            fs_close(h);
        }
        if (i == 0) fs_replace(n, "fz_dir/moved");
        if (i == 1) fs_remove(n);
        if (i == 2) fs_rmdir(n);
        if (i == 3) fs_rename(n, "fz_renamed");
    }
    char tmp[9];
    h = fs_open_temp(tmp, 0);
    if (h >= 0) {
        fs_write(h, data.data(), 10);
        fs_close(h);
    }
    walk(&budget);
    uint32_t size = 0;
    uint8_t *got = (uint8_t *)fs_get_image(&size);
    if (got != img) fault("fs_get_image gave another image");
    if (fs_image_check(img) != 0) fault("an accepted image fails the check after the module's own operations");
    fs_trim_image(img);
    fs_release_image();
    if (fs_image_check(img) != 0) fault("the trimmed image fails the check");
    fs_format(0, 0);
}

// ---------------------------------------------------------------- seeds ----

void write_seed(const char *dir, const char *name, const uint8_t *p, size_t n) {
    std::string path = std::string(dir) + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) fault("cannot write %s", path.c_str());
    fwrite(p, 1, n, f);
    fclose(f);
}

std::vector<uint8_t> make_image(uint32_t size, uint32_t bs, uint32_t nl, int files) {
    if (fs_init(size, bs, nl) != 0) fault("seed: fs_init(%u, %u, %u)", size, bs, nl);
    std::string data(700, 'd');
    for (int i = 0; i < files; i++) {
        char name[32];
        snprintf(name, sizeof name, i % 3 == 2 ? "dir/f%d" : "f%d", i);
        if (i == 1) fs_mkdir("dir");
        int32_t h = fs_open(name, FS_CREATE);
        if (h >= 0) {
            fs_write(h, data.data(), (int32_t)(i * 97 % 700));
            fs_close(h);
        }
    }
    if (files > 3) fs_remove("f3");
    uint32_t n = 0;
    uint8_t *img = (uint8_t *)fs_get_image(&n);
    std::vector<uint8_t> v(img, img + n);
    fs_release_image();
    fs_shutdown();
    v.resize(fs_trim_image(v.data()));
    return v;
}

// An image of the one-pass writer: sorted, and with `files` of 64 or more
// also indexed.
int32_t seed_content(void *, uint32_t, uint8_t *buf, uint32_t n) {
    memset(buf, 's', n);
    return 0;
}

int32_t seed_append(void *ctx, const uint8_t *data, uint32_t n) {
    ((std::vector<uint8_t> *)ctx)->insert(((std::vector<uint8_t> *)ctx)->end(), data, data + n);
    return 0;
}

std::vector<uint8_t> make_packed(uint32_t files) {
    std::vector<std::string> names{"www", "www/sub"};
    char name[32];
    for (uint32_t i = 0; i < files; i++) {
        snprintf(name, sizeof name, "www/sub/f%03u", i);
        names.push_back(name);
    }
    std::vector<fs_pack_entry> entries;
    for (size_t i = 0; i < names.size(); i++)
        entries.push_back({names[i].c_str(), i < 2 ? 0u : (uint32_t)(i * 37 % 300), i < 2 ? 1u : 0u, 0, 0});
    uint64_t size = fs_pack_size(128, 16, entries.data(), (uint32_t)entries.size());
    std::vector<uint8_t> v, block(128);
    fs_pack_io io{&v, seed_content, seed_append};
    if (size == 0 ||
        fs_pack_write((uint32_t)size, 128, 16, entries.data(), (uint32_t)entries.size(), &io, block.data()) != 0)
        fault("seed: fs_pack_write of %u files", files);
    return v;
}

void make_seeds(const char *dir) {
    std::vector<uint8_t> packed = make_packed(10);
    write_seed(dir, "packed-sorted", packed.data(), packed.size());
    packed = make_packed(70);
    write_seed(dir, "packed-indexed", packed.data(), packed.size());
    struct {
        uint32_t size, bs, nl;
        int files;
        const char *name;
    } rows[] = {
        {8192, 256, 20, 0, "empty-demo"}, {8192, 256, 20, 6, "demo-files"},    {2048, 64, 8, 5, "small-blocks"},
        {4096, 128, 40, 8, "names40"},    {3072, 0, 0, 2, "default-geometry"},
    };
    for (auto &r : rows) {
        std::vector<uint8_t> v = make_image(r.size, r.bs, r.nl, r.files);
        write_seed(dir, r.name, v.data(), v.size());
        if (r.files == 6) {
            // Corrupted variants: a loop in the free list, a wild entry
            // link, a chain shorter than the size, a block size of 4.
            std::vector<uint8_t> c = v;
            put32(c.data() + HDR_FREE_BLOCKS, 1);
            write_seed(dir, "corrupt-free-head", c.data(), c.size());
            c = v;
            put32(c.data() + HDR_FIRST_ENTRY, 0xfffffff0u);
            write_seed(dir, "corrupt-first-entry", c.data(), c.size());
            c = v;
            put32(fs_entry_at(c.data(), get32(c.data() + HDR_FIRST_ENTRY)) + ENT_SIZE, 5000);
            write_seed(dir, "corrupt-size", c.data(), c.size());
            c = v;
            put16(c.data() + HDR_BLOCK_SIZE, 4);
            write_seed(dir, "corrupt-block-size", c.data(), c.size());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *dir = getenv("FUZZ_MAKE_SEEDS")) {
        make_seeds(dir);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The caller of fs_mount owes a buffer that holds at least a header and
    // image_size bytes: the call takes no length.  Inputs that break this
    // are brought into line, everything else is the fuzzer's.
    if (size < HDR_SIZE) return 0;
    for (int pass = 0; pass < 2; pass++) {
        bool writable = pass == 1;
        uint8_t *img = new uint8_t[size];
        memcpy(img, data, size);
        if (hdr_image_size(img) > size) put32(img + HDR_IMAGE_SIZE, (uint32_t)size);
        if (fs_init(0, 0, 0) != 0) fault("fs_init(0) refused");
        if (fs_mount(img, writable ? 0 : 1) == 0) {
            if (fs_image_check(img) != 0) fault("fs_mount accepted an image that fs_image_check refuses");
            exercise(img, writable);
        } else if (writable) {
            if (fs_trim_image(img) != 0) fault("fs_trim_image trimmed an image fs_mount refuses");
        }
        fs_shutdown();
        delete[] img;
    }
    return 0;
}
