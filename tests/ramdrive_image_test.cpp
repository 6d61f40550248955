// Drive images: geometry and its refusals, the allocators, export, trimming,
// mounting and the refusal of corrupt or hostile images.
#include "tests/ramdrive_support/ramdrive_test_util.h"

using namespace rdt;

namespace {

// ------------------------------------------------------------- geometry ----

TEST_F(DemoDrive, HeaderBytesOfTheDemoDrive) {
    const uint8_t expect[32] = {0x52, 0x61, 0x6D, 0x44, 0x72, 0x69, 0x76, 0x65, 0x00, 0x20, 0x00,
                                0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x01, 0x40, 0x00, 0x04, 0x00, 0x20, 0x00};
    EXPECT_EQ(0, memcmp(img, expect, 32)) << image_dump(img);
    // Block 0 holds the header and every block spends 4 bytes on its link word, so an empty drive
    // offers (32 - 1) * (256 - 4) = 7812 bytes.
    EXPECT_EQ(fs_free_space(), 7812);
    std::vector<uint32_t> all;
    // A new drive lists its free blocks in ascending order. Block 0 is never among them, which
    // leaves the number 0 free to mean "no block".
    for (uint32_t b = 1; b < 32; b++) all.push_back(b);
    EXPECT_EQ(free_blocks(img), all);
    // Block 0 has four slots of 64 bytes. The header occupies slot 0, so entry number 0 can mean
    // "no entry"; the other three are listed from the highest down.
    EXPECT_EQ(free_entries(img), (std::vector<uint32_t>{3, 2, 1}));
}

// One call of fs_init with its result and the geometry that the header must then hold. Where rc is
// -1 the test does not read the geometry columns, so they stay 0.
struct geometry_row {
    uint32_t size, block, name;
    int32_t rc;
    uint32_t block_size, entry_size, per_block, max_name, blocks;
    const char *note;
};

// The row with 250 shows the arithmetic. The block size rounds to 252, an entry needs 32 bytes
// plus its name, here 32 + 20 = 52, and 252 / 52 gives 4 slots. The slots then share out the
// block: 252 / 4 = 63, rounded down to 60, which leaves 60 - 32 = 28 for the name. Names stop at
// 256, so a large block gets more slots instead of wider ones: 4096 / 288 = 14. Formatting needs
// three blocks, hence 768 passes and 767 does not.
const geometry_row geometry_rows[] = {
    {8192, 256, 20, 0, 256, 64, 4, 32, 32, "demo drive: names widen from 20 to 32"},
    {8192, 0, 0, 0, 512, 256, 2, 224, 16, "defaults"},
    {8192, 250, 20, 0, 252, 60, 4, 28, 32, "250 rounds to 252; four slots stay inside the block"},
    {8192, 64, 4, 0, 64, 64, 1, 32, 128, "one slot per block"},
    {16384, 4096, 0, 0, 4096, 288, 14, 256, 4, "names capped at 256"},
    {200000, 65532, 0, 0, 65532, 288, 227, 256, 3, "largest block size"},
    {768, 256, 20, 0, 256, 64, 4, 32, 3, "three blocks"},
    {767, 256, 20, -1, 0, 0, 0, 0, 0, "two blocks"},
    {8192, 256, 1, -1, 0, 0, 0, 0, 0, "name length rounds to 0"},
    {8192, 256, 2, -1, 0, 0, 0, 0, 0, "name length rounds to 0"},
    {8192, 256, 3, -1, 0, 0, 0, 0, 0, "name length rounds to 0"},
    {8192, 32, 20, -1, 0, 0, 0, 0, 0, "one entry needs 52 bytes"},
    {8192, 60, 0, -1, 0, 0, 0, 0, 0, "derived name length wraps and is capped: too big"},
    {300000, 65533, 0, -1, 0, 0, 0, 0, 0, "does not fit the 16-bit field"},
    {8192, 0xFFFFFFFFu, 20, -1, 0, 0, 0, 0, 0, "no wrap-around when rounding"},
    {32, 0, 0, -1, 0, 0, 0, 0, 0, "size of 32 or less"},
    {1, 0, 0, -1, 0, 0, 0, 0, 0, "size of 32 or less"},
    {1000, 0, 0, -1, 0, 0, 0, 0, 0, "one block of 512"},
};

TEST(RamdriveGeometry, FormatTable) {
    for (const geometry_row &r : geometry_rows) {
        SCOPED_TRACE(r.note);
        // A wrong result ends the whole test: the checks below read the header of a drive that
        // exists only after success, and a drive left running would make the next row's fs_init
        // fail.
        ASSERT_EQ(fs_init(r.size, r.block, r.name), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(fs_free_space(), 0); // not initialised: nothing to count
            continue;
        }
        uint8_t *img = fs_state.drives[0].image;
        EXPECT_EQ(hdr_block_size(img), r.block_size);
        EXPECT_EQ(hdr_entry_size(img), r.entry_size);
        EXPECT_EQ(hdr_entries_per_block(img), r.per_block);
        EXPECT_EQ(hdr_max_name(img), r.max_name);
        EXPECT_EQ(hdr_blocks(img), r.blocks);
        // Rounding may leave bytes unused at the end of a block, as in 4 * 60 = 240 of 252, but a
        // slot must not reach into the next block.
        EXPECT_LE(r.per_block * r.entry_size, r.block_size);
        EXPECT_EQ(fs_free_space(), (int32_t)((r.blocks - 1) * (r.block_size - 4)));
        EXPECT_EQ(fs_image_check(img), 0) << image_dump(img);
        EXPECT_EQ(fs_shutdown(), 0);
    }
}

TEST_F(DemoDrive, SecondInitRefusedAndDriveKept) {
    ASSERT_TRUE(put_file("keep", "kept"));
    // 4096 bytes in blocks of 256 would make a valid drive of 16 blocks, so the refusal comes from
    // the drive that is already running.
    EXPECT_EQ(fs_init(4096, 256, 20), -1);
    EXPECT_EQ(fs_state.drives[0].image, img);
    EXPECT_EQ(get_file("keep"), "kept");
}

TEST_F(DemoDrive, FormatRefusalsChangeNothing) {
    ASSERT_TRUE(put_file("f", "data"));
    // The open handle shows whether a format got as far as dropping handles: fs_tell gives 0 while
    // it is valid and -1 afterwards.
    int32_t h = fs_open("f", FS_READ_ONLY);
    ASSERT_GE(h, 0);
    // The whole image is compared, not just the header, because a format that wrote free lists
    // before checking its arguments would already have destroyed the file.
    std::vector<uint8_t> before(img, img + 8192);
    // A name length of 2 rounds to 0, which leaves no room for a name.
    EXPECT_EQ(fs_format(256, 2), -1);
    EXPECT_EQ(fs_format(8192, 20), -1); // a single block
    EXPECT_EQ(before, std::vector<uint8_t>(img, img + 8192));
    EXPECT_EQ(fs_tell(h), 0) << "a refused format keeps the handles";
    // 512 with the default name length is valid, so this format goes through: it drops the handle
    // and the file and leaves 8192 / 512 = 16 blocks, 15 of them free with 508 bytes each.
    EXPECT_EQ(fs_format(512, 0), 0);
    EXPECT_EQ(fs_tell(h), -1);
    EXPECT_EQ(hdr_block_size(img), 512u);
    fs_info info;
    EXPECT_EQ(fs_stat("f", &info), -1);
    EXPECT_EQ(fs_free_space(), 15 * 508);
}

TEST(RamdriveGeometry, SizeZeroThenMount) {
    std::vector<uint8_t> image = make_image(8192, 256, 20, [] { put_file("index.html", "<p>hi</p>"); });
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    // The 1 is a marker: fs_get_image must leave the size alone when it has no image to give.
    uint32_t size = 1;
    EXPECT_EQ(fs_free_space(), 0);
    EXPECT_EQ(fs_get_image(&size), nullptr);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(fs_format(0, 0), -1);
    EXPECT_EQ(fs_open("x", FS_CREATE), -1);
    ASSERT_EQ(fs_mount(image.data(), 0), 0);
    // The mount uses the caller's buffer itself and makes no copy, so the vector must outlive the
    // drive.
    EXPECT_EQ(fs_state.drives[0].image, image.data());
    EXPECT_EQ(get_file("index.html"), "<p>hi</p>");
    // The 9 bytes of the file take one whole block of 252, and its entry fits into block 0, so no
    // further block is spent on entries.
    EXPECT_EQ(fs_free_space(), 7812 - 252);
    fs_shutdown(); // a mounted image stays the caller's; ASan would see a free
    EXPECT_EQ(0, memcmp(image.data(), "RamDrive", 8));
}

// ------------------------------------------------------------ mounting ----

TEST(RamdriveMount, Refusals) {
    std::vector<uint8_t> a = make_image(2048, 256, 20), b = make_image(2048, 256, 20), c = make_image(2048, 256, 20);
    // The image is valid and mounts further down; here it is refused because fs_init has not run
    // yet.
    EXPECT_EQ(fs_mount(a.data(), 0), -1) << "not initialised";
    // Size 0 starts without a drive of its own, which leaves both drive rows to the mounts below.
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    EXPECT_EQ(fs_mount(nullptr, 0), -1);
    ASSERT_EQ(fs_mount(a.data(), 1), 0);
    // The same image is refused even in the other mode, since two rows over one buffer would
    // change its lists behind each other's back.
    EXPECT_EQ(fs_mount(a.data(), 0), -1) << "already attached";
    ASSERT_EQ(fs_mount(b.data(), 0), 0);
    EXPECT_EQ(fs_mount(c.data(), 0), -1) << "both rows in use";
    fs_shutdown();
}

TEST(RamdriveMount, OverlapWithAnAttachedImageRefused) {
    std::vector<uint8_t> small = make_image(1024, 256, 20), other = make_image(2048, 256, 20);
    // The buffer has room for both images where they are placed: 512 + 2048 = 2560 of 4096 bytes.
    std::vector<uint8_t> buffer(4096);
    memcpy(buffer.data(), small.data(), small.size());
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(buffer.data(), 1), 0);
    // A valid image laid over the attached one's third block.
    memcpy(buffer.data() + 512, other.data(), other.size());
    // The attached image covers bytes 0 to 1023 and the new one 512 to 2559. The new image is
    // sound in itself and a row is free, so the shared 512 bytes are what the mount refuses.
    EXPECT_EQ(fs_mount(buffer.data() + 512, 0), -1);
    EXPECT_EQ(fs_state.drives[1].image, nullptr);
    fs_shutdown();
}

