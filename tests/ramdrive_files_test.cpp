// File handles: block boundaries, reading, writing and seeking, a full
// drive, the open rules for readers, writers, truncation and exclusive
// creation, temporary names, removal and replacement.
#include "tests/ramdrive_support/ramdrive_test_util.h"

using namespace rdt;

namespace {

// The count comes back through the last argument of fs_last_block; the block it returns is not
// needed here. Looks at the raw image, so it also sees a file whose writer is still open.
uint32_t blocks_of(uint8_t *img, const char *name) {
    uint32_t n = 0;
    fs_last_block(img, entry_named(img, name), &n);
    return n;
}

// ------------------------------------------------------- read and write ----

TEST_F(DemoDrive, BlockBoundaryAt252) {
    // The empty drive offers 7812 bytes, which is 31 blocks of 252. Creating "f" costs none of
    // them, since its entry fits into block 0, so the first 252 bytes written account for the
    // whole drop in free space.
    int32_t h = fs_open("f", FS_CREATE);
    ASSERT_GE(h, 0);
    std::string data = pattern(253, 'A');
    ASSERT_EQ(fs_write(h, data.data(), 252), 252);
    EXPECT_EQ(blocks_of(img, "f"), 1u);
    EXPECT_EQ(fs_state.files[h].offset, 0u) << "a full block takes no next block yet";
    EXPECT_EQ(fs_free_space(), 7812 - 252);
    // Byte 253 is the first that needs the second block. Taking the block only now keeps a file of
    // exactly 252 bytes from holding an empty one.
    ASSERT_EQ(fs_write(h, data.data() + 252, 1), 1);
    EXPECT_EQ(blocks_of(img, "f"), 2u);
    EXPECT_EQ(fs_tell(h), 253);
    fs_close(h);
    EXPECT_EQ(get_file("f"), data);
}

TEST_F(DemoDrive, ThousandBytesSeekAndRead) {
    std::string data = pattern(1000, 'a');
    int32_t h = fs_open("f", FS_CREATE);
    ASSERT_EQ(fs_write(h, data.data(), 1000), 1000);
    // 1000 bytes fill three blocks (756) and put 244 bytes into a fourth.
    EXPECT_EQ(blocks_of(img, "f"), 4u);
    EXPECT_EQ(fs_seek(h, 300, 0), 300);
    char buf[1000];
    // The request is larger than what is left, so the read is cut to 1000 - 300 = 700. At the end
    // a further read gives 0, not -1.
    ASSERT_EQ(fs_read(h, buf, 1000), 700);
    EXPECT_EQ(std::string(buf, 700), data.substr(300));
    EXPECT_EQ(fs_read(h, buf, 1000), 0);
    EXPECT_EQ(fs_eof(h), 1);
    // Seeks within the file land on every block boundary correctly.
    for (int32_t at : {0, 1, 251, 252, 253, 504, 756, 999, 1000}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(fs_seek(h, at, 0), at);
        // Checked before the read, so end of file depends on the position alone and not on an
        // earlier read that came up short.
        EXPECT_EQ(fs_eof(h), at >= 1000 ? 1 : 0);
        // From 251 the ten bytes span two blocks: one from the first, nine from the second. From
        // 999 a single byte is left, and from 1000 none.
        int32_t n = fs_read(h, buf, 10);
        EXPECT_EQ(std::string(buf, (size_t)n), data.substr((size_t)at, 10));
    }
    // Origin 2 counts from the end (1000 - 100) and origin 1 from the current position (900 + 50).
    EXPECT_EQ(fs_seek(h, -100, 2), 900);
    EXPECT_EQ(fs_seek(h, 50, 1), 950);
    // Overwrites bytes 950 to 952 in place; the size stays 1000 and the tail from 953 must
    // survive.
    ASSERT_EQ(fs_write(h, "XYZ", 3), 3);
    fs_close(h);
    EXPECT_EQ(get_file("f"), data.substr(0, 950) + "XYZ" + data.substr(953));
}

TEST_F(DemoDrive, FullDriveKeepsWhatFitted) {
    std::string big(10000, 'b');
    int32_t h = fs_open("big", FS_CREATE);
    // All 31 blocks are filled and the write reports the shortfall by its count, 31 * 252 = 7812,
    // keeping those bytes instead of failing as a whole.
    ASSERT_EQ(fs_write(h, big.data(), 10000), 7812);
    fs_info info;
    ASSERT_EQ(fs_stat("big", &info), 0);
    EXPECT_EQ(info.size, 7812u);
    EXPECT_EQ(fs_free_space(), 0);
    // A full drive makes a write return 0, while -1 is left for refused calls. A seek has no
    // partial result to report, so growing to 8000 gives -1.
    EXPECT_EQ(fs_write(h, "x", 1), 0);
    EXPECT_EQ(fs_seek(h, 8000, 0), -1);
    fs_close(h);
    EXPECT_EQ(get_file("big"), big.substr(0, 7812));
    EXPECT_FALSE(put_file("small", "x")) << "the entry fits, its data does not";
    ASSERT_TRUE(put_file("empty", "")) << "the last free entry of block 0";
    EXPECT_EQ(fs_open("more", FS_CREATE), -1) << "no entry and no block left";
}

TEST_F(DemoDrive, GrowthBySeek) {
    int32_t h = fs_open("g", FS_CREATE);
    // Seeking past the end of a writable file grows it at once, before anything is written: 600
    // bytes need three blocks, as two hold only 504.
    ASSERT_EQ(fs_seek(h, 600, 0), 600);
    fs_info info;
    ASSERT_EQ(fs_stat("g", &info), 0);
    EXPECT_EQ(info.size, 600u);
    EXPECT_EQ(blocks_of(img, "g"), 3u);
    EXPECT_EQ(fs_write(h, "end", 3), 3);
    // 756 is 3 * 252, so the size grows from 603 without a new block. The "!" then lands at offset
    // 756, the first byte of the fourth.
    EXPECT_EQ(fs_seek(h, 756, 0), 756) << "exactly three blocks' worth";
    EXPECT_EQ(blocks_of(img, "g"), 3u);
    EXPECT_EQ(fs_write(h, "!", 1), 1);
    EXPECT_EQ(blocks_of(img, "g"), 4u);
    // A growth that cannot be completed must leave nothing behind: free space and position (757)
    // are the same as before the call.
    int32_t free_before = fs_free_space();
    EXPECT_EQ(fs_seek(h, 100000, 0), -1) << "not enough blocks";
    EXPECT_EQ(fs_free_space(), free_before);
    EXPECT_EQ(fs_tell(h), 757);
    EXPECT_EQ(fs_seek(h, -1, 0), -1);
    // One byte before the start: 757 - 758 = -1. The next two calls try an origin that does not
    // exist and a sum, 757 + 0x7FFFFFFF, that does not fit into 32 signed bits.
    EXPECT_EQ(fs_seek(h, -758, 1), -1);
    EXPECT_EQ(fs_seek(h, 0, 3), -1);
    EXPECT_EQ(fs_seek(h, 0x7FFFFFFF, 1), -1);
    fs_close(h);
    // The gaps made by seeking read as zeros: 600 before "end", then 756 - 603 = 153 up to the
    // "!", 757 bytes in total.
    EXPECT_EQ(get_file("g"), std::string(600, 0) + "end" + std::string(153, 0) + "!");
    // On a read-only handle the same seek may move within the file but not extend it, so the size
    // is still 757 afterwards.
    h = fs_open("g", FS_READ_ONLY);
    EXPECT_EQ(fs_seek(h, 2000, 0), -1);
    EXPECT_EQ(fs_seek(h, 700, 0), 700);
    fs_close(h);
    ASSERT_EQ(fs_stat("g", &info), 0);
    EXPECT_EQ(info.size, 757u);
}

TEST_F(DemoDrive, AppendWritesAtTheEnd) {
    ASSERT_TRUE(put_file("log", "abc"));
    int32_t h = fs_open("log", FS_APPEND);
    ASSERT_GE(h, 0);
    // The seek itself succeeds, but the write ignores the position it set and goes to the end,
    // leaving the handle at 3 + 3 = 6.
    EXPECT_EQ(fs_seek(h, 0, 0), 0);
    EXPECT_EQ(fs_write(h, "def", 3), 3);
    EXPECT_EQ(fs_tell(h), 6);
    fs_close(h);
    EXPECT_EQ(get_file("log"), "abcdef");
}

TEST_F(DemoDrive, DirectionAndHandleRefusals) {
    ASSERT_TRUE(put_file("f", "content"));
    int32_t w = fs_open("f", FS_WRITE_ONLY), r = fs_open("f", FS_READ_ONLY);
    char buf[8];
    EXPECT_EQ(fs_read(w, buf, 8), -1);
    EXPECT_EQ(fs_write(r, "x", 1), -1);
    EXPECT_EQ(fs_write(w, "x", -1), -1);
    EXPECT_EQ(fs_write(w, nullptr, 0), 0);
    EXPECT_EQ(fs_read(r, buf, 0), 0);
    fs_close(w);
    fs_close(r);
    // One below the range, one past the last of the ten handles (0 to 9), the largest value, and a
    // handle that was valid until it was closed. fs_close returns nothing, so for it the check is
    // that the content is intact afterwards.
    for (int32_t h : {-1, 10, 0x7FFFFFFF, w}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(fs_read(h, buf, 8), -1);
        EXPECT_EQ(fs_write(h, "x", 1), -1);
        EXPECT_EQ(fs_seek(h, 0, 0), -1);
        EXPECT_EQ(fs_tell(h), -1);
        EXPECT_EQ(fs_eof(h), -1);
        fs_close(h);
    }
    EXPECT_EQ(get_file("f"), "content");
}

// ------------------------------------------------------------ open rules ----

TEST_F(DemoDrive, ReadersBesideTheSingleWriter) {
    int32_t w = fs_open("index.html", FS_CREATE | FS_TRUNCATE);
    ASSERT_GE(w, 0);
    ASSERT_EQ(fs_write(w, "<html>", 6), 6);
    EXPECT_EQ(fs_open("index.html", FS_CREATE | FS_TRUNCATE), -1);
    EXPECT_EQ(fs_open("index.html", 0), -1) << "a second writer";
    EXPECT_EQ(fs_open("INDEX.HTML", FS_CREATE), -1) << "a second writer, by any case";
    int32_t r = fs_open("index.html", FS_READ_ONLY);
    ASSERT_GE(r, 0);
    char buf[64];
    ASSERT_EQ(fs_read(r, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "<html>");
    ASSERT_EQ(fs_write(w, "</html>", 7), 7);
    // The reader stood at its end of file, offset 6. It needs no reopening or seek to get what the
    // writer has added since.
    ASSERT_EQ(fs_read(r, buf, sizeof buf), 7) << "the reader sees the size of the moment";
    EXPECT_EQ(std::string(buf, 7), "</html>");
    fs_close(w);
    int32_t w2 = fs_open("index.html", 0);
    EXPECT_GE(w2, 0) << "the writer is gone; readers do not count";
    EXPECT_EQ(fs_open("index.html", FS_CREATE | FS_TRUNCATE), -1) << "readers still block truncation";
    fs_close(w2);
    fs_close(r);
    EXPECT_EQ(fs_open("missing", 0), -1);
    EXPECT_EQ(fs_open("missing", FS_READ_ONLY), -1);
    EXPECT_EQ(fs_open("a*", FS_CREATE), -1);
    EXPECT_EQ(fs_open(nullptr, FS_CREATE), -1);
}

TEST_F(DemoDrive, TruncationRules) {
    ASSERT_TRUE(put_file("full", std::string(600, 'f')));
    int32_t free_full = fs_free_space();
    const struct {
        const char *name;
        uint32_t flags;
        bool opens;
        const char *after; // content afterwards, "<none>" for no file
        const char *note;
    } rows[] = {
        {"missing", FS_TRUNCATE, false, "<none>", "truncate alone needs the file"},
        {"missing", FS_TRUNCATE | FS_READ_ONLY, false, "<none>", ""},
        {"missing", FS_CREATE | FS_TRUNCATE | FS_READ_ONLY, false, "<none>", "read-only never empties"},
        {"full", FS_TRUNCATE | FS_READ_ONLY, false, nullptr, "read-only never empties"},
        {"full", FS_CREATE | FS_TRUNCATE | FS_READ_ONLY, false, nullptr, "read-only never empties"},
        {"full", FS_CREATE | FS_EXCLUSIVE, false, nullptr, "exclusive: it exists"},
        {"full", FS_CREATE, true, nullptr, "opens unchanged"},
        {"full", FS_CREATE | FS_EXCLUSIVE | FS_TRUNCATE, true, "", "exclusive ignored with truncate"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.flags) + " " + r.note);
        // Each row starts from a full 600-byte file. This also shows that a refused open in the
        // row before left no reference behind that would block rewriting it.
        if (!put_file("full", std::string(600, 'f'))) FAIL();
        int32_t h = fs_open(r.name, r.flags);
        EXPECT_EQ(h >= 0, r.opens);
        fs_close(h);
        // A null `after` stands for the 600 bytes unchanged.
        EXPECT_EQ(get_file(r.name), r.after ? std::string(r.after) : std::string(600, 'f'));
    }
    // Relies on the row that empties "full" being the last one: `free_full` was taken while the
    // file held three blocks, and no later row fills it again.
    EXPECT_EQ(fs_free_space(), free_full + 3 * 252) << "the emptied file's blocks are free";
    ASSERT_TRUE(put_file("full", "x"));
    int32_t h = fs_open("full", FS_TRUNCATE);
    ASSERT_GE(h, 0) << "truncate alone on an existing closed file";
    fs_close(h);
    EXPECT_EQ(get_file("full"), "");
}

TEST_F(DemoDrive, EleventhOpenFails) {
    ASSERT_TRUE(put_file("f", "x"));
    int32_t h[10];
    // Handles are given out lowest first, so the i-th open returns i. That is also why closing
    // number 4 makes the next open return 4.
    for (int i = 0; i < 10; i++) ASSERT_EQ(h[i] = fs_open("f", FS_READ_ONLY), i);
    EXPECT_EQ(fs_open("f", FS_READ_ONLY), -1);
    char name[9];
    EXPECT_EQ(fs_open_temp(name, 0), -1);
    fs_close(h[4]);
    EXPECT_EQ(fs_open("f", FS_READ_ONLY), 4);
    EXPECT_EQ(fs_state.openrefs[0].count, 10u) << "one reference counts all handles of an entry";
    for (int i = 0; i < 10; i++) fs_close(i);
    EXPECT_EQ(fs_state.openrefs[0].count, 0u);
}

TEST_F(DemoDrive, DirectoryNeverOpens) {
    ASSERT_EQ(fs_mkdir("d"), 0);
    for (uint32_t flags : {0u, 1u, 2u, 4u, 5u, 8u, 12u, 0x44u, 0x80u, 0x4Cu}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(fs_open("d", flags), -1);
    }
    fs_info info;
    ASSERT_EQ(fs_stat("d", &info), 0);
    EXPECT_EQ(info.attributes, FS_ATTR_DIRECTORY);
}

TEST_F(DemoDrive, WriteProtectedDriveOpensOnlyForReading) {
    std::vector<uint8_t> image;
    // The image is built with the same global drive functions the fixture uses, so the fixture's
    // drive is shut down first and a new one set up afterwards.
    fs_shutdown();
    image = make_image(4096, 256, 20, [] { put_file("ro", "read me"); });
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    for (uint32_t flags : {0u, 2u, 4u, 8u, 12u, 0x80u, 5u}) {
        SCOPED_TRACE(flags);
        // Drive 0 is writable and has no "ro", yet no open falls back to making one there: the
        // name already exists on the protected drive.
        EXPECT_EQ(fs_open("ro", flags), -1);
    }
    EXPECT_EQ(get_file("RO"), "read me");
    EXPECT_EQ(fs_remove("ro"), -1);
}

// ------------------------------------------------------ temporary names ----

TEST_F(DemoDrive, TemporaryNames) {
    char a[9 + 4], b[9 + 4];
    // A name takes nine bytes with its terminator. The four bytes behind are filled with '#' to
    // reveal a longer write.
    memset(a, '#', sizeof a);
    int32_t ha = fs_open_temp(a, 0), hb = fs_open_temp(b, FS_WRITE_ONLY);
    ASSERT_GE(ha, 0);
    ASSERT_GE(hb, 0);
    EXPECT_NE(ha, hb);
    EXPECT_STREQ(a, "TEMP0b5e") << "45 * 64 + 30";
    EXPECT_STREQ(b, "TEMP0b5f");
    EXPECT_EQ(a[9], '#');
    EXPECT_EQ(fs_write(hb, "x", 1), 1);
    fs_close(ha);
    fs_close(hb);
    EXPECT_EQ(get_file("temp0b5f"), "x") << "an ordinary file that stays";
    EXPECT_EQ(fs_open_temp(nullptr, 0), -1);
}

TEST_F(DemoDrive, TemporaryNamesStayFourDigits) {
    char name[9 + 4];
    memset(name, '#', sizeof name);
    // 1023 * 64 + 63 = 65535, or ffff, the highest number four hex digits can hold, so the next
    // name has to wrap.
    frozen_clock::now.minute = 1023; // a clock reading beyond any real one
    frozen_clock::now.second = 63;
    int32_t h = fs_open_temp(name, 0);
    EXPECT_STREQ(name, "TEMPffff");
    fs_close(h);
    h = fs_open_temp(name, 0);
    EXPECT_STREQ(name, "TEMP0000") << "wraps within four digits";
    EXPECT_EQ(name[9], '#');
    fs_close(h);
    frozen_clock::available = false;
    // Closing does not delete the earlier files, so TEMP0000 is taken and the next number is used.
    h = fs_open_temp(name, 0);
    EXPECT_STREQ(name, "TEMP0001") << "without a clock the count starts at 0";
    fs_close(h);
}

// ------------------------------------------------------------- removing ----

TEST_F(DemoDrive, RemoveRules) {
    ASSERT_TRUE(put_file("f", std::string(300, 'f')));
    ASSERT_EQ(fs_mkdir("d"), 0);
    int32_t h = fs_open("f", FS_READ_ONLY);
    EXPECT_EQ(fs_remove("f"), -1) << "open";
    fs_close(h);
    EXPECT_EQ(fs_remove("d"), -1) << "a directory";
    EXPECT_EQ(fs_remove("missing"), -1);
    EXPECT_EQ(fs_remove("f*"), -1);
    EXPECT_EQ(fs_remove(nullptr), -1);
    int32_t before = fs_free_space();
    EXPECT_EQ(fs_remove("F"), 0);
    // The 300 bytes occupied two blocks, and both are given back in full.
    EXPECT_EQ(fs_free_space(), before + 2 * 252);
    EXPECT_EQ(get_file("f"), "<none>");
}

// ------------------------------------------------------------ replacing ----

TEST_F(DemoDrive, ReplaceWhileAReaderReadsTheOldContent) {
    const std::string old_content = pattern(600, 'o'), new_content = pattern(300, 'N');
    ASSERT_TRUE(put_file("index.html", old_content));
    int32_t reader = fs_open("index.html", FS_READ_ONLY);
    char buf[700];
    ASSERT_EQ(fs_read(reader, buf, 100), 100);
    char temp[9];
    int32_t w = fs_open_temp(temp, 0);
    ASSERT_EQ(fs_write(w, new_content.data(), 300), 300);
    fs_close(w);
    int32_t free_during = fs_free_space();
    size_t free_entries_during = free_entries(img).size();
    ASSERT_EQ(fs_replace("index.html", temp), 0);
    EXPECT_EQ(fs_free_space(), free_during) << "the old content lives while it is read";
    // 100 of the 600 old bytes were read before the replacement; the remaining 500 must still come
    // from the old blocks through the same handle.
    ASSERT_EQ(fs_read(reader, buf + 100, 600), 500);
    EXPECT_EQ(std::string(buf, 600), old_content);
    EXPECT_EQ(fs_read(reader, buf, 600), 0);
    EXPECT_EQ(get_file("index.html"), new_content);
    fs_info info;
    EXPECT_EQ(fs_stat(temp, &info), -1);
    // Removing the new file and writing it again frees and retakes two blocks, so the free space
    // is back at `free_during` before the reader closes.
    EXPECT_EQ(fs_remove("index.html"), 0) << "the hidden entry does not count as open";
    ASSERT_TRUE(put_file("index.html", new_content));
    fs_close(reader);
    // Closing the last handle on the old content frees its three blocks and its entry.
    EXPECT_EQ(fs_free_space(), free_during + 3 * 252);
    EXPECT_EQ(free_entries(img).size(), free_entries_during + 1);
    EXPECT_EQ(fs_image_check(img), 0) << image_dump(img);
}

TEST_F(DemoDrive, ReplaceWhileOnlyTheReplacementIsOpenFreesTheOldAtOnce) {
    ASSERT_TRUE(put_file("page", std::string(600, 'o')));
    char temp[9];
    int32_t w = fs_open_temp(temp, 0);
    ASSERT_EQ(fs_write(w, "new", 3), 3);
    int32_t free_before = fs_free_space();
    size_t entries_before = free_entries(img).size();
    // Nobody has the old "page" open, so unlike with a reader its three blocks and its entry are
    // free as soon as the call returns.
    ASSERT_EQ(fs_replace("page", temp), 0);
    EXPECT_EQ(fs_free_space(), free_before + 3 * 252);
    EXPECT_EQ(free_entries(img).size(), entries_before + 1);
    EXPECT_EQ(entry_named(img, "page"), fs_state.files[w].entry) << "only the replacement carries the name";
    // The handle follows its entry through the renaming and keeps its position, so "er" goes
    // behind "new".
    ASSERT_EQ(fs_write(w, "er", 2), 2);
    fs_close(w);
    EXPECT_EQ(get_file("page"), "newer");
    EXPECT_EQ(entry_list(img).size(), 1u) << image_dump(img);
}

TEST_F(DemoDrive, ReplaceRefusals) {
    ASSERT_TRUE(put_file("t", "old"));
    ASSERT_TRUE(put_file("r", "new"));
    ASSERT_EQ(fs_mkdir("d"), 0);
    // Compared byte for byte after each row, so a refusal may not leave even a half-done change in
    // the image. The rows cover directories, one file under two spellings, missing files,
    // wildcards, and null or empty names.
    std::vector<uint8_t> before(img, img + 8192);
    const struct {
        const char *t, *r;
    } rows[] = {
        {"t", "d"},  {"d", "r"},  {"t", "T"},     {"t", "missing"}, {"missing", "r"},
        {"t*", "r"}, {"t", "r?"}, {nullptr, "r"}, {"t", nullptr},   {"", "r"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.t ? row.t : "(null)") + " by " + (row.r ? row.r : "(null)"));
        EXPECT_EQ(fs_replace(row.t, row.r), -1);
        EXPECT_EQ(before, std::vector<uint8_t>(img, img + 8192));
    }
    EXPECT_EQ(fs_replace("T", "R"), 0);
    EXPECT_EQ(get_file("t"), "new");
    EXPECT_EQ(get_file("r"), "<none>");
}

