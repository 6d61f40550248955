/* SPDX-License-Identifier: MIT */
/* The server's only clock: a count of 10 ms ticks.  httpd_start runs a
   tick source of its own; a program that calls httpd_run itself advances
   the count every 10 ms (tests set it as they like).  Deadlines compare as
   signed 32-bit differences, so the count may wrap.  Every call is safe
   from any thread. */
#ifndef OMBRIX_PLATFORM_CLOCK_H
#define OMBRIX_PLATFORM_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks since the start of the program (or the last plat_ticks_set). */
uint32_t plat_ticks(void);
/* Sets the count to `ticks`. */
void plat_ticks_set(uint32_t ticks);
/* Adds `ticks` to the count (wrapping). */
void plat_ticks_advance(uint32_t ticks);

#ifdef __cplusplus
}
#endif

#endif