TEST(RamdriveMount, ReadOnlyDriveIsSkipped) {
    std::vector<uint8_t> ro = make_image(4096, 256, 20, [] { put_file("old", "protected"); });
    std::vector<uint8_t> rw = make_image(2048, 256, 20);
    // Taken before the mount, so that the last check covers everything the drive did, the shutdown
    // included.
    std::vector<uint8_t> ro_before = ro;
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(ro.data(), 1), 0);
    // With only a write-protected drive attached, the calls that need a writable one fail or
    // report 0, while reading still works.
    EXPECT_EQ(fs_free_space(), 0);
    EXPECT_EQ(fs_get_image(nullptr), nullptr);
    EXPECT_EQ(fs_format(0, 0), -1);
    EXPECT_EQ(fs_open("new", FS_CREATE), -1);
    EXPECT_EQ(get_file("old"), "protected");
    // The writable image lands in the second row. From here on the same calls must pass over the
    // first row and act on this one.
    ASSERT_EQ(fs_mount(rw.data(), 0), 0);
    EXPECT_EQ(fs_free_space(), 7 * 252);
    ASSERT_TRUE(put_file("new", "x"));
    // The name is looked up in the image's own bytes, which proves which of the two drives took
    // the file.
    EXPECT_NE(entry_named(rw.data(), "new"), 0u);
    uint32_t size = 0;
    EXPECT_EQ(fs_get_image(&size), rw.data());
    fs_release_image();
    EXPECT_EQ(size, 2048u);
    // Defaults give blocks of 512 instead of 256, so the header of the writable image shows that
    // it was the one formatted.
    EXPECT_EQ(fs_format(0, 0), 0);
    EXPECT_EQ(hdr_block_size(rw.data()), 512u);
    fs_shutdown();
    EXPECT_EQ(ro, ro_before) << "a write-protected image is never written";
}