TEST(RamdriveReplace, AcrossDrivesAndNameLimits) {
    const char *long_name = "twenty-characters-xx"; // 20: too long for 48-byte blocks
    std::vector<uint8_t> wide = make_image(4096, 256, 20, [&] {
        put_file(long_name, "old long");
        put_file("short", "old short");
    });
    std::vector<uint8_t> narrow = make_image(4800, 48, 4, [] {
        put_file("r1", "narrow1");
        put_file("r2", "narrow2");
    });
    ASSERT_EQ(hdr_max_name(narrow.data()), 16u);
    std::vector<uint8_t> ro = make_image(2048, 256, 20, [] { put_file("p", "protected"); });
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(wide.data(), 0), 0);
    ASSERT_EQ(fs_mount(narrow.data(), 0), 0);
    // The replacement stays on its own drive and takes over the name there, so the name has to fit
    // that drive's limit: 20 characters against 16.
    EXPECT_EQ(fs_replace(long_name, "r1"), -1);
    EXPECT_EQ(get_file(long_name), "old long");
    EXPECT_EQ(fs_replace("short", "r1"), 0);
    EXPECT_EQ(get_file("short"), "narrow1");
    // The name has moved to the other drive: the entry is now in `narrow`, and `wide` no longer
    // has one.
    EXPECT_NE(entry_named(narrow.data(), "short"), 0u);
    EXPECT_EQ(entry_named(wide.data(), "short"), 0u);
    EXPECT_EQ(fs_image_check(wide.data()), 0);
    fs_shutdown();
    // The images belong to the test and keep their changes over a shutdown, so "r2" is still in
    // `narrow` for the second round.
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(narrow.data(), 0), 0);
    ASSERT_EQ(fs_mount(ro.data(), 1), 0);
    EXPECT_EQ(fs_replace("p", "r2"), -1) << "the replaced file is write-protected";
    EXPECT_EQ(fs_replace("r2", "p"), -1) << "the replacement is write-protected";
    EXPECT_EQ(get_file("p"), "protected");
    fs_shutdown();
}

