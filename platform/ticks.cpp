// The tick counter, the same on every host: the tick thread (or a test)
// writes it, every other thread only reads it.
#include "platform/platform.h"

std::atomic<uint32_t> sys_ticks{0};