// Whether a ".gz" name may exist: every way such a name reaches a drive
// sets it, names that only look alike do not, and a new start clears it.
TEST(RamdriveMount, GzNamesAreNoticed) {
    // The ending must be exactly ".gz" in any letter case: "a.gzip" goes on after it and must not
    // count, "b.txt.Gz" must.
    std::vector<uint8_t> plain = make_image(4096, 256, 20, [] { put_file("a.gzip", "x"); });
    std::vector<uint8_t> zipped = make_image(4096, 256, 20, [] { put_file("b.txt.Gz", "x"); });
    // A row sets either ro or rw; the one that is set also decides the mode of the mount.
    struct {
        const char *note;
        std::vector<uint8_t> *ro, *rw;
        int want;
    } rows[] = {{"write-protected image with one", &zipped, nullptr, 1},
                {"writable image with one", nullptr, &zipped, 1},
                {"images without", &plain, nullptr, 0}};
    for (const auto &r : rows) {
        // For a write-protected image a writable drive of 2048 bytes is started first, so the flag
        // has to notice names on a later row too. For a writable image the size is 0 and the mount
        // fills the first row.
        ASSERT_EQ(fs_init(r.rw ? 0 : 2048, 256, 20), 0) << r.note;
        EXPECT_EQ(fs_gz_names(), 0) << r.note;
        ASSERT_EQ(fs_mount((r.ro ? r.ro : r.rw)->data(), r.ro ? 1 : 0), 0) << r.note;
        EXPECT_EQ(fs_gz_names(), r.want) << r.note;
        fs_shutdown();
    }
    ASSERT_EQ(fs_init(4096, 256, 20), 0);
    ASSERT_TRUE(put_file("gz", "x"));
    ASSERT_TRUE(put_file("x.gzz", "x"));
    // The two names so far lack either the dot or the exact ending, and the new name stops one
    // letter short of it.
    ASSERT_EQ(fs_rename("gz", "y.g"), 0);
    EXPECT_EQ(fs_gz_names(), 0);
    ASSERT_EQ(fs_mkdir("d.GZ"), 0); // a folder too: the flag may say yes for nothing
    EXPECT_EQ(fs_gz_names(), 1);
    fs_shutdown();
    // The flag belongs to one run of the file system: the shutdown clears it, so the next start
    // does not inherit the answer.
    EXPECT_EQ(fs_gz_names(), 0);
    ASSERT_EQ(fs_init(4096, 256, 20), 0);
    ASSERT_TRUE(put_file("c.gz.tmp", "x"));
    ASSERT_TRUE(put_file("c", "x"));
    ASSERT_EQ(fs_replace("c.gz.tmp", "c"), 0); // c takes the name c.gz.tmp: no .gz name
    EXPECT_EQ(fs_gz_names(), 0);
    ASSERT_EQ(fs_rename("c.gz.tmp", "c.gz"), 0);
    EXPECT_EQ(fs_gz_names(), 1);
    fs_shutdown();
    ASSERT_EQ(fs_init(4096, 256, 20), 0);
    ASSERT_NE(fs_get_image(nullptr), nullptr);
    fs_release_image();
    EXPECT_EQ(fs_gz_names(), 1) << "the holder of the image may have written any name";
    fs_shutdown();
}

