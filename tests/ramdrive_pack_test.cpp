// Images written in one pass (fs_pack_write) and the lookup by halving on
// sorted write-protected images: the name order, the layout such an image
// gets, free space for a given size, what the writer refuses, and lookups
// that give what the walk over the entry list gives, on new images and on
// images that the drive's own calls wrote in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ramdrive/fs_pack.h"
#include "tests/ramdrive_support/ramdrive_test_util.h"

namespace {

// Entries with names and contents; every file's bytes follow from its name.
struct site {
    std::vector<std::string> names;
    std::vector<bool> folders;
    std::vector<std::string> data;
    std::vector<fs_pack_entry> entries;
    bool tagged = true; // the entries carry their content tags

    void add(const std::string &name, bool folder, const std::string &content = "") {
        names.push_back(name);
        folders.push_back(folder);
        data.push_back(content);
    }
    const fs_pack_entry *table() {
        entries.clear();
        for (size_t i = 0; i < names.size(); i++)
            entries.push_back(
                {names[i].c_str(), (uint32_t)data[i].size(), folders[i] ? 1u : 0u, 2001u | 2u << 16 | 3u << 24,
                 4u | 5u << 8 | 6u << 16, tagged ? 1u : 0u,
                 fs_content_hash(FS_HASH_START, (const uint8_t *)data[i].data(), (uint32_t)data[i].size())});
        return entries.data();
    }
};

struct packing {
    site *s;
    std::vector<uint8_t> image;
    uint32_t at = 0, entry = UINT32_MAX;
    int reads_left = -1; // the source fails when it reaches 0
    int writes_left = -1;
};

int32_t source(void *ctx, uint32_t entry, uint8_t *buf, uint32_t n) {
    packing *p = (packing *)ctx;
    if (p->reads_left == 0) return -1;
    if (p->reads_left > 0) p->reads_left--;
    if (entry != p->entry) {
        p->entry = entry;
        p->at = 0;
    }
    const std::string &d = p->s->data[entry];
    if (p->at + n > d.size()) return -1;
    memcpy(buf, d.data() + p->at, n);
    p->at += n;
    return 0;
}

int32_t sink(void *ctx, const uint8_t *data, uint32_t n) {
    packing *p = (packing *)ctx;
    if (p->writes_left == 0) return -1;
    if (p->writes_left > 0) p->writes_left--;
    p->image.insert(p->image.end(), data, data + n);
    return 0;
}

// Packs `s` with blocks of `block` bytes into an image of `size` bytes (0:
// the smallest).
int32_t pack(site &s, uint32_t block, uint32_t name_len, uint32_t size, packing *p) {
    p->s = &s;
    const fs_pack_entry *t = s.table();
    uint32_t n = (uint32_t)s.names.size();
    if (size == 0) size = (uint32_t)fs_pack_size(block, name_len, t, n);
    std::vector<uint8_t> scratch(block);
    fs_pack_io io{p, source, sink};
    return fs_pack_write(size, block, name_len, t, n, &io, scratch.data());
}

site sample() {
    site s;
    s.add("www", true);
    s.add("www/a", true);
    s.add("www/a/deep.txt", false, std::string(1000, 'd'));
    s.add("www/A b.txt", false, "space");
    s.add("www/a.txt", false, "");
    s.add("www/B", false, std::string(300, 'B'));
    s.add("www/index.html", false, "<h1>hi</h1>");
    s.add("www/z", true);
    return s;
}

std::string read_all(const char *name) {
    int32_t h = fs_open(name, FS_READ_ONLY);
    if (h < 0) return "<none>";
    std::string s;
    char buf[333];
    for (int32_t n; (n = fs_read(h, buf, sizeof buf)) > 0;) s.append(buf, (size_t)n);
    fs_close(h);
    return s;
}

TEST(RamdrivePack, NameOrder) {
    const struct {
        const char *a, *b;
        int sign;
    } rows[] = {
        {"a", "a", 0},         {"a", "A", 0},        {"Www/X", "www/x", 0}, {"a", "a/b", -1},
        {"a/b", "a.b", -1},    {"a/b", "a b", -1},   {"a/z", "a!", -1},     {"a/b", "ab", -1},
        {"B", "a", 1},         {"_", "a", -1},       {"Z", "_", 1},         {"a\x01", "a/", 1},
        {"a\x2e", "a\x2f", 1}, {"\xc3\xa9", "z", 1}, {"", "a", -1},         {"a/b/c", "a/bc", -1},
    };
    for (const auto &row : rows) {
        int got = fs_name_order(row.a, row.b);
        EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, row.sign) << row.a << " vs " << row.b;
        int back = fs_name_order(row.b, row.a);
        EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -row.sign) << row.b << " vs " << row.a;
    }
}

