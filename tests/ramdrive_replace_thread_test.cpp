// One thread rewrites a file through a temporary file and fs_replace while
// another reads it: every read must see one of the two contents whole.
#include <atomic>
#include <thread>

#include "tests/ramdrive_support/ramdrive_test_util.h"

using namespace rdt;

namespace {

TEST(RamdriveConcurrency, ReadersSeeOldOrNewContentWhole) {
    const std::string contents[2] = {pattern(700, 'A'), pattern(333, 'b')};
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    ASSERT_TRUE(put_file("page", contents[0]));
    const int32_t free_start = fs_free_space();
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::thread writer([&] {
        char temp[9];
        for (int i = 1; i <= 2000; i++) {
            const std::string &c = contents[i % 2];
            int32_t h = fs_open_temp(temp, FS_WRITE_ONLY);
            if (h < 0 || fs_write(h, c.data(), (int32_t)c.size()) != (int32_t)c.size()) failures++;
            fs_close(h);
            if (fs_replace("page", temp) != 0) failures++;
        }
        done = true;
    });

    int reads = 0, torn = 0;
    std::string seen;
    while (!done || reads < 100) {
        std::string got = get_file("page");
        reads++;
        if (got != contents[0] && got != contents[1]) {
            torn++;
            seen = got.substr(0, 40);
        }
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn, 0) << "e.g. " << seen;
    EXPECT_EQ(get_file("page"), contents[0]);
    // Each replaced file went back to the free lists.
    EXPECT_EQ(fs_free_space(), free_start);
    EXPECT_EQ(entry_list(fs_state.drives[0].image).size(), 1u) << image_dump(fs_state.drives[0].image);
    fs_shutdown();
}

} // namespace