// ---------------------------------------------------------- allocators ----

TEST_F(DemoDrive, AllocationOrders) {
    // Blocks leave the free list at its head, which on a new drive means in ascending order.
    EXPECT_EQ(fs_alloc_block(img), 1u);
    EXPECT_EQ(fs_alloc_block(img), 2u);
    EXPECT_EQ(fs_alloc_block(img), 3u);
    EXPECT_EQ(get32(fs_block_at(img, 3)), 0u) << "a taken block's link is cleared";
    // Entries come from the three free slots of block 0 until these run out.
    EXPECT_EQ(fs_alloc_entry(img), 3u);
    EXPECT_EQ(fs_alloc_entry(img), 2u);
    EXPECT_EQ(fs_alloc_entry(img), 1u);
    // Block 4 becomes an entry block: slot 0 for the caller, 3..1 next.
    EXPECT_EQ(fs_alloc_entry(img), 16u);
    // An entry number is block * 4 + slot, so 16 to 19 are the slots of block 4. The rest of a new
    // entry block is handed out from the highest slot down, as in block 0.
    EXPECT_EQ(fs_alloc_entry(img), 19u);
    EXPECT_EQ(fs_alloc_entry(img), 18u);
    EXPECT_EQ(fs_alloc_entry(img), 17u);
    // Block 4 is used up, so block 5 becomes the next entry block and gives its slot 0, 5 * 4 =
    // 20. That is why the block allocator goes on with 6.
    EXPECT_EQ(fs_alloc_entry(img), 20u);
    EXPECT_EQ(fs_alloc_block(img), 6u);
}

