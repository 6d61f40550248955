// The name space: path joining and cleaning, the names that opens, stats and
// directories resolve to, name limits, letter case and entry information.
#include "tests/ramdrive_support/ramdrive_test_util.h"

using namespace rdt;

namespace {

// -------------------------------------------------------------- joining ----

struct join_row {
    // rc is the length of the joined path, or -1 with an empty result. Without a name (null) the
    // directory is cleaned alone, which differs from an empty name: "a" with "" gives "a/".
    const char *dir, *name;
    int32_t rc;
    const char *out;
};

// The two parts follow different rules. The directory is cleaned: both slashes become single '/'
// marks, "." goes, ".." takes the part before it along, as in "a/b/../c" to "a/c", and one at the
// top is dropped. Wildcards are refused there, as is a directory that cleans to nothing when no
// name follows. The name loses leading spaces but keeps its wildcards and inner backslashes. A
// name that starts with a slash replaces the directory and is itself cleaned.
const join_row join_rows[] = {
    {"a//b", nullptr, 3, "a/b"},
    {"a\\b/c", nullptr, 5, "a/b/c"},
    {"/a/b/c", nullptr, 5, "a/b/c"},
    {" \\/a", nullptr, 1, "a"},
    {"./x", nullptr, 1, "x"},
    {"../x", nullptr, 1, "x"},
    {"..", nullptr, -1, ""},
    {"a/b/../c", nullptr, 3, "a/c"},
    {"a/./c", nullptr, 3, "a/c"},
    {"a/b/..", nullptr, 1, "a"},
    {"a/..", nullptr, -1, ""},
    {"a/../../b", nullptr, 1, "b"},
    {".x/...", nullptr, 6, ".x/..."},
    {"a/", nullptr, 1, "a"},
    {"a*", nullptr, -1, ""},
    {"a/b?", nullptr, -1, ""},
    {"", nullptr, -1, ""},
    {"a", "", 2, "a/"},
    {"", "", 0, ""},
    {"a", "x.txt", 7, "a/x.txt"},
    {"a", " *.txt", 7, "a/*.txt"},
    {"a", "b\\.\\c", 7, "a/b\\.\\c"},
    {"a", ".", -1, ""},
    {"a", "..", -1, ""},
    {"a", "/b//c", 3, "b/c"},
    {"a", "\\b", 1, "b"},
};

TEST(RamdriveJoin, Table) {
    for (const join_row &r : join_rows) {
        SCOPED_TRACE(std::string("dir '") + r.dir + "' name '" + (r.name ? r.name : "(none)") + "'");
        char out[FS_PATH_MAX + 8];
        // The buffer is larger than a path may be and filled with a marker, so that a write just
        // past FS_PATH_MAX shows.
        memset(out, '#', sizeof out);
        EXPECT_EQ(fs_join_path(out, r.dir, r.name), r.rc);
        EXPECT_STREQ(out, r.out);
        EXPECT_EQ(out[FS_PATH_MAX], '#');
        // The same join in place.
        char same[FS_PATH_MAX];
        snprintf(same, sizeof same, "%s", r.dir);
        // Output and directory are the same buffer, so the join must not overwrite characters that
        // it has yet to read.
        EXPECT_EQ(fs_join_path(same, same, r.name), r.rc);
        EXPECT_STREQ(same, r.out);
    }
}

TEST(RamdriveJoin, LengthLimits) {
    char out[FS_PATH_MAX];
    std::string dir252(252, 'd'), dir253(253, 'd');
    // A directory may have 252 characters. The whole path may have 255, which is why a name of two
    // still fits after the '/' and one of three does not.
    EXPECT_EQ(fs_join_path(out, dir252.c_str(), nullptr), 252);
    EXPECT_EQ(fs_join_path(out, dir253.c_str(), nullptr), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(fs_join_path(out, dir252.c_str(), "ab"), 255) << "252 + '/' + 2 characters";
    EXPECT_EQ(fs_join_path(out, dir252.c_str(), "abc"), -1) << "would not fit with its terminator";
    std::string dots = std::string(252, 'd') + "/..";
    EXPECT_EQ(fs_join_path(out, dots.c_str(), nullptr), -1) << "characters taken at 252 fail";
}

// ------------------------------------------------- names through the API ----

struct name_row {
    const char *path;
    const char *stored; // null: refused
};

// The path is split at its last '/'. The part before it is cleaned and must then name an existing
// folder, so "nodir/x" and "file/x" fail, while "/img/./x/../logo.gif" works without a folder "x"
// because the ".." removes it before the lookup. The last part stays as written: "img\logo.gif"
// has no '/' and keeps its backslash, and "." alone is a plain name, yet "x/." is refused.
const name_row name_rows[] = {
    {"a//x", "a/x"},
    {"a\\b/c", "a/b/c"},
    {"/a/b/c", "a/b/c"},
    {"./x", "x"},
    {"../x", "x"},
    {"a/b/../c", "a/c"},
    {"a/./c", "a/c"},
    {"/img/./x/../logo.gif", "img/logo.gif"},
    {" \tindex.html", "index.html"},
    {"\x80\x01/\\top", "top"},
    {"img\\logo.gif", "img\\logo.gif"},
    {".", "."},
    {"..", ".."},
    {".x", ".x"},
    {"a/...", "a/..."},
    {"A/B/Mixed", "A/B/Mixed"},
    {"a/..", nullptr},
    {"x/.", nullptr},
    {"nodir/x", nullptr},
    {"file/x", nullptr},
    {"a/b/sub/x", nullptr},
    {"a?/x", nullptr},
    {"", nullptr},
    {"/", nullptr},
};

class Names : public DemoDrive {
  protected:
    void SetUp() override {
        // The base comes first, as it sets up the drive that the folders and the file below go on.
        DemoDrive::SetUp();
        ASSERT_EQ(fs_mkdir("a"), 0);
        ASSERT_EQ(fs_mkdir("a/b"), 0);
        ASSERT_EQ(fs_mkdir("img"), 0);
        ASSERT_TRUE(put_file("file", "f"));
    }
};

TEST_F(Names, OpenCreatesTheCleanedName) {
    for (const name_row &r : name_rows) {
        SCOPED_TRACE(std::string("path '") + r.path + "'");
        // The count tells a refusal that left a half-made entry behind from one that changed
        // nothing.
        size_t entries = entry_list(img).size();
        int32_t h = fs_open(r.path, FS_CREATE);
        if (!r.stored) {
            EXPECT_EQ(h, -1);
            EXPECT_EQ(entry_list(img).size(), entries);
            continue;
        }
        ASSERT_GE(h, 0);
        fs_close(h);
        EXPECT_EQ(entry_list(img).size(), entries + 1);
        EXPECT_NE(entry_named(img, r.stored), 0u) << image_dump(img);
        fs_info info;
        EXPECT_EQ(fs_stat(r.path, &info), 0) << "the same path finds it again";
        // Several rows lead to the same name, such as "x" or "a/c". Without the removal the next
        // one would open the existing file and the count would not grow.
        EXPECT_EQ(fs_remove(r.stored), 0);
    }
}

TEST_F(Names, StatResolvesLikeOpen) {
    // The sizes 3, 2 and 1 tell "a/b/c", "a/c" and "file" apart, so the size found shows which
    // file a path led to.
    ASSERT_TRUE(put_file("a/b/c", "abc"));
    ASSERT_TRUE(put_file("a/c", "ac"));
    const struct {
        const char *path;
        int32_t rc;
        uint32_t size;
    } rows[] = {
        {"a\\b/c", 0, 3},    {"/a//b/./c", 0, 3}, {"A/B/C", 0, 3},   {"a/b/../c", 0, 2},
        {"a/b/c/..", -1, 0}, {"a/b/x", -1, 0},    {"b/c", -1, 0},    {"", -1, 0},
        {nullptr, -1, 0},    {"FILE", 0, 1},      {"a/b/c?", -1, 0}, {"a/b*/c", -1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path ? r.path : "(null)");
        fs_info info{9, 9, 9, 9};
        ASSERT_EQ(fs_stat(r.path, &info), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(info.size, r.size);
        }
    }
    std::string longest(255, 'x'), too_long(256, 'x');
    fs_info info;
    EXPECT_EQ(fs_open(too_long.c_str(), FS_CREATE), -1);
    EXPECT_EQ(fs_stat(too_long.c_str(), &info), -1);
    // 255 characters are an acceptable path, but the demo drive stores names of at most 31.
    EXPECT_EQ(fs_open(longest.c_str(), FS_CREATE), -1) << "longer than the drive's names";
}

TEST_F(Names, MkdirCleansLikeADirectoryPart) {
    const struct {
        const char *path;
        int32_t rc;
        const char *stored;
    } rows[] = {
        {"p/q/r", 0, "p/q/r"},                                                // its parent need not exist
        {"  /d1//", 0, "d1"},  {"d2\\.\\e", 0, "d2/e"}, {"Img", -1, nullptr}, // 'img' exists
        {"FILE", -1, nullptr}, {"", -1, nullptr},       {"/", -1, nullptr},
        {"..", -1, nullptr},   {"x?", -1, nullptr},     {"a/*", -1, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        size_t entries = entry_list(img).size();
        // Unlike an open, mkdir cleans the whole path, its last part included, so "d2\.\e" becomes
        // "d2/e" and ".." alone is refused.
        ASSERT_EQ(fs_mkdir(r.path), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(entry_list(img).size(), entries);
            continue;
        }
        uint32_t e = entry_named(img, r.stored);
        ASSERT_NE(e, 0u) << image_dump(img);
        EXPECT_EQ(ent_flags(fs_entry_at(img, e)), ENTRY_DIRECTORY);
    }
    EXPECT_EQ(fs_mkdir(nullptr), -1);
}

TEST_F(DemoDrive, NameLimitOfTheDemoDrive) {
    // The name field of 32 bytes includes the terminator, so 31 characters are the longest name.
    std::string n31(31, 'n'), n32(32, 'n');
    int32_t h = fs_open(n31.c_str(), FS_CREATE);
    EXPECT_GE(h, 0);
    fs_close(h);
    EXPECT_EQ(fs_open(n32.c_str(), FS_CREATE), -1);
    EXPECT_EQ(fs_mkdir(("d" + n31).c_str()), -1);
    // One 'd' and 30 times 'n' make 31 characters, the same limit for folders as for files; the
    // line before has 32.
    EXPECT_EQ(fs_mkdir(("d" + n31.substr(1)).c_str()), 0);
    EXPECT_EQ(entry_list(img).size(), 2u);
}

// ----------------------------------------------------------- information ----

TEST_F(DemoDrive, StatRecords) {
    ASSERT_TRUE(put_file("index.html", std::string(700, 'i')));
    ASSERT_EQ(fs_mkdir("img"), 0);
    fs_info info;
    ASSERT_EQ(fs_stat("INDEX.HTML", &info), 0);
    EXPECT_EQ(info.attributes, 0x100600u);
    EXPECT_EQ(info.size, 700u);
    EXPECT_EQ(info.date, date_of(frozen_clock::now));
    EXPECT_EQ(info.time, time_of(frozen_clock::now));
    // The date is spelt out as well, so that a mistake in date_of cannot hide: the year is in the
    // low 16 bits, the month in the next 8 and the day in the top 8.
    EXPECT_EQ(info.date, 2024u | 5u << 16 | 17u << 24);
    ASSERT_EQ(fs_stat("img", &info), 0);
    EXPECT_EQ(info.attributes, 0x40000u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(fs_stat("img", nullptr), -1);
}

TEST_F(DemoDrive, StampKeptWithoutAClockAndRenewedByTruncation) {
    ASSERT_TRUE(put_file("f", "one"));
    fs_info info;
    // The clock moves on after the file was written, so a changed stamp can be traced to the call
    // that set it.
    frozen_clock::now = {2025, 12, 31, 23, 59, 58};
    int32_t h = fs_open("f", FS_CREATE); // opening does not stamp
    fs_close(h);
    ASSERT_EQ(fs_stat("f", &info), 0);
    EXPECT_EQ(info.date, 2024u | 5u << 16 | 17u << 24);
    ASSERT_TRUE(put_file("f", "two")); // truncation stamps anew
    ASSERT_EQ(fs_stat("f", &info), 0);
    EXPECT_EQ(info.date, 2025u | 12u << 16 | 31u << 24);
    // The time packs the hour in the low byte, the minute in the next and the second in the third.
    EXPECT_EQ(info.time, 23u | 59u << 8 | 58u << 16);
    // The contents still change below, and only the stamp has to stay as it was.
    frozen_clock::available = false;
    ASSERT_TRUE(put_file("f", "three"));
    ASSERT_EQ(fs_stat("f", &info), 0);
    EXPECT_EQ(info.time, 23u | 59u << 8 | 58u << 16) << "without a clock the stamp stays";
}

TEST(RamdriveNames, FileOnAWriteProtectedDrive) {
    std::vector<uint8_t> image = make_image(4096, 256, 20, [] { put_file("ro.txt", "12345"); });
    // A writable drive with free space comes first, so the refusals below are due to the name on
    // the protected drive and not to a lack of room.
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    fs_info info;
    ASSERT_EQ(fs_stat("RO.TXT", &info), 0);
    // The same file on a writable drive reports 0x100600; write protection takes away the bit
    // 0x200.
    EXPECT_EQ(info.attributes, 0x100400u);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(fs_mkdir("ro.txt"), -1) << "a name on any drive cannot be created again";
    EXPECT_EQ(fs_open("ro.txt", FS_CREATE | FS_TRUNCATE), -1);
    fs_shutdown();
}

} // namespace