// Entries 1 .. n in list order, block 0 and the entry blocks first, each
// chain a run of ascending blocks right after the one before, no block to
// spare; the image passes the check and reads back.
TEST(RamdrivePack, LayoutAndReadBack) {
    site s = sample();
    packing p;
    ASSERT_EQ(pack(s, 128, 16, 0, &p), 0);
    uint8_t *img = p.image.data();
    ASSERT_EQ(fs_image_check(img), 0) << rdt::image_dump(img);
    EXPECT_EQ(hdr_image_size(img), p.image.size());
    const uint32_t per = hdr_entries_per_block(img);
    EXPECT_EQ(per, 2u) << "names widen to fill the block: 128 / 64";
    EXPECT_EQ(get32(img + HDR_FREE_BLOCKS), 0u);
    std::vector<uint32_t> list = rdt::entry_list(img);
    ASSERT_EQ(list.size(), s.names.size());
    uint32_t next_block = (uint32_t)((s.names.size() + 1 + per - 1) / per);
    for (uint32_t i = 0; i < list.size(); i++) {
        EXPECT_EQ(list[i], i + 1);
        const uint8_t *e = fs_entry_at(img, list[i]);
        EXPECT_STREQ(ent_name(e), s.names[i].c_str());
        std::vector<uint32_t> blocks = rdt::chain(img, ent_first_block(e));
        for (uint32_t b : blocks) EXPECT_EQ(b, next_block++) << s.names[i];
    }
    EXPECT_EQ(next_block, hdr_blocks(img));
    EXPECT_EQ(fs_sorted_entries(img), s.names.size());
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(img, 1), 0);
    EXPECT_EQ(fs_state.drives[0].sorted, s.names.size());
    for (size_t i = 0; i < s.names.size(); i++) {
        fs_info info;
        ASSERT_EQ(fs_stat(s.names[i].c_str(), &info), 0) << s.names[i];
        EXPECT_EQ(info.attributes, s.folders[i] ? FS_ATTR_DIRECTORY : FS_ATTR_FILE_READ_ONLY);
        EXPECT_EQ(info.date, 2001u | 2u << 16 | 3u << 24);
        EXPECT_EQ(info.time, 4u | 5u << 8 | 6u << 16);
        if (!s.folders[i]) {
            EXPECT_EQ(read_all(s.names[i].c_str()), s.data[i]) << s.names[i];
        }
    }
    fs_shutdown();
}

// A larger size puts the blocks beyond on the free list, and the slots
// after the last entry on the free-entry list: mounted writable, the image
// takes new files and stays sound.
TEST(RamdrivePack, GivenSizeLeavesFreeSpaceThatWorks) {
    site s = sample();
    packing small, large;
    ASSERT_EQ(pack(s, 256, 16, 0, &small), 0);
    ASSERT_EQ(pack(s, 256, 16, (uint32_t)small.image.size() + 10 * 256 + 100, &large), 0);
    uint8_t *img = large.image.data();
    ASSERT_EQ(fs_image_check(img), 0) << rdt::image_dump(img);
    EXPECT_EQ(rdt::free_blocks(img).size(), 10u);
    EXPECT_EQ(rdt::free_entries(img).size(), hdr_entries_per_block(img) * 2 - 1 - s.names.size());
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(img, 0), 0);
    EXPECT_EQ(fs_state.drives[0].sorted, 0u) << "a writable drive changes: never looked up by halving";
    for (int i = 0; i < 8; i++) {
        std::string name = "www/new" + std::to_string(i);
        int32_t h = fs_open(name.c_str(), FS_CREATE | FS_TRUNCATE);
        ASSERT_GE(h, 0) << name;
        EXPECT_EQ(fs_write(h, std::string(200, 'n').data(), 200), 200);
        fs_close(h);
    }
    EXPECT_EQ(read_all("www/index.html"), "<h1>hi</h1>");
    EXPECT_EQ(read_all("www/new7"), std::string(200, 'n'));
    EXPECT_EQ(fs_image_check(img), 0) << rdt::image_dump(img);
    fs_shutdown();
}

