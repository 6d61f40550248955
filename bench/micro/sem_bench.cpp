// The binary semaphore without contention: one wait and one release, as
// every RAM drive call and every servlet lookup takes it.
#include <benchmark/benchmark.h>

#include "platform/platform.h"

static void BM_sem_wait_release(benchmark::State &state) {
    plat_sem *s = plat_sem_create();
    if (!s) {
        state.SkipWithError("no semaphore");
        return;
    }
    for (auto _ : state) {
        plat_sem_wait(s);
        plat_sem_release(s);
    }
    plat_sem_close(s);
}
BENCHMARK(BM_sem_wait_release);
