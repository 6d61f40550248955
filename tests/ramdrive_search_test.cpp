// Directory search over both drives, its slots and its tolerance of removal,
// fs_rmdir and fs_rename, and the refusal of every call before fs_init.
#include "tests/ramdrive_support/ramdrive_test_util.h"

using namespace rdt;

namespace {

// Every "name:attributes" the search for `pattern` reports, in order; "-1"
// when fs_find_first refuses.
std::string listing(const char *pattern) {
    // `d` already holds the first match when fs_find_first succeeds, so the loop appends before it
    // asks for the next one. It ends when fs_find_next fails, which also releases the slot, so no
    // fs_find_close is needed here.
    fs_find_data d;
    int32_t s = fs_find_first(pattern, &d);
    if (s < 0) return "-1";
    std::string out;
    do out += std::string(out.empty() ? "" : " ") + d.found_name + ":" + std::to_string(d.attributes);
    while (fs_find_next(s, &d) == 0);
    return out;
}

// Looks straight into the shared fs_state: a negative drive marks a slot that no search holds. `s`
// must be a valid index, as nothing checks it.
bool slot_free(int s) { return fs_state.searches[s].drive < 0; }

TEST_F(DemoDrive, SingleFileOfTheDemo) {
    ASSERT_TRUE(put_file("index.html", std::string(1234, 'i')));
    fs_find_data d;
    // Filling the struct with 0x5A first means a field the search leaves unwritten cannot pass as
    // the expected 0, as with the attributes.
    memset(&d, 0x5A, sizeof d);
    ASSERT_EQ(fs_find_first("*", &d), 0);
    EXPECT_EQ(d.attributes, 0u);
    EXPECT_EQ(d.size, 1234u);
    // The date packs year, month and day from the low bits up: 2024, 5, 17 gives 0x110507E8. The
    // time packs hour, minute and second the same way: 13:45:30 gives 0x1E2D0D.
    EXPECT_EQ(d.date, date_of(frozen_clock::now));
    EXPECT_EQ(d.time, time_of(frozen_clock::now));
    EXPECT_STREQ(d.found_name, "index.html");
    EXPECT_FALSE(slot_free(0));
    // The call that finds nothing more also ends the search, which is why the same call two lines
    // below is refused for a different reason.
    EXPECT_EQ(fs_find_next(0, &d), -1);
    EXPECT_TRUE(slot_free(0));
    EXPECT_EQ(fs_find_next(0, &d), -1) << "a free slot";
}

// Adds a small tree to the demo drive. Searches report entries in creation order, so the order of
// the calls in SetUp decides the expected strings in the tests below.
class Tree : public DemoDrive {
  protected:
    void SetUp() override {
        // The base SetUp runs fs_init, without which the calls below would be refused.
        DemoDrive::SetUp();
        ASSERT_EQ(fs_mkdir("dir"), 0);
        ASSERT_TRUE(put_file("dir/a", "aa"));
        ASSERT_EQ(fs_mkdir("dir/sub"), 0);
        ASSERT_TRUE(put_file("dir/sub/x", "xxx"));
        ASSERT_TRUE(put_file("top", "t"));
    }
};

// Each expected item is name:attributes, where 8 is a directory and 0 a plain file. Names come
// back as stored and without their path, so "DIR/A" reports "a".
TEST_F(Tree, PatternsReportOneLevel) {
    const struct {
        const char *pattern, *expect;
    } rows[] = {
        {"*", "dir:8 top:0"},
        {"*.txt", "dir:8 top:0"}, // after the '*' nothing counts
        {"/dir/*", "a:0 sub:8"},
        {"dir/s*", "sub:8"},
        {"DIR/A", "a:0"},
        {"dir/sub/*", "x:0"},
        {"dir/sub/../*", "a:0 sub:8"},
        {"dir\\*", "-1"}, // a root name: only '/' splits
        {"t*", "top:0"},
        {"dir", "dir:8"},
        {"dir/b*", "-1"},
        {"nodir/*", "-1"},
        {"top/*", "-1"}, // not a directory
        {"dir/sub", "sub:8"},
        {"", "-1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.pattern);
        EXPECT_EQ(listing(r.pattern), r.expect);
        // The check covers refused patterns too: a search that fails at fs_find_first must not
        // keep a slot.
        for (int s = 0; s < 10; s++) EXPECT_TRUE(slot_free(s)) << "an exhausted search frees its slot";
    }
    fs_find_data d;
    EXPECT_EQ(fs_find_first(nullptr, &d), -1);
    EXPECT_EQ(fs_find_first("*", nullptr), -1);
}

// The root matches in order are dir, top, u, v. With the search standing on top, removing u must
// make it step on to v, and w, added at the end meanwhile, must still turn up.
TEST_F(Tree, RemovalDuringASearch) {
    ASSERT_TRUE(put_file("u", ""));
    ASSERT_TRUE(put_file("v", ""));
    fs_find_data d;
    int32_t s = fs_find_first("*", &d);
    ASSERT_GE(s, 0);
    ASSERT_STREQ(d.found_name, "dir");
    ASSERT_EQ(fs_find_next(s, &d), 0);
    ASSERT_STREQ(d.found_name, "top");
    ASSERT_TRUE(put_file("w", "")) << "created during the search";
    ASSERT_EQ(fs_remove("u"), 0) << "the entry the search examines next";
    ASSERT_EQ(fs_find_next(s, &d), 0);
    EXPECT_STREQ(d.found_name, "v");
    ASSERT_EQ(fs_find_next(s, &d), 0);
    EXPECT_STREQ(d.found_name, "w");
    EXPECT_EQ(fs_find_next(s, &d), -1);
}

TEST_F(Tree, SlotsAndClose) {
    fs_find_data d;
    // The search number is the slot index, and the lowest free slot is taken, so ten open searches
    // get 0 to 9.
    for (int i = 0; i < 10; i++) ASSERT_EQ(fs_find_first("*", &d), i);
    EXPECT_EQ(fs_find_first("*", &d), -1) << "an eleventh search";
    // fs_find_close returns 0 only if another match was still to come, but it frees the slot
    // either way. Search 3 has seen just dir, so top remains; search 4 is moved on to top first
    // and has nothing left.
    EXPECT_EQ(fs_find_close(3), 0) << "it had a further match";
    EXPECT_TRUE(slot_free(3));
    EXPECT_EQ(fs_find_first("*", &d), 3);
    ASSERT_EQ(fs_find_next(4, &d), 0);
    EXPECT_EQ(fs_find_close(4), -1) << "exhausted";
    EXPECT_TRUE(slot_free(4));
    EXPECT_EQ(fs_find_close(4), -1) << "free";
    EXPECT_EQ(fs_find_close(10), -1);
    EXPECT_EQ(fs_find_close(-1), -1);
    EXPECT_EQ(fs_find_next(10, &d), -1);
    EXPECT_EQ(fs_find_next(0, nullptr), -1);
    EXPECT_EQ(fs_format(0, 0), 0);
    for (int s = 0; s < 10; s++) EXPECT_TRUE(slot_free(s)) << "format frees every slot";
}

TEST(RamdriveSearch, WriteProtectedDriveAfterRowZero) {
    // make_image runs its own fs_init and fs_shutdown, so it has to come before the session of
    // this test.
    std::vector<uint8_t> image = make_image(2048, 256, 20, [] {
        fs_mkdir("pdir");
        put_file("pfile", "12345");
    });
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    ASSERT_TRUE(put_file("top", "t"));
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    // Matches from the first drive precede those of the mounted one. Write protection adds 1 to
    // the attributes: a directory shows 8 + 1 = 9, a file 0 + 1 = 1.
    EXPECT_EQ(listing("*"), "top:0 pdir:9 pfile:1");
    EXPECT_EQ(listing("p*"), "pdir:9 pfile:1");
    fs_info info;
    ASSERT_EQ(fs_stat("pfile", &info), 0);
    EXPECT_EQ(info.attributes, FS_ATTR_FILE_READ_ONLY);
    fs_shutdown();
}

// ----------------------------------------------------- rmdir and rename ----

TEST_F(Tree, Rmdir) {
    EXPECT_EQ(fs_rmdir("dir/sub"), -1) << "holds 'dir/sub/x'";
    EXPECT_EQ(fs_remove("dir/sub/x"), 0);
    // Case, doubled slashes and a trailing slash make no difference to which directory is found.
    EXPECT_EQ(fs_rmdir("DIR//SUB/"), 0);
    EXPECT_EQ(fs_rmdir("dir/sub"), -1) << "gone";
    EXPECT_EQ(fs_rmdir("top"), -1) << "a file";
    EXPECT_EQ(fs_rmdir(""), -1);
    EXPECT_EQ(fs_rmdir("/"), -1);
    EXPECT_EQ(fs_rmdir(nullptr), -1);
    EXPECT_EQ(fs_rmdir("dir/.."), -1) << "the root";
    EXPECT_EQ(fs_rmdir("d*"), -1);
    // Still refused because dir/a is left; it succeeds once that file is removed below.
    EXPECT_EQ(fs_rmdir("dir"), -1);
    ASSERT_EQ(fs_remove("dir/a"), 0);
    EXPECT_EQ(fs_rmdir("dir"), 0);
    EXPECT_EQ(listing("*"), "top:0");
}

TEST(RamdriveSearch, RmdirOnAWriteProtectedDrive) {
    std::vector<uint8_t> image = make_image(2048, 256, 20, [] { fs_mkdir("empty"); });
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    EXPECT_EQ(fs_rmdir("empty"), -1);
    EXPECT_EQ(fs_rename("empty", "full"), -1);
    // The 9 is directory plus write protection, and the listing shows that both refused calls left
    // the entry in place.
    EXPECT_EQ(listing("e*"), "empty:9");
    fs_shutdown();
}

TEST_F(Tree, Rename) {
    fs_info before, after;
    ASSERT_EQ(fs_stat("top", &before), 0);
    // Moves the clock from 13 to 1 o'clock, so a rename that stamped the entry anew would fail the
    // memcmp below. The next fixture's frozen_clock sets the time back.
    frozen_clock::now.hour = 1;
    EXPECT_EQ(fs_rename("top", "dir/Top2"), 0);
    ASSERT_EQ(fs_stat("dir/top2", &after), 0);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "stamp, size and kind stay";
    // entry_named compares with strcmp against the stored full path, so unlike the lookups around
    // it this check is case-sensitive.
    EXPECT_NE(entry_named(img, "dir/Top2"), 0u) << "the new name as written";
    EXPECT_EQ(get_file("dir/top2"), "t");
    EXPECT_EQ(listing("dir/*"), "a:0 sub:8 Top2:0") << "the list position stays";

    int32_t h = fs_open("dir/a", FS_READ_ONLY);
    EXPECT_EQ(fs_rename("dir/a", "b"), -1) << "open";
    // Closing here matters: with the handle open, the refusals below could come from the open file
    // instead of the reason each one tests.
    fs_close(h);
    EXPECT_EQ(fs_rename("dir/a", "DIR/A"), -1) << "the new name is found: it is the same entry";
    EXPECT_EQ(fs_rename("dir/a", "dir/top2"), -1) << "exists";
    EXPECT_EQ(fs_rename("dir/a", std::string(32, 'n').c_str()), -1) << "too long";
    EXPECT_EQ(fs_rename("dir/a", "nodir/a"), -1);
    EXPECT_EQ(fs_rename("dir/a", "x*"), -1);
    EXPECT_EQ(fs_rename("missing", "x"), -1);
    EXPECT_EQ(fs_rename("dir/a", ""), -1);
    EXPECT_EQ(fs_rename(nullptr, "x"), -1);
    EXPECT_EQ(fs_rename("dir/sub", "sub2"), -1) << "a directory that is not empty";
    ASSERT_EQ(fs_remove("dir/sub/x"), 0);
    EXPECT_EQ(fs_rename("dir/sub", "sub2"), 0);
    EXPECT_EQ(listing("*"), "dir:8 sub2:8");
    // 31 characters is the longest name this drive takes; the 32 tried above are refused.
    EXPECT_EQ(fs_rename("dir/a", std::string(31, 'n').c_str()), 0);
}

// --------------------------------------------------- before initialising ----

TEST(RamdriveUninitialised, EveryCallRefuses) {
    fs_find_data d;
    fs_info info;
    char name[9];
    char buf[4];
    // This has already gone through a whole session, so the calls below meet the state that a
    // shutdown leaves behind.
    std::vector<uint8_t> image = make_image(2048, 256, 20);
    EXPECT_EQ(fs_shutdown(), 0);
    EXPECT_EQ(fs_mount(image.data(), 0), -1);
    EXPECT_EQ(fs_format(0, 0), -1);
    EXPECT_EQ(fs_free_space(), 0);
    EXPECT_EQ(fs_get_image(nullptr), nullptr);
    fs_release_image();
    EXPECT_EQ(fs_mkdir("d"), -1);
    EXPECT_EQ(fs_stat("d", &info), -1);
    EXPECT_EQ(fs_open("f", FS_CREATE), -1);
    EXPECT_EQ(fs_open_temp(name, 0), -1);
    fs_close(0);
    EXPECT_EQ(fs_read(0, buf, 4), -1);
    EXPECT_EQ(fs_write(0, buf, 4), -1);
    EXPECT_EQ(fs_seek(0, 0, 0), -1);
    EXPECT_EQ(fs_tell(0), -1);
    EXPECT_EQ(fs_eof(0), -1);
    EXPECT_EQ(fs_remove("f"), -1);
    EXPECT_EQ(fs_replace("f", "g"), -1);
    EXPECT_EQ(fs_find_first("*", &d), -1);
    EXPECT_EQ(fs_find_next(0, &d), -1);
    EXPECT_EQ(fs_find_close(0), -1);
    EXPECT_EQ(fs_rmdir("d"), -1);
    EXPECT_EQ(fs_rename("f", "g"), -1);
    // For this empty image of 2048 bytes the result is two blocks of 256.
    EXPECT_EQ(fs_trim_image(image.data()), 512u) << "works on the image alone";
}

TEST(RamdriveUninitialised, ShutdownForgetsHandlesAndSearches) {
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    ASSERT_TRUE(put_file("f", "x"));
    int32_t h = fs_open("f", FS_READ_ONLY);
    fs_find_data d;
    ASSERT_EQ(fs_find_first("*", &d), 0);
    fs_shutdown();
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    // The handle and the search number both come from the first session, where neither was closed;
    // the second session must not accept them.
    EXPECT_EQ(fs_tell(h), -1);
    EXPECT_EQ(fs_find_next(0, &d), -1);
    EXPECT_EQ(fs_find_first("*", &d), -1) << "a fresh drive";
    fs_shutdown();
}

} // namespace
