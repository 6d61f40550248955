// The texts of headers a servlet sets or reads: checks of a response
// header's name and value, the Set-Cookie line with its attributes, and
// the lookup of one cookie in a Cookie request header.  Pure: they read
// and write only the caller's memory.
#pragma once

#include <cstdint>

#include "httpd/httpd.h"

// Whether name[0..len) is a header name a response may carry: one or more
// token characters (letters, digits and !#$%&'*+-.^_`|~).
bool httpd_header_name_ok(const char *name, uint32_t len);

// Whether value[0..len) may follow a header name: no CR, LF or NUL, so that
// it cannot end the header line or the header early.  An empty value is
// fine.
bool httpd_header_value_ok(const char *value, uint32_t len);

// The attribute flags and HTTPD_COOKIE_SESSION are those of httpd.h.

// Writes the header line "Set-Cookie: NAME=VALUE" with, in this order,
// "; Path=PATH" (path non-null), "; Max-Age=N" (max_age 0 or more; 0
// deletes the cookie), "; HttpOnly", "; SameSite=Lax|Strict|None" and
// "; Secure" as the flags ask, and CR LF, into out[0..space) with a NUL
// behind.  The name must be a token, the value cookie characters (printable
// ASCII but space, '"', ',', ';' and '\', or all of it in double quotes),
// the path printable ASCII but ';'.  Returns the length written without
// the NUL; -1 when a text is not allowed, two SameSite flags are given,
// SameSite=None comes without Secure, or max_age is below -1; -2 when the
// line does not fit (out then holds an empty text when space > 0).
int32_t httpd_set_cookie_line(char *out, uint32_t space, const char *name, const char *value, const char *path,
                              int32_t max_age, uint32_t flags);

// Looks up the cookie named `name` (exactly: case counts, no prefix
// matches) in the value header[0..len) of a Cookie request header
// ("a=1; b=2"; white space around the pairs is dropped).  Sets *value and
// *value_len to its value inside header, without the double quotes that
// may surround it, and returns true; false when no pair has that name.
// The first pair of that name counts.
bool httpd_cookie_find(const char *header, uint32_t len, const char *name, const char **value, uint32_t *value_len);