TEST(RamdrivePack, Refusals) {
    struct row {
        const char *what;
        std::vector<std::string> names;
        uint32_t size_less; // bytes short of the smallest image
        int reads_left, writes_left;
        size_t written; // bytes out before the refusal
    };
    std::string longest(29, 'n'); // names of 32 characters: 31 and the terminator
    const row rows[] = {
        {"names out of order", {"www", "www/b", "www/a"}, 0, -1, -1, 0},
        {"the same name in another case", {"www", "www/A", "www/a"}, 0, -1, -1, 0},
        {"a folder after what it holds", {"www/a", "www"}, 0, -1, -1, 0},
        {"an image too small", {"www", "www/a"}, 128, -1, -1, 0},
        {"a name too long", {"www", "ww/" + longest}, 0, -1, -1, 0},
        {"an empty name", {"", "www"}, 0, -1, -1, 0},
        {"the source failing", {"www", "www/a"}, 0, 1, -1, 384},
        {"the sink failing", {"www", "www/a"}, 0, -1, 1, 128},
    };
    for (const row &r : rows) {
        site s;
        for (const std::string &n : r.names) s.add(n, n == "www", n == "www" ? "" : std::string(500, 'x'));
        packing p;
        p.reads_left = r.reads_left;
        p.writes_left = r.writes_left;
        p.s = &s;
        const fs_pack_entry *t = s.table();
        uint64_t smallest = fs_pack_size(128, 32, t, (uint32_t)s.names.size());
        if (std::string(r.what) == "a name too long" || std::string(r.what) == "an empty name") {
            EXPECT_EQ(smallest, 0u) << r.what;
            smallest = 1024;
        }
        std::vector<uint8_t> scratch(128);
        fs_pack_io io{&p, source, sink};
        EXPECT_EQ(fs_pack_write((uint32_t)(smallest - r.size_less), 128, 32, t, (uint32_t)s.names.size(), &io,
                                scratch.data()),
                  -1)
            << r.what;
        EXPECT_EQ(p.image.size(), r.written) << r.what;
    }
    // The longest name that fits.
    site s;
    s.add("ww/" + std::string(28, 'n'), false, "x");
    packing p;
    EXPECT_EQ(pack(s, 128, 32, 0, &p), 0);
}

// Probes around every name: the name in other cases, with a character more
// or less, cut at each '/', and names between neighbours.
std::vector<std::string> probes(const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const std::string &n : names) {
        std::string upper = n, lower = n;
        for (char &c : upper) c = (char)toupper((unsigned char)c);
        for (char &c : lower) c = (char)tolower((unsigned char)c);
        for (const std::string &p :
             {n, upper, lower, n + "x", n + "/", n + " ", n.substr(0, n.size() - 1), n + "/zz", "a" + n, n + "\x7f"})
            out.push_back(p);
        for (size_t at = n.find('/'); at != std::string::npos; at = n.find('/', at + 1)) out.push_back(n.substr(0, at));
    }
    return out;
}

// The entry each probe finds, with the image mounted as `read_only`, and
// how the drive looks names up there: 2 through the index, 1 by halving, 0
// by the walk.
std::vector<uint32_t> lookups(std::vector<uint8_t> image, bool read_only, const std::vector<std::string> &ps,
                              int *how) {
    std::vector<uint32_t> found;
    EXPECT_EQ(fs_init(0, 0, 0), 0);
    EXPECT_EQ(fs_mount(image.data(), read_only), 0);
    const fs_drive &d = fs_state.drives[0];
    *how = d.index.first_block ? 2 : d.sorted ? 1 : 0;
    for (const std::string &p : ps) found.push_back(fs_find_entry(nullptr, p.c_str()));
    fs_shutdown();
    return found;
}

