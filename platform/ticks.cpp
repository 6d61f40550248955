// The tick count behind plat_ticks, the same on every host: one word shared
// by the thread that advances it and every thread that reads it, unlocked;
// and the host layer's test seam with the clocks' defaults.
#include <atomic>

#include "platform/clock.h"
#include "platform/platform.h"

plat_test_seam plat_test;

static std::atomic<uint32_t> tick_count{0};

uint32_t plat_ticks(void) { return tick_count.load(std::memory_order_relaxed); }
void plat_ticks_set(uint32_t ticks) { tick_count.store(ticks, std::memory_order_relaxed); }
void plat_ticks_advance(uint32_t ticks) { tick_count.fetch_add(ticks, std::memory_order_relaxed); }