TEST_F(DemoDrive, ChainFreedInChainOrder) {
    for (int i = 0; i < 9; i++) fs_alloc_block(img); // blocks 1-9 taken, 10 heads the list
    // This builds the chain 4, 7, 9 by hand. Block 9 ends it because allocation cleared its link
    // to 0.
    put32(fs_block_at(img, 4), 7);
    put32(fs_block_at(img, 7), 9);
    fs_free_block_chain(img, 4);
    std::vector<uint32_t> list = free_blocks(img);
    ASSERT_GE(list.size(), 4u);
    // Blocks are freed from the start of the chain and each one goes to the head of the list, so
    // the last block of the chain ends up first, ahead of the old head 10.
    EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.begin() + 4), (std::vector<uint32_t>{9, 7, 4, 10}));
    // Chain 0 is the empty chain, as for a file without data, and freeing it must not change the
    // list.
    fs_free_block_chain(img, 0);
    EXPECT_EQ(free_blocks(img), list);
}

TEST_F(DemoDrive, FreedEntryKeepsItsSuccessor) {
    ASSERT_TRUE(put_file("a", std::string(600, 'a')));
    ASSERT_TRUE(put_file("b", "b"));
    ASSERT_TRUE(put_file("c", "c"));
    uint32_t a = entry_named(img, "a"), b = entry_named(img, "b"), c = entry_named(img, "c");
    std::vector<uint32_t> a_blocks = chain(img, ent_first_block(fs_entry_at(img, a)));
    // 600 bytes need three blocks, as two hold only 504.
    ASSERT_EQ(a_blocks.size(), 3u);
    fs_free_entry(img, b);
    EXPECT_EQ(entry_list(img), (std::vector<uint32_t>{a, c}));
    EXPECT_EQ(ent_prev(fs_entry_at(img, c)), a);
    EXPECT_EQ(ent_flags(fs_entry_at(img, b)), ENTRY_FREE);
    // The free-entry list runs through the next field, so freeing overwrites that link. The old
    // successor is kept in the first-block field, which means that this field of a free entry must
    // not be read as a block number.
    EXPECT_EQ(ent_first_block(fs_entry_at(img, b)), c);
    EXPECT_EQ(free_entries(img).front(), b);
    // Entry a is the first of the list, so this covers the other case of unlinking: the header
    // must move on to c, and c must lose its predecessor.
    fs_free_entry(img, a);
    EXPECT_EQ(get32(img + HDR_FIRST_ENTRY), c);
    EXPECT_EQ(ent_prev(fs_entry_at(img, c)), 0u);
    std::vector<uint32_t> list = free_blocks(img);
    // The block of b was freed earlier and lies behind these three, which stand in reverse chain
    // order.
    EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.begin() + 3),
              (std::vector<uint32_t>{a_blocks[2], a_blocks[1], a_blocks[0]}));
    EXPECT_EQ(fs_image_check(img), 0) << image_dump(img);
}

// -------------------------------------------------------- export, trim ----