// ------------------------------------------------------------- formatting --

TEST(RamdriveFormat, HiddenEntryOnTheOtherDriveIsFreed) {
    std::vector<uint8_t> first = make_image(4096, 256, 20, [] { put_file("x", "x"); });
    std::vector<uint8_t> second = make_image(4096, 256, 20, [] {
        put_file("t", std::string(600, 't'));
        put_file("r", "replacement");
    });
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(first.data(), 0), 0);
    ASSERT_EQ(fs_mount(second.data(), 0), 0);
    uint8_t *img = second.data();
    size_t free_blocks_before = free_blocks(img).size(), free_entries_before = free_entries(img).size();
    int32_t reader = fs_open("t", FS_READ_ONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(fs_replace("t", "r"), 0);
    // entry_named also finds hidden entries. Both the old file and its replacement carry the name
    // "t" at this point, and the flags checked next show that the old one was found.
    uint32_t hidden = entry_named(img, "t");
    ASSERT_NE(hidden, 0u);
    EXPECT_EQ(ent_flags(fs_entry_at(img, hidden)), ENTRY_HIDDEN | ENTRY_DELETE_ON_CLOSE);
    // Formatting closes every handle, the one on the second drive included. That was the last
    // handle on the hidden entry, so its three blocks and the entry must be freed there, although
    // that drive is not formatted.
    ASSERT_EQ(fs_format(0, 0), 0) << "formats the first drive only";
    EXPECT_EQ(fs_tell(reader), -1);
    EXPECT_EQ(free_blocks(img).size(), free_blocks_before + 3) << image_dump(img);
    EXPECT_EQ(free_entries(img).size(), free_entries_before + 1);
    EXPECT_EQ(entry_list(img).size(), 1u);
    EXPECT_EQ(get_file("t"), "replacement");
    EXPECT_EQ(fs_image_check(img), 0);
    EXPECT_EQ(entry_list(first.data()).size(), 0u);
    fs_shutdown();
}

} // namespace
