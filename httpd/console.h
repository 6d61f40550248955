// The console writer: text for standard output goes through one bounded
// buffer that a thread of its own writes out, so that a console nobody reads
// never stops the server thread.  Internal to the project (engine, demo).
#pragma once

#include <cstdint>

#include "httpd/httpd.h"
#include "httpd/limits.h"

// CONSOLE_BUF_SIZE: httpd/limits.h.

// Queues `text` for standard output and returns at once; never waits.  When
// the buffer cannot take all of it, the text is dropped whole and counted as
// a dropped line; so is each line that standard output refuses (its reader
// has gone).  Once the console has caught up and output is taken again,
// "(N lines dropped)" is printed.  For the server thread (engine messages,
// servlet lines).
void httpd_console_put(const char *text);
// httpd_console_put of formatted text (at most 255 characters).
void httpd_console_printf(const char *format, ...) HTTPD_PRINTF_FORMAT(1, 2);
// Queues `text` behind everything queued before, waiting for room, and
// returns once all of it has been written and flushed (or refused by
// standard output).  For threads that may
// wait for the console (the operator dialogue); never call it on the server
// thread.
void httpd_console_say(const char *text);
// Waits until everything queued has been written and flushed, or dropped
// because standard output refused it.  Returns 0, or -1 when that has not
// happened within `timeout_ms`.
int httpd_console_drain(uint32_t timeout_ms);