TEST_F(DemoDrive, GetImageZeroesFreePayloadsOnly) {
    ASSERT_TRUE(put_file("gone", std::string(600, 'g')));
    ASSERT_TRUE(put_file("kept", std::string(300, 'k')));
    std::vector<uint32_t> gone = chain(img, ent_first_block(fs_entry_at(img, entry_named(img, "gone"))));
    ASSERT_EQ(fs_remove("gone"), 0);
    std::vector<uint32_t> links;
    // The links are noted before the export, because clearing whole blocks would also cut the free
    // list.
    for (uint32_t b : free_blocks(img)) links.push_back(get32(fs_block_at(img, b)));
    uint32_t size = 0;
    ASSERT_EQ(fs_get_image(&size), img);
    EXPECT_EQ(size, 8192u);
    std::vector<uint32_t> list = free_blocks(img);
    for (size_t i = 0; i < list.size(); i++) {
        const uint8_t *p = fs_block_at(img, list[i]);
        EXPECT_EQ(get32(p), links[i]) << "link words stay";
        EXPECT_EQ(std::string((const char *)p + 4, 252), std::string(252, 0)) << "block " << list[i];
    }
    // Makes sure that the loop really covered blocks with old contents: the last block of the
    // removed file was freed last and heads the list.
    EXPECT_EQ(list.front(), gone.back());
    fs_release_image();
    EXPECT_EQ(get_file("kept"), std::string(300, 'k')) << "used blocks untouched, lock released";
    fs_release_image(); // without fs_get_image: nothing to release
    // 300 bytes take two blocks, so the blocks of the removed file are all free again and the
    // spare release has disturbed nothing.
    EXPECT_EQ(fs_free_space(), 7812 - 2 * 252);
}

TEST(RamdriveTrim, TrailingFreeBlocks) {
    const std::string big(26 * 252, 'T'); // blocks 1-26; 27-31 stay free
    std::vector<uint8_t> image = make_image(8192, 256, 20, [&] { put_file("big", big); });
    // Block 0 and the 26 data blocks stay: 27 * 256 = 6912 bytes.
    ASSERT_EQ(fs_trim_image(image.data()), 27u * 256);
    EXPECT_EQ(hdr_image_size(image.data()), 27u * 256);
    // The blocks cut off must also leave the free list, or its links would point beyond the new
    // end and the mount below would refuse the image.
    EXPECT_EQ(free_blocks(image.data()), std::vector<uint32_t>{}) << image_dump(image.data());
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    EXPECT_EQ(get_file("big"), big);
    fs_shutdown();
}

TEST(RamdriveTrim, LastBlockUsedOnlyRoundsDown) {
    std::vector<uint8_t> image = make_image(8200, 256, 20, [] {
        int32_t h = fs_open("fill", FS_CREATE);
        // 31 blocks of 252 bytes, exactly the free space of the drive, so no free block remains at
        // the end.
        std::string all(7812, 'f');
        fs_write(h, all.data(), (int32_t)all.size());
        fs_close(h);
    });
    ASSERT_EQ(image.size(), 8200u);
    ASSERT_EQ(free_blocks(image.data()).size(), 0u);
    // 8200 bytes hold 32 whole blocks, 8192 bytes, and 8 bytes over. With nothing free to cut,
    // only these 8 go.
    EXPECT_EQ(fs_trim_image(image.data()), 8192u);
}

TEST(RamdriveTrim, EmptyDriveKeepsTwoBlocksAndMounts) {
    std::vector<uint8_t> image = make_image(8192, 256, 20);
    // Trimming keeps one data block even when nothing is used, and a mount accepts two blocks
    // although formatting asks for three.
    EXPECT_EQ(fs_trim_image(image.data()), 512u);
    EXPECT_EQ(free_blocks(image.data()), std::vector<uint32_t>{1});
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(image.data(), 0), 0);
    // 252 bytes fill the only data block. The next file still finds a free entry slot but no block
    // for its data.
    EXPECT_TRUE(put_file("small", std::string(252, 's')));
    EXPECT_FALSE(put_file("more", "x"));
    fs_shutdown();
}

TEST(RamdriveTrim, RefusedImageLeftAlone) {
    std::vector<uint8_t> image = make_image(8192, 256, 20);
    put16(image.data() + HDR_BLOCK_SIZE, 0); // would divide by zero
    // Copied after the damage, since the point is that the refusal itself writes nothing.
    std::vector<uint8_t> before = image;
    EXPECT_EQ(fs_trim_image(image.data()), 0u);
    EXPECT_EQ(fs_trim_image(nullptr), 0u);
    EXPECT_EQ(image, before);
}

