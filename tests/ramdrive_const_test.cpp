// A write-protected drive in memory that cannot be written: the image lies
// in pages the test has made read-only, so any write through the RAM drive,
// by any operation, ends the test with a fault.  Also the const signature
// of fs_mount.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "tests/ramdrive_support/ramdrive_test_util.h"

namespace {

// A copy of `image` in pages of its own, made read-only.
struct frozen_image {
    void *pages = MAP_FAILED;
    size_t length = 0;
    explicit frozen_image(const std::vector<uint8_t> &image) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        length = (image.size() + page - 1) / page * page;
        pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return;
        memcpy(pages, image.data(), image.size());
        if (mprotect(pages, length, PROT_READ) != 0) {
            munmap(pages, length);
            pages = MAP_FAILED;
        }
    }
    ~frozen_image() {
        if (pages != MAP_FAILED) munmap(pages, length);
    }
    const void *data() const { return pages; }
};

TEST(ConstImage, EveryOperationLeavesAWriteProtectedImageUnwritten) {
    // The image holds a file flagged delete-on-close as well: closing its
    // last handle must not free it on a write-protected drive.
    std::vector<uint8_t> image = rdt::make_image(8192, 256, 20, [] {
        ASSERT_EQ(fs_mkdir("www"), 0);
        ASSERT_EQ(fs_mkdir("www/sub"), 0);
        ASSERT_TRUE(rdt::put_file("www/index.html", "<p>index</p>"));
        ASSERT_TRUE(rdt::put_file("www/sub/big.bin", rdt::pattern(3000, 'b')));
        ASSERT_TRUE(rdt::put_file("www/doomed.txt", "flagged"));
    });
    uint32_t doomed = rdt::entry_named(image.data(), "www/doomed.txt");
    ASSERT_NE(doomed, 0u);
    uint8_t *slot = fs_entry_at(image.data(), doomed);
    put32(slot + ENT_FLAGS, ent_flags(slot) | ENTRY_DELETE_ON_CLOSE);
    const std::vector<uint8_t> original = image;
    frozen_image frozen(image);
    ASSERT_NE(frozen.data(), MAP_FAILED);

    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    const void *rodata = frozen.data();
    ASSERT_EQ(fs_mount(rodata, 1), 0);

    EXPECT_EQ(rdt::get_file("WWW/Index.html"), "<p>index</p>");
    EXPECT_EQ(rdt::get_file("www/sub/big.bin"), rdt::pattern(3000, 'b'));
    int32_t h = fs_open("www/sub/big.bin", FS_READ_ONLY);
    ASSERT_GE(h, 0);
    EXPECT_EQ(fs_seek(h, 2000, 0), 2000);
    EXPECT_EQ(fs_seek(h, 5000, 0), -1) << "growing is writing";
    EXPECT_EQ(fs_write(h, "x", 1), -1);
    fs_close(h);
    h = fs_open("www/doomed.txt", FS_READ_ONLY);
    ASSERT_GE(h, 0);
    fs_close(h);
    EXPECT_EQ(rdt::get_file("www/doomed.txt"), "flagged") << "still there after its last close";

    fs_info info;
    EXPECT_EQ(fs_stat("www/sub", &info), 0);
    EXPECT_EQ(info.attributes, FS_ATTR_DIRECTORY);
    EXPECT_EQ(fs_stat("www/index.html", &info), 0);
    EXPECT_EQ(info.attributes, FS_ATTR_FILE_READ_ONLY);
    fs_find_data found;
    int32_t s = fs_find_first("www/*", &found);
    ASSERT_GE(s, 0);
    int names = 1;
    while (fs_find_next(s, &found) == 0) names++;
    EXPECT_EQ(names, 3);

    // Every change is refused; the ones that may go to drive 0 do.
    for (uint32_t flags : {0u, 2u, 8u, 12u, 0x80u, 5u, 0x44u}) EXPECT_EQ(fs_open("www/index.html", flags), -1) << flags;
    EXPECT_EQ(fs_remove("www/index.html"), -1);
    EXPECT_EQ(fs_rename("www/index.html", "www/moved.html"), -1);
    EXPECT_EQ(fs_rmdir("www/sub"), -1);
    EXPECT_EQ(fs_mkdir("www"), -1);
    EXPECT_EQ(fs_replace("www/index.html", "www/doomed.txt"), -1);
    EXPECT_TRUE(rdt::put_file("www/new.txt", "on drive 0"));
    EXPECT_EQ(rdt::get_file("www/new.txt"), "on drive 0");
    EXPECT_EQ(fs_replace("www/index.html", "www/new.txt"), -1);
    EXPECT_EQ(fs_format(256, 20), 0) << "formats drive 0 only, closing every handle";
    EXPECT_EQ(rdt::get_file("www/index.html"), "<p>index</p>");
    uint32_t size = 0;
    void *writable = fs_get_image(&size);
    EXPECT_NE(writable, rodata) << "the export is drive 0's";
    fs_release_image();
    fs_shutdown();
    EXPECT_EQ(memcmp(frozen.data(), original.data(), original.size()), 0);
}

} // namespace