// Names that differ in case, in '/' against the characters around it, in
// prefixes, in bytes above 127, and in folders of one and of many names.
site tricky_site() {
    site s;
    std::vector<std::string> names = {"w",       "w/ A",   "w/!",    "w/a",        "w/a b",       "w/a.b", "w/a/b",
                                      "w/a/b/c", "w/a/bc", "w/a0",   "w/ab",       "w/B",         "w/b/_", "w/b/z",
                                      "w/Z",     "w/_",    "w/\x7f", "w/\xc3\xa9", "w/\xc3\xa9/x"};
    for (int i = 0; i < 300; i++) names.push_back("w/many/f" + std::to_string(1000 + i));
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return fs_name_order(a.c_str(), b.c_str()) < 0; });
    for (const std::string &n : names) s.add(n, false, n);
    return s;
}

// The index and the halving find what the walk over the entry list finds,
// for every probe of the tricky names.
TEST(RamdrivePack, LookupsFindWhatTheWalkFinds) {
    site s = tricky_site();
    packing p;
    ASSERT_EQ(pack(s, 512, 16, 0, &p), 0);
    uint8_t *img = p.image.data();
    // The index: a hidden last entry, its chain the last run of blocks.
    const uint32_t n = (uint32_t)s.names.size();
    const uint8_t *ix = fs_entry_at(img, n + 1);
    EXPECT_EQ(ent_flags(ix), ENTRY_HIDDEN);
    EXPECT_STREQ(ent_name(ix), "*");
    EXPECT_EQ(ent_size(ix), 1024u * 4) << "twice the entries, rounded up to a power of two";
    std::vector<uint32_t> run = rdt::chain(img, ent_first_block(ix));
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back(), hdr_blocks(img) - 1);
    std::vector<std::string> ps = probes(s.names);
    int indexed = -1, halving = -1, walking = -1;
    std::vector<uint32_t> want = lookups(p.image, false, ps, &walking);
    std::vector<uint32_t> a = lookups(p.image, true, ps, &indexed);
    // A bucket cleared: the index fails the mount's check, halving remains.
    std::vector<uint8_t> spoiled = p.image;
    uint8_t *bucket = fs_block_at(spoiled.data(), run[0]) + BLOCK_LINK;
    while (get32(bucket) == 0) bucket += 4;
    put32(bucket, 0);
    std::vector<uint32_t> b = lookups(spoiled, true, ps, &halving);
    EXPECT_EQ(indexed, 2);
    EXPECT_EQ(halving, 1);
    EXPECT_EQ(walking, 0);
    ASSERT_EQ(a.size(), want.size());
    ASSERT_EQ(b.size(), want.size());
    size_t hits = 0;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(a[i], want[i]) << "index: '" << ps[i] << "'";
        EXPECT_EQ(b[i], want[i]) << "halving: '" << ps[i] << "'";
        hits += want[i] != 0;
    }
    EXPECT_GT(hits, 3 * s.names.size()) << "each name in three cases, its folders";
}