// ------------------------------------------------------- corrupt images ----

// A drive with a directory, files of several blocks and a second entry block.
std::vector<uint8_t> sample_image() {
    // Block 0 has room for three entries, so "c", "e" and "f" go to a second entry block. With
    // blocks of 252 data bytes "d/a" has a chain of three, "b" and "f" of two, "e" of one and "c"
    // none; the corruptions below rely on these lengths.
    return make_image(8192, 256, 20, [] {
        fs_mkdir("d");
        put_file("d/a", std::string(600, 'a'));
        put_file("b", std::string(300, 'b'));
        put_file("c", "");
        put_file("e", std::string(10, 'e'));
        put_file("f", std::string(260, 'f'));
    });
}

// The name must exist: entry 0 is the slot of the header, so a misspelt name would make a
// corruption write there instead.
uint8_t *slot_of(uint8_t *img, const char *name) { return fs_entry_at(img, entry_named(img, name)); }

// One kind of damage, applied to a fresh copy of the sample image.
struct corruption {
    const char *note;
    std::function<void(uint8_t *)> apply;
};

// Where a field depends on others, the damage is chosen just past the limit. "b" holds 300 bytes
// in two blocks: a size of 505 exceeds their 504 bytes, and 252 would need only one of them.
const corruption corruptions[] = {
    {"bad magic", [](uint8_t *i) { i[7] = 'E'; }},
    {"max_name above 256", [](uint8_t *i) { put16(i + HDR_MAX_NAME, 260); }},
    {"max_name 0", [](uint8_t *i) { put16(i + HDR_MAX_NAME, 0); }},
    {"max_name unaligned", [](uint8_t *i) { put16(i + HDR_MAX_NAME, 30); }},
    {"block size 0", [](uint8_t *i) { put16(i + HDR_BLOCK_SIZE, 0); }},
    {"block size unaligned", [](uint8_t *i) { put16(i + HDR_BLOCK_SIZE, 254); }},
    {"entry size not max_name + 32", [](uint8_t *i) { put16(i + HDR_ENTRY_SIZE, 68); }},
    {"slots overrun the block", [](uint8_t *i) { put16(i + HDR_ENTRIES_PER_BLOCK, 5); }},
    {"no slots per block", [](uint8_t *i) { put16(i + HDR_ENTRIES_PER_BLOCK, 0); }},
    {"image size of one block", [](uint8_t *i) { put32(i + HDR_IMAGE_SIZE, 300); }},
    {"image size cut below the used blocks", [](uint8_t *i) { put32(i + HDR_IMAGE_SIZE, 8 * 256); }},
    {"free list link out of range", [](uint8_t *i) { put32(fs_block_at(i, free_blocks(i).back()), 32); }},
    {"free list loops", [](uint8_t *i) { put32(fs_block_at(i, free_blocks(i).back()), get32(i + HDR_FREE_BLOCKS)); }},
    {"free-entry head out of range", [](uint8_t *i) { put32(i + HDR_FREE_ENTRIES, 32 * 4); }},
    {"free-entry list loops",
     [](uint8_t *i) {
         std::vector<uint32_t> f = free_entries(i);
         // The last free entry points back to the first, so a check that simply follows the links
         // would never end.
         put32(fs_entry_at(i, f.back()) + ENT_NEXT, f.front());
     }},
    {"first entry out of range", [](uint8_t *i) { put32(i + HDR_FIRST_ENTRY, 1000); }},
    {"entry next out of range", [](uint8_t *i) { put32(slot_of(i, "b") + ENT_NEXT, 200); }},
    {"entry list loops", [](uint8_t *i) { put32(slot_of(i, "f") + ENT_NEXT, get32(i + HDR_FIRST_ENTRY)); }},
    {"entry prev inconsistent", [](uint8_t *i) { put32(slot_of(i, "c") + ENT_PREV, 0); }},
    {"entry in both lists",
     [](uint8_t *i) {
         std::vector<uint32_t> e = entry_list(i);
         // The free-entry list now starts at a live entry, the last but one, which is therefore
         // reachable from both heads.
         put32(i + HDR_FREE_ENTRIES, e[e.size() - 2]);
     }},
    {"live entry flagged free", [](uint8_t *i) { put32(slot_of(i, "b") + ENT_FLAGS, ENTRY_FREE); }},
    {"unterminated name", [](uint8_t *i) { memset(ent_name(slot_of(i, "e")), 'x', 36); }},
    {"name as long as max_name", [](uint8_t *i) { memset(ent_name(slot_of(i, "e")), 'x', 32); }},
    {"chain link out of range", [](uint8_t *i) { put32(fs_block_at(i, ent_first_block(slot_of(i, "b"))), 5000); }},
    {"chain loops",
     [](uint8_t *i) {
         uint32_t first = ent_first_block(slot_of(i, "d/a"));
         put32(fs_block_at(i, chain(i, first).back()), first);
     }},
    {"block in two chains",
     [](uint8_t *i) {
         uint32_t shared = chain(i, ent_first_block(slot_of(i, "d/a"))).back();
         // "e" has 10 bytes and needs one block, and the last block of "d/a" ends its chain.
         // Length and size therefore agree, and only the sharing gives the damage away.
         put32(slot_of(i, "e") + ENT_FIRST_BLOCK, shared);
     }},
    {"chain runs into the free list",
     [](uint8_t *i) {
         uint32_t length = 1 + (uint32_t)free_blocks(i).size(); // sizes agree with the chain
         put32(fs_block_at(i, ent_first_block(slot_of(i, "e"))), get32(i + HDR_FREE_BLOCKS));
         // The size is raised to fill the joined chain completely, so the size check cannot catch
         // this one; the check has to notice that the blocks are also on the free list.
         put32(slot_of(i, "e") + ENT_SIZE, 252 * length);
     }},
    {"free entry inside a data block",
     [](uint8_t *i) { put32(i + HDR_FREE_ENTRIES, 4 * ent_first_block(slot_of(i, "e"))); }},
    {"size beyond the chain", [](uint8_t *i) { put32(slot_of(i, "b") + ENT_SIZE, 505); }},
    {"size short of the chain", [](uint8_t *i) { put32(slot_of(i, "b") + ENT_SIZE, 252); }},
    {"directory with data", [](uint8_t *i) { put32(slot_of(i, "d") + ENT_SIZE, 1); }},
};

