// The demo's access log (--access-log FILE, "-" for standard output): one
// line per answered request in the combined form of the Common Log Format,
// written from the library's access-log record, with the values of
// password fields hidden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "httpd/httpd.h"

// Formats `r`, answered at `seconds` since 1970 (UTC; -1 when the host
// has no clock, written as 1970), as one line and its "\n" into
// out[0..space) with a NUL:
//   PEER - - [DD/Mon/YYYY:HH:MM:SS +0000] "METHOD PATH?QUERY PROTOCOL" STATUS BYTES "REFERER" "AGENT"
// BYTES is "-" for none, and the request is "-" when no method was read.
// The path's bytes below 33, from 127 up and '"', '%', '?' and '\' are
// percent-encoded, and so are '"' and '\' of the query; in the referer and
// the agent '"' and '\' get a '\' before them and other bytes outside
// printable ASCII are written \xHH.  From the first query item whose name
// begins with "passw" (letter case ignored, as the login demo reads it)
// the query is written "passw=(hidden)" and nothing more, so that no part
// of a password reaches the log whatever its characters.  A line that
// does not fit is cut and still ends in "\n".  Returns its length.
size_t access_log_format(const httpd_access_record *r, int64_t seconds, char *out, size_t space);

// Opens the log: "-" writes through the console writer (a line that finds
// no room there is dropped and counted, never waited for), anything else
// is a file that lines are appended to, each written out at once.  Returns
// 0, or -1 with the reason in `error`.  Call before the server starts.
int access_log_open(const char *target, std::string *error);
// The callback for httpd_set_access_log once the log is open.
void access_log_write(void *user, const httpd_access_record *r);
// Closes a file opened by access_log_open (after the server has stopped).
void access_log_close(void);