// An index that does not find every entry, or holds more, is never used:
// the image still mounts and its names are found by halving or the walk.
TEST(RamdrivePack, IndexFailingItsCheckIsLeftAside) {
    site s = tricky_site();
    packing p;
    ASSERT_EQ(pack(s, 512, 16, 0, &p), 0);
    const uint32_t n = (uint32_t)s.names.size();
    const struct {
        const char *what;
        int change, how; // how: 1 halving, 0 the walk
    } rows[] = {
        {"an empty bucket set", 0, 1},     {"a bucket naming an entry past the last", 1, 1},
        {"two buckets swapped", 2, 1},     {"a bucket count not a power of two", 3, 1},
        {"the index entry renamed", 4, 0}, {"the index entry not hidden", 5, 0},
    };
    for (const auto &row : rows) {
        std::vector<uint8_t> image = p.image;
        uint8_t *img = image.data();
        uint8_t *ix = fs_entry_at(img, n + 1);
        uint8_t *first = fs_block_at(img, ent_first_block(ix)) + BLOCK_LINK;
        uint8_t *empty = first, *used = first;
        while (get32(empty) != 0) empty += 4;
        while (get32(used) == 0) used += 4;
        if (row.change == 0) put32(empty, 1);
        if (row.change == 1) put32(used, n + 1);
        if (row.change == 2) {
            // Far apart (the first block's buckets against the last's), so
            // that neither lies within the other's probes.
            std::vector<uint32_t> run = rdt::chain(img, ent_first_block(ix));
            uint8_t *far = fs_block_at(img, run.back()) + BLOCK_LINK;
            while (get32(far) == 0) far += 4;
            uint32_t x = get32(used);
            put32(used, get32(far));
            put32(far, x);
        }
        if (row.change == 3) put32(ix + ENT_SIZE, ent_size(ix) - 4);
        if (row.change == 4) ent_name(ix)[0] = '?';
        if (row.change == 5) put32(ix + ENT_FLAGS, 0);
        ASSERT_EQ(fs_image_check(img), 0) << row.what;
        ASSERT_EQ(fs_init(0, 0, 0), 0);
        ASSERT_EQ(fs_mount(img, 1), 0) << row.what;
        const fs_drive &d = fs_state.drives[0];
        EXPECT_EQ(d.index.first_block, 0u) << row.what;
        EXPECT_EQ(d.sorted ? 1 : 0, row.how) << row.what;
        uint32_t missing = 0;
        for (uint32_t e = 1; e <= n; e++) missing += fs_find_entry(nullptr, s.names[e - 1].c_str()) != e;
        EXPECT_EQ(missing, 0u) << row.what;
        EXPECT_EQ(fs_find_entry(nullptr, "w/many/f999"), 0u) << row.what;
        fs_shutdown();
    }
}

// Images of the drive's own calls, entries in the order they were made,
// mount as before and are walked; so is a packed image whose order a byte
// changed.
TEST(RamdrivePack, OtherImagesAreWalked) {
    ASSERT_EQ(fs_init(16384, 128, 28), 0);
    for (const char *d : {"www", "www/z", "www/a"}) ASSERT_EQ(fs_mkdir(d), 0);
    for (const char *f : {"www/z/2.txt", "www/a/1.txt", "www/index.html"}) {
        int32_t h = fs_open(f, FS_CREATE | FS_TRUNCATE);
        ASSERT_GE(h, 0);
        fs_write(h, f, (int32_t)strlen(f));
        fs_close(h);
    }
    uint32_t size = 0;
    uint8_t *img = (uint8_t *)fs_get_image(&size);
    ASSERT_NE(img, nullptr);
    std::vector<uint8_t> copy(img, img + size);
    fs_release_image();
    fs_shutdown();
    EXPECT_EQ(fs_sorted_entries(copy.data()), 0u);
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(copy.data(), 1), 0);
    EXPECT_EQ(fs_state.drives[0].sorted, 0u);
    for (const char *f : {"www/z/2.txt", "www/a/1.txt", "www/index.html"}) EXPECT_EQ(read_all(f), f);
    fs_shutdown();

    site s = sample();
    packing p;
    ASSERT_EQ(pack(s, 128, 16, 0, &p), 0);
    uint8_t *e = fs_entry_at(p.image.data(), 4); // "www/A b.txt" becomes "www/Z b.txt"
    ASSERT_STREQ(ent_name(e), "www/A b.txt");
    ent_name(e)[4] = 'Z';
    EXPECT_EQ(fs_sorted_entries(p.image.data()), 0u);
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(p.image.data(), 1), 0);
    EXPECT_EQ(read_all("www/Z b.txt"), "space");
    EXPECT_EQ(read_all("www/index.html"), "<h1>hi</h1>");
    fs_shutdown();
}

