// Memory for RAM drive images (plat_alloc_image): page-aligned, large-page
// aligned from a megabyte on where the host has large pages, writable over
// its whole rounded size, and freed again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

TEST(PlatformMemory, ImagesStartAtAPageBoundaryAndHoldEveryByte) {
    struct {
        size_t size;
        uintptr_t boundary; // at least this alignment
    } rows[] = {{1, 4096},       {4095, 4096},           {4096, 4096},     {4097, 4096},
                {100000, 4096},  {(1u << 20) - 1, 4096}, {1u << 20, 4096}, {(1u << 20) + 12345, 4096},
                {5u << 20, 4096}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.size);
        uint8_t *p = (uint8_t *)plat_alloc_image(row.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % row.boundary, 0u);
        memset(p, 0xa5, row.size);
        EXPECT_EQ(p[0], 0xa5);
        EXPECT_EQ(p[row.size - 1], 0xa5);
        plat_free_image(p, row.size);
    }
#ifdef __linux__
    // From a megabyte on: at a boundary of large pages (2 MB on Linux).
    for (size_t size : {(size_t)1u << 20, (size_t)3u << 20}) {
        void *p = plat_alloc_image(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % (2u << 20), 0u) << size;
        plat_free_image(p, size);
    }
#endif
    EXPECT_EQ(plat_alloc_image(0), nullptr);
    EXPECT_EQ(plat_alloc_image(SIZE_MAX), nullptr);
}

} // namespace
