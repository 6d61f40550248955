// Helpers of the RAM drive tests: a readable dump of an image for failure
// messages, list walks over an image, a frozen clock, whole-file read and
// write, and images prepared in a session of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ramdrive/fs_internal.h"

namespace rdt {

// Blocks of the chain starting at `b`, at most `limit` of them.
inline std::vector<uint32_t> chain(const uint8_t *img, uint32_t b, size_t limit = 100000) {
    std::vector<uint32_t> out;
    while (b != 0 && out.size() < limit) {
        out.push_back(b);
        b = get32(img + (size_t)b * hdr_block_size(img));
    }
    return out;
}

inline std::vector<uint32_t> free_blocks(const uint8_t *img) { return chain(img, get32(img + HDR_FREE_BLOCKS)); }

inline std::vector<uint32_t> free_entries(uint8_t *img) {
    std::vector<uint32_t> out;
    for (uint32_t e = get32(img + HDR_FREE_ENTRIES); e != 0 && out.size() < 100000; e = ent_next(fs_entry_at(img, e)))
        out.push_back(e);
    return out;
}

inline std::vector<uint32_t> entry_list(uint8_t *img) {
    std::vector<uint32_t> out;
    for (uint32_t e = get32(img + HDR_FIRST_ENTRY); e != 0 && out.size() < 100000; e = ent_next(fs_entry_at(img, e)))
        out.push_back(e);
    return out;
}

// Entry number of the stored name (hidden entries too), 0 when absent.
inline uint32_t entry_named(uint8_t *img, const char *name) {
    for (uint32_t e : entry_list(img))
        if (strcmp(ent_name(fs_entry_at(img, e)), name) == 0) return e;
    return 0;
}

inline std::string join(const std::vector<uint32_t> &v) {
    std::string s;
    for (uint32_t x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
    return s;
}

// The header, the free lists and every entry with its chain.
inline std::string image_dump(uint8_t *img) {
    char line[512];
    std::string s;
    snprintf(line, sizeof line, "image_size %u block_size %u entry_size %u per_block %u max_name %u\n",
             hdr_image_size(img), hdr_block_size(img), hdr_entry_size(img), hdr_entries_per_block(img),
             hdr_max_name(img));
    s += line;
    s += "free blocks: " + join(free_blocks(img)) + "\nfree entries: " + join(free_entries(img)) + "\n";
    for (uint32_t e : entry_list(img)) {
        const uint8_t *p = fs_entry_at(img, e);
        snprintf(line, sizeof line, "entry %u prev %u flags %x size %u '%.256s' blocks: ", e, ent_prev(p), ent_flags(p),
                 ent_size(p), ent_name(p));
        s += line + join(chain(img, ent_first_block(p))) + "\n";
    }
    return s;
}

// A clock that always reads the same moment; `minute` and `second` feed the
// numbers of temporary names.
struct frozen_clock {
    static inline plat_time now{2024, 5, 17, 13, 45, 30};
    static inline bool available = true;
    static int read(plat_time *t) {
        if (!available) return -1;
        *t = now;
        return 0;
    }
    frozen_clock(plat_time t = {2024, 5, 17, 13, 45, 30}, bool avail = true) {
        now = t;
        available = avail;
        plat_test.localtime = read;
    }
    ~frozen_clock() { plat_test.localtime = plat_localtime_system; }
};

inline uint32_t date_of(const plat_time &t) {
    return (uint32_t)t.year | (uint32_t)t.month << 16 | (uint32_t)t.day << 24;
}
inline uint32_t time_of(const plat_time &t) {
    return (uint32_t)t.hour | (uint32_t)t.minute << 8 | (uint32_t)t.second << 16;
}

// Creates or empties `name` and writes `data`; true when all of it went in.
inline bool put_file(const char *name, const std::string &data) {
    int32_t h = fs_open(name, FS_CREATE | FS_TRUNCATE);
    if (h < 0) return false;
    int32_t n = fs_write(h, data.data(), (int32_t)data.size());
    fs_close(h);
    return n == (int32_t)data.size();
}

// The whole content of `name`, or "<none>" when it cannot be opened.
inline std::string get_file(const char *name) {
    int32_t h = fs_open(name, FS_READ_ONLY);
    if (h < 0) return "<none>";
    std::string s;
    char buf[100];
    for (int32_t n; (n = fs_read(h, buf, sizeof buf)) > 0;) s.append(buf, (size_t)n);
    fs_close(h);
    return s;
}

inline std::string pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)(seed + i * 7 % 61);
    return s;
}

// An image made in a session of its own: `setup` runs on a fresh drive,
// then the exported image is copied out.  Call while not initialised.
inline std::vector<uint8_t> make_image(uint32_t size, uint32_t block, uint32_t name_len,
                                       const std::function<void()> &setup = {}) {
    std::vector<uint8_t> out;
    if (fs_init(size, block, name_len) != 0) return out;
    if (setup) setup();
    uint32_t n = 0;
    uint8_t *img = (uint8_t *)fs_get_image(&n);
    if (img) out.assign(img, img + n);
    fs_release_image();
    fs_shutdown();
    return out;
}

// A session over the drive of the demo: 8192 bytes, blocks of 256, names of
// up to 31 characters.
class DemoDrive : public ::testing::Test {
  protected:
    frozen_clock clock;
    uint8_t *img = nullptr;
    void SetUp() override {
        ASSERT_EQ(fs_init(8192, 256, 20), 0);
        img = fs_state.drives[0].image;
    }
    void TearDown() override { fs_shutdown(); }
};

} // namespace rdt