// What tells versions of a file apart: the content tag that the writer
// stored (FNV-1a of the bytes), only the stamp on an image written without
// tags, and a tag that every change renews on a writable drive, also for
// a file of a writable image whose slot held a content tag.
TEST(RamdrivePack, VersionsOfFiles) {
    EXPECT_EQ(fs_content_hash(FS_HASH_START, (const uint8_t *)"", 0), 2166136261u);
    EXPECT_EQ(fs_content_hash(FS_HASH_START, (const uint8_t *)"a", 1), 0xe40c292cu) << "FNV-1a of \"a\"";
    EXPECT_EQ(fs_content_hash(fs_content_hash(FS_HASH_START, (const uint8_t *)"fo", 2), (const uint8_t *)"obar", 4),
              0xbf9cf968u)
        << "FNV-1a of \"foobar\" in two pieces";
    for (bool tagged : {true, false}) {
        site s = sample();
        s.tagged = tagged;
        packing p;
        ASSERT_EQ(pack(s, 128, 16, 0, &p), 0);
        ASSERT_EQ(fs_init(0, 0, 0), 0);
        ASSERT_EQ(fs_mount(p.image.data(), 1), 0);
        for (size_t i = 0; i < s.names.size(); i++) {
            if (s.folders[i]) continue;
            int32_t h = fs_open(s.names[i].c_str(), FS_READ_ONLY);
            ASSERT_GE(h, 0);
            fs_version v;
            ASSERT_EQ(fs_version_of(h, &v), 0);
            EXPECT_EQ(v.kind, tagged ? (uint32_t)FS_VERSION_CONTENT : (uint32_t)FS_VERSION_STAMP) << s.names[i];
            EXPECT_EQ(v.tag, tagged ? s.entries[i].hash : 0u) << s.names[i];
            EXPECT_EQ(v.size, s.data[i].size());
            EXPECT_EQ(v.date, 2001u | 2u << 16 | 3u << 24);
            EXPECT_EQ(v.time, 4u | 5u << 8 | 6u << 16) << "the tag's kind is not part of the time";
            fs_info info;
            ASSERT_EQ(fs_stat(s.names[i].c_str(), &info), 0);
            EXPECT_EQ(info.time, v.time);
            fs_close(h);
            EXPECT_EQ(fs_version_of(h, &v), -1) << "a closed handle";
        }
        fs_shutdown();
    }

    // A writable drive: each change gives the file a new tag.
    site s = sample();
    packing p;
    ASSERT_EQ(pack(s, 128, 16, 16384, &p), 0);
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(p.image.data(), 0), 0);
    std::vector<uint32_t> seen;
    auto tag_of = [&](const char *name) {
        int32_t h = fs_open(name, FS_READ_ONLY);
        fs_version v{};
        EXPECT_EQ(fs_version_of(h, &v), 0) << name;
        EXPECT_EQ(v.kind, (uint32_t)FS_VERSION_CHANGES) << name;
        fs_close(h);
        return v.tag;
    };
    uint32_t before = tag_of("www/B");
    int32_t w = fs_open("www/B", FS_WRITE_ONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(fs_write(w, "x", 1), 1);
    fs_close(w);
    uint32_t written = tag_of("www/B");
    EXPECT_NE(written, before) << "a write";
    w = fs_open("www/B", FS_WRITE_ONLY);
    ASSERT_EQ(fs_seek(w, 5000, 0), 5000);
    fs_close(w);
    uint32_t grown = tag_of("www/B");
    EXPECT_NE(grown, written) << "growth by seeking";
    w = fs_open("www/B", FS_WRITE_ONLY);
    ASSERT_EQ(fs_write(w, "", 0), 0);
    fs_close(w);
    EXPECT_EQ(tag_of("www/B"), grown) << "nothing written, nothing changed";
    w = fs_open("www/B", FS_WRITE_ONLY | FS_TRUNCATE);
    fs_close(w);
    uint32_t emptied = tag_of("www/B");
    EXPECT_NE(emptied, grown) << "emptied";
    w = fs_open("www/new", FS_WRITE_ONLY | FS_CREATE);
    ASSERT_EQ(fs_write(w, "new", 3), 3);
    fs_close(w);
    uint32_t fresh = tag_of("www/new");
    ASSERT_EQ(fs_replace("www/B", "www/new"), 0);
    uint32_t replaced = tag_of("www/B");
    EXPECT_NE(replaced, emptied) << "replaced";
    EXPECT_NE(replaced, fresh) << "the replacement under the old name";
    for (uint32_t t : {before, written, grown, emptied, fresh}) EXPECT_NE(t, replaced);
    fs_shutdown();
}

} // namespace
