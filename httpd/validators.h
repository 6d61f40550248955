// Validators and conditional requests without I/O: HTTP dates in their three
// forms, entity-tag lists, the Range header of one byte range, and the order
// in which the preconditions of a request are judged.  Every call works on
// the caller's text and numbers alone: no clock, no socket, no state.
#pragma once

#include <cstdint>

// ----------------------------------------------------------------- dates --
enum { HTTPD_DATE_LEN = 29 }; // "Sun, 06 Nov 1994 08:49:37 GMT"

// Reads an HTTP date, the whole text, into *seconds (since 1970-01-01
// 00:00:00 UTC): IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", its two-digit year taken
// as the latest year with those digits that is at most 50 years after the
// year of `now`) or asctime's ("Sun Nov  6 08:49:37 1994").  Names of days
// and months are case-sensitive, as the grammar has them; the day's name is
// not checked against the date.  False for any other text and for an
// impossible date (31 Apr, 29 Feb 1900, hour 24).
bool httpd_date_parse(const char *text, int64_t now, int64_t *seconds);
// Writes the IMF-fixdate of `seconds` (0 .. 253402300799, year 9999; values
// outside are taken into that span) and a NUL into out[HTTPD_DATE_LEN + 1].
void httpd_date_format(int64_t seconds, char *out);
// Seconds since 1970 of a civil date and time in UTC (no range check).
int64_t httpd_date_seconds(int year, int month, int day, int hour, int minute, int second);

// ----------------------------------------------------------- entity tags --
// Whether `etag` (a whole entity tag as the server sends it, quoted, with
// "W/" before a weak one) is among `list`, the value of If-Match or
// If-None-Match: "*" (any tag), or entity tags separated by commas with
// optional white space.  `weak` selects the weak comparison (tags equal
// whatever their W/), otherwise the strong one (both strong and equal).
// A malformed list matches nothing.  A null `etag` (the resource has none)
// is matched by "*" alone.
bool httpd_etag_listed(const char *list, const char *etag, bool weak);

// ----------------------------------------------------------------- range --
enum httpd_range_kind : int32_t {
    HTTPD_RANGE_NONE = 0,      // no range to honour: the whole resource (200)
    HTTPD_RANGE_ONE,           // one satisfiable range *first .. *last (206)
    HTTPD_RANGE_UNSATISFIABLE, // no range overlaps the resource (416)
    HTTPD_RANGE_SEVERAL,       // more than one range: answered whole (200)
};
// Reads a Range value ("bytes=0-99", "bytes=500-", "bytes=-500") against a
// resource of `size` bytes.  A unit other than bytes, or a value that breaks
// the grammar (last before first, no digits, text behind), is ignored as if
// it were absent (HTTPD_RANGE_NONE).  A last position beyond the end is
// taken to the end, a suffix longer than the resource is the whole of it;
// a first position at or beyond the end, or a suffix of 0, cannot be
// satisfied.  Two or more well-formed ranges give HTTPD_RANGE_SEVERAL
// whatever they are.  *first and *last are set for HTTPD_RANGE_ONE only.
httpd_range_kind httpd_range_parse(const char *value, uint64_t size, uint64_t *first, uint64_t *last);

// ---------------------------------------------------------- preconditions --
// What a resource offers to be judged by: its entity tag (null: none) and
// its modification time in seconds since 1970 (-1: none), with the time of
// the answer (`now`, for the Date header and RFC 850 years).
struct httpd_validators {
    const char *etag;
    int64_t last_modified;
    int64_t now;
};
// A request's conditional fields as the header lines gave them: each with
// the number of its lines and the value of the first (null when absent); the
// two lists keep up to HTTPD_LIST_LINES lines, as their lines form one list.
// A date field, If-Range or Range of more than one line is ignored.
enum { HTTPD_LIST_LINES = 4 }; // a list of more lines matches nothing
struct httpd_conditions {
    const char *if_match[HTTPD_LIST_LINES];
    const char *if_none_match[HTTPD_LIST_LINES];
    const char *if_modified_since, *if_unmodified_since, *if_range, *range;
    uint8_t if_match_lines, if_none_match_lines;
    uint8_t if_modified_since_lines, if_unmodified_since_lines, if_range_lines, range_lines;
};
// Notes every line of a store of header lines, each kept as "name\0value\0"
// in store[0 .. used) (the connection's header store); returns whether any
// was a conditional field.
bool httpd_conditions_gather(httpd_conditions *c, const char *store, uint32_t used);
// Notes the header line `name`: `value` in `c` when it is one of the six
// fields (letter case of the name ignored); `value` must outlive `c`.
// Returns whether it was one.
bool httpd_conditions_note(httpd_conditions *c, const char *name, const char *value);
enum httpd_verdict : int32_t {
    HTTPD_VERDICT_SERVE = 0,    // answer as usual (200, or 206 if a range holds)
    HTTPD_VERDICT_NOT_MODIFIED, // 304 (GET and HEAD)
    HTTPD_VERDICT_FAILED,       // 412 Precondition Failed
};
// The verdict on a request of method GET or HEAD (`get_or_head`; any other
// method never gets 304) for the resource `v`, in the order of RFC 9110,
// 13.2.2: If-Match (strong), else If-Unmodified-Since; then If-None-Match
// (weak), else If-Modified-Since (GET and HEAD only).  A date that is no
// HTTP date, that repeats, or that has no modification time to be compared
// with is ignored.  A time is not modified when it is at or before the date
// given.
httpd_verdict httpd_conditions_judge(const httpd_conditions *c, const httpd_validators *v, bool get_or_head);
// Whether a Range is to be honoured under the request's If-Range (true when
// there is none): its entity tag must equal the resource's by the strong
// comparison, or its date must equal the modification time exactly, and
// that time must lie at least a second before `now` (only then is it a
// strong validator).  A repeated or malformed If-Range honours no range.
bool httpd_if_range_holds(const httpd_conditions *c, const httpd_validators *v);
