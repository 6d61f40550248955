// RAM drive reads: 1024-byte chunks from an open file, as a body is sent,
// and the whole file path of a static request (stat, open, read to the
// end, close).
#include <benchmark/benchmark.h>

#include <cstring>

#include "ramdrive/fs.h"

// A drive with the demo's geometry (256-byte blocks, 20-character names),
// large enough for the test files; created once, and again after a
// benchmark that mounts images of its own.
static bool drive_ready(void) {
    static int state = 0; // 0 not yet, 1 ready, -1 failed
    fs_info probe;
    if (state > 0 && fs_stat("index.html", &probe) != 0) state = 0; // another benchmark's session ended it
    if (state != 0) return state > 0;
    state = -1;
    fs_shutdown();
    if (fs_init(65536, 256, 20) != 0) return false;
    static const struct {
        const char *name;
        uint32_t size;
    } files[] = {{"big.bin", 16384}, {"index.html", 1429}};
    for (const auto &f : files) {
        int32_t h = fs_open(f.name, FS_CREATE | FS_TRUNCATE);
        if (h < 0) return false;
        char buf[512];
        for (uint32_t i = 0; i < sizeof buf; i++) buf[i] = (char)('a' + i % 26);
        for (uint32_t done = 0; done < f.size;) {
            uint32_t n = f.size - done < sizeof buf ? f.size - done : (uint32_t)sizeof buf;
            if (fs_write(h, buf, (int32_t)n) != (int32_t)n) return false;
            done += n;
        }
        fs_close(h);
    }
    state = 1;
    return true;
}

static void BM_fs_read_1k(benchmark::State &state) {
    if (!drive_ready()) {
        state.SkipWithError("RAM drive set-up failed");
        return;
    }
    int32_t h = fs_open("big.bin", FS_READ_ONLY);
    uint8_t buf[1024];
    int64_t bytes = 0;
    for (auto _ : state) {
        int32_t n = fs_read(h, buf, sizeof buf);
        if (n <= 0) {
            fs_seek(h, 0, 0);
            n = fs_read(h, buf, sizeof buf);
        }
        if (n <= 0) {
            state.SkipWithError("fs_read failed");
            break;
        }
        bytes += n;
        benchmark::DoNotOptimize(buf);
    }
    fs_close(h);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_fs_read_1k);

// What the engine asks of the drive for "GET /" (1429 bytes) without the
// index name search: one stat, one open, two chunk reads and the end read,
// one close.
static void BM_fs_file_request(benchmark::State &state) {
    if (!drive_ready()) {
        state.SkipWithError("RAM drive set-up failed");
        return;
    }
    uint8_t buf[1024];
    for (auto _ : state) {
        fs_info info;
        if (fs_stat("/index.html", &info) != 0) {
            state.SkipWithError("fs_stat failed");
            break;
        }
        int32_t h = fs_open("/index.html", FS_READ_ONLY);
        uint32_t total = 0;
        for (int32_t n; (n = fs_read(h, buf, sizeof buf)) > 0;) total += (uint32_t)n;
        fs_close(h);
        if (total != info.size) {
            state.SkipWithError("short read");
            break;
        }
    }
}
BENCHMARK(BM_fs_file_request);
