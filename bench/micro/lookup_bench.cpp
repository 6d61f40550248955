// Name lookups in packed site images: fs_stat of the first and of the last
// name of a folder of 10 and of 10,000 files, on the image mounted
// write-protected (as the server mounts a site: looked up by halving among
// 12 entries, through the name index among 10,002) and, for comparison,
// writable (the walk over the entry list that every other image gets).
// Each run mounts its image on a module session of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ramdrive/fs.h"
#include "ramdrive/fs_pack.h"

namespace {

// "www", "www/docs" and `files` files "www/docs/page00000.html" ... of 100
// bytes each, with the packer's geometry for such names (256-byte blocks).
struct site_image {
    std::vector<std::string> names;
    std::vector<uint8_t> image;
    std::string first, last;
};

int32_t content(void *, uint32_t, uint8_t *buf, uint32_t n) {
    memset(buf, 'p', n);
    return 0;
}

int32_t append(void *ctx, const uint8_t *data, uint32_t n) {
    std::vector<uint8_t> *image = (std::vector<uint8_t> *)ctx;
    image->insert(image->end(), data, data + n);
    return 0;
}

const site_image &site_of(uint32_t files) {
    static site_image small, large;
    site_image &s = files <= 10 ? small : large;
    if (!s.image.empty()) return s;
    s.names = {"www", "www/docs"};
    char name[64];
    for (uint32_t i = 0; i < files; i++) {
        snprintf(name, sizeof name, "www/docs/page%05u.html", i);
        s.names.push_back(name);
    }
    std::vector<fs_pack_entry> entries;
    for (size_t i = 0; i < s.names.size(); i++)
        entries.push_back({s.names[i].c_str(), i < 2 ? 0u : 100u, i < 2 ? 1u : 0u, 0, 0});
    uint64_t size = fs_pack_size(256, 28, entries.data(), (uint32_t)entries.size());
    std::vector<uint8_t> block(256);
    fs_pack_io io{&s.image, content, append};
    if (size == 0 ||
        fs_pack_write((uint32_t)size, 256, 28, entries.data(), (uint32_t)entries.size(), &io, block.data()) != 0)
        s.image.clear();
    s.first = s.names[2];
    s.last = s.names.back();
    return s;
}

// Args: files in the folder, 0 for its first name or 1 for its last, 1 for
// the write-protected mount or 0 for the writable one.
void BM_fs_lookup(benchmark::State &state) {
    const site_image &s = site_of((uint32_t)state.range(0));
    std::vector<uint8_t> image = s.image; // a writable mount may be written
    fs_shutdown();
    if (image.empty() || fs_init(0, 0, 0) != 0 || fs_mount(image.data(), (int)state.range(2)) != 0) {
        state.SkipWithError("packed image not mounted");
        fs_shutdown();
        return;
    }
    const char *name = state.range(1) ? s.last.c_str() : s.first.c_str();
    for (auto _ : state) {
        fs_info info;
        if (fs_stat(name, &info) != 0) {
            state.SkipWithError("name not found");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
    fs_shutdown();
}
BENCHMARK(BM_fs_lookup)
    ->ArgNames({"files", "last", "protected"})
    ->Args({10, 0, 1})
    ->Args({10, 1, 1})
    ->Args({10000, 0, 1})
    ->Args({10000, 1, 1})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0});

} // namespace