TEST(RamdriveCorruptImage, RefusedByMountAndTrim) {
    const std::vector<uint8_t> good = sample_image();
    ASSERT_FALSE(good.empty());
    {
        std::vector<uint8_t> copy = good;
        // With four slots to a block, the entry number divided by 4 is its block. Without a second
        // entry block the damage to "c", "e" and "f" would test less.
        ASSERT_GE(entry_named(copy.data(), "f") / 4, 1u) << "the sample spills into a second entry block";
        ASSERT_EQ(fs_image_check(copy.data()), 0) << image_dump(copy.data());
    }
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    for (const corruption &c : corruptions) {
        SCOPED_TRACE(c.note);
        std::vector<uint8_t> bad = good;
        c.apply(bad.data());
        // Guards the table itself: damage that changes no byte would leave a valid image, and the
        // checks below would blame the drive.
        ASSERT_NE(bad, good);
        const std::vector<uint8_t> before = bad;
        // Both modes are tried, because write protection does not make a broken list or chain any
        // less harmful to a reader.
        EXPECT_EQ(fs_mount(bad.data(), 0), -1);
        EXPECT_EQ(fs_mount(bad.data(), 1), -1);
        EXPECT_EQ(fs_trim_image(bad.data()), 0u);
        EXPECT_EQ(bad, before) << "a refused image is never written";
    }
    // A refused mount must not use up a row. There are only two, so a leak would soon make every
    // mount fail for the wrong reason.
    EXPECT_EQ(fs_state.drives[0].image, nullptr);
    std::vector<uint8_t> copy = good;
    // The counterpart to the refusals: the same image without damage mounts on the same running
    // system.
    ASSERT_EQ(fs_mount(copy.data(), 0), 0) << "the untouched image mounts";
    EXPECT_EQ(get_file("d/a"), std::string(600, 'a'));
    fs_shutdown();
}

} // namespace
