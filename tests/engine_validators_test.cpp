// The pure validator code (httpd/validators.h): HTTP dates in their three
// forms against the C library's calendar, entity-tag lists, Range values and
// the precondition order, each as a table of (input, expected, note).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "httpd/validators.h"

namespace {

// A fixed present makes the results independent of the day the tests run. The parser needs it to
// choose the century of a two-digit year: from 2027, year 77 is exactly 50 years ahead and stays
// 2077, while 78 would be 51 ahead and becomes 1978.
const int64_t NOW = 1798761600; // 2027-01-01 00:00:00 UTC

// ----------------------------------------------------------------- dates --

struct date_row {
    // The text is handed over as it stands; white space before or behind it is not trimmed.
    const char *text;
    int64_t seconds; // -1: refused
    const char *note;
};

// The accepted rows can be checked against each other: 16 Nov is 864000 seconds, ten days, after 6
// Nov. Second 60 is taken as one more second, so 1 Jan 2024 23:59:60 gives 1704067200 + 86400 =
// 1704153600, midnight of the next day. A wrong day name changes nothing, but its long or short
// form must suit the date form.
const date_row date_rows[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, "IMF-fixdate"},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777, "RFC 850"},
    {"Sun Nov  6 08:49:37 1994", 784111777, "asctime, one-digit day"},
    {"Sun Nov 16 08:49:37 1994", 784975777, "asctime, two-digit day"},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0, "the epoch"},
    {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799, "the last date"},
    {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600, "leap day of a leap century"},
    {"Thu, 29 Feb 1900 12:00:00 GMT", -1, "1900 is no leap year"},
    {"Wed, 31 Apr 2024 00:00:00 GMT", -1, "April has 30 days"},
    {"Mon, 00 Jan 2024 00:00:00 GMT", -1, "day 0"},
    {"Mon, 01 Jan 2024 24:00:00 GMT", -1, "hour 24"},
    {"Mon, 01 Jan 2024 23:60:00 GMT", -1, "minute 60"},
    {"Mon, 01 Jan 2024 23:59:60 GMT", 1704153600, "a leap second counts on"},
    {"Mon, 01 Jan 2024 00:00:00 UTC", -1, "only GMT"},
    {"Mon, 01 Jan 2024 00:00:00 GMT ", -1, "text behind"},
    {"mon, 01 Jan 2024 00:00:00 GMT", -1, "names are case-sensitive"},
    {"Mon, 01 jan 2024 00:00:00 GMT", -1, "month names too"},
    {"Mon, 1 Jan 2024 00:00:00 GMT", -1, "two-digit day in the fixed form"},
    {"Fri, 01 Jan 2024 00:00:00 GMT", 1704067200, "the day's name is not checked"},
    {"Monday, 01-Jan-24 00:00:00 GMT", 1704067200, "RFC 850 year 24: 2024"},
    {"Monday, 01-Jan-77 00:00:00 GMT", 3376684800, "77: 2077, not more than 50 years on"},
    {"Monday, 01-Jan-78 00:00:00 GMT", 252460800, "78: 1978, as 2078 lies more than 50 years on"},
    {"Mon, 01-Jan-24 00:00:00 GMT", -1, "RFC 850 needs the long name"},
    {"Monday, 01 Jan 2024 00:00:00 GMT", -1, "long name in the fixed form"},
    {"Mon Jan  1 00:00:00 2024 ", -1, "asctime with text behind"},
    {"Mon Jan 1 00:00:00 2024", -1, "asctime needs the day in two places"},
    {"", -1, "empty"},
    {"Sun", -1, "cut after the name"},
    {"Sun, 06 Nov 1994 08:49", -1, "cut in the time"},
    {"Sunday, 06-Nov-9", -1, "cut in the year"},
    {"Sun Nov  6 08:49:37 19", -1, "asctime cut in the year"},
    {"1994-11-06T08:49:37Z", -1, "ISO 8601 is no HTTP date"},
};

TEST(ValidatorsTest, DatesInTheThreeForms) {
    for (const date_row &r : date_rows) {
        // No row expects this value, so a parser that reports success without storing a result is
        // noticed.
        int64_t s = -12345;
        bool ok = httpd_date_parse(r.text, NOW, &s);
        // Refusal is marked by -1 and not by 0, because 0 is the valid time of the epoch.
        EXPECT_EQ(ok, r.seconds >= 0) << r.note << ": \"" << r.text << "\"";
        // The value is compared only where both sides accept the text; a disagreement has already
        // been reported above.
        if (ok && r.seconds >= 0) {
            EXPECT_EQ(s, r.seconds) << r.note;
        }
    }
}

// Against the C library: every date formatted and read back, over a sweep
// of days from 1970 to 9999 and of times of day.
TEST(ValidatorsTest, FormatAndParseAgreeWithTheCalendar) {
    int checked = 0;
    // The step is 8406020 seconds, 97 days and 7:00:20 hours. The odd part moves the time of day
    // along with the date, so hours, minutes and seconds vary too.
    for (int64_t s = 0; s <= 253402300799; s += 86400LL * 97 + 3601 * 7 + 13) {
        char text[HTTPD_DATE_LEN + 1];
        // Filled with 'x' so that the terminator found at HTTPD_DATE_LEN must have been written by
        // the formatter.
        memset(text, 'x', sizeof text);
        httpd_date_format(s, text);
        ASSERT_EQ(strlen(text), (size_t)HTTPD_DATE_LEN);
        time_t t = (time_t)s;
        struct tm tm;
        // gmtime_r gives UTC whatever the time zone of the machine, as the dates under test are
        // always GMT.
        gmtime_r(&t, &tm);
        char want[64];
        // %a and %b give the English names in the C locale, in which a program starts; under
        // another locale this comparison would fail.
        strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_STREQ(text, want) << s;
        int64_t back = -1;
        ASSERT_TRUE(httpd_date_parse(text, NOW, &back)) << text;
        ASSERT_EQ(back, s) << text;
        char asc[64];
        // %e pads a one-digit day with a space ("Nov  6"), the two places that the asctime form
        // demands; %d would write "06".
        strftime(asc, sizeof asc, "%a %b %e %H:%M:%S %Y", &tm);
        ASSERT_TRUE(httpd_date_parse(asc, NOW, &back)) << asc;
        ASSERT_EQ(back, s) << asc;
        // struct tm counts years from 1900 and months from 0, while httpd_date_seconds takes the
        // calendar year and months from 1.
        ASSERT_EQ(httpd_date_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
                  s);
        checked++;
    }
    // Guards against a sweep that ends early or does nothing: the range divided by the step gives
    // 30146 dates.
    EXPECT_GT(checked, 30000);
    char text[HTTPD_DATE_LEN + 1];
    // Times outside the range are clamped to its ends, so the text keeps its fixed length: a
    // negative time gives the epoch, and one second past the last date gives the last date.
    httpd_date_format(-5, text);
    EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:00:00 GMT");
    httpd_date_format(253402300800, text);
    EXPECT_STREQ(text, "Fri, 31 Dec 9999 23:59:59 GMT");
}

// ----------------------------------------------------------- entity tags --

struct tag_row {
    // The field value as a client would send it.
    const char *list;
    // The resource's current tag with its quotes, or null when it has none.
    const char *etag;
    bool strong, weak; // listed by the strong, by the weak comparison
    const char *note;
};

// The two results differ only where a W/ stands in the list or on the resource's tag: the strong
// comparison refuses such a pair, the weak one ignores the prefix. A malformed list matches
// nothing, even if a good member stood before the fault: "a", b does not list "a".
const tag_row tag_rows[] = {
    {"\"a\"", "\"a\"", true, true, "the same strong tag"},
    {"\"a\"", "\"b\"", false, false, "another tag"},
    {"W/\"a\"", "\"a\"", false, true, "weak in the list"},
    {"\"a\"", "W/\"a\"", false, true, "the resource's tag weak"},
    {"W/\"a\"", "W/\"a\"", false, true, "both weak"},
    {"*", "\"a\"", true, true, "any"},
    {"  *  ", "\"a\"", true, true, "any, with white space"},
    {"*", nullptr, true, true, "any, also without a tag"},
    {"\"a\"", nullptr, false, false, "no tag to match"},
    {"\"x\", \"a\"", "\"a\"", true, true, "second of two"},
    {"\"x\",\"y\" ,\t\"a\"", "\"a\"", true, true, "white space around commas"},
    {", ,\"a\",", "\"a\"", true, true, "empty elements"},
    {"\"x\", \"y\"", "\"a\"", false, false, "none of two"},
    {"\"\"", "\"\"", true, true, "empty opaque tags"},
    {"\"a", "\"a\"", false, false, "unterminated: malformed"},
    {"a", "\"a\"", false, false, "unquoted: malformed"},
    {"\"a\" \"b\"", "\"a\"", false, false, "no comma: malformed"},
    {"\"a\", b", "\"a\"", false, false, "a malformed member spoils the list"},
    {"\"a\", *", "\"a\"", false, false, "* inside a list"},
    {"", "\"a\"", false, false, "empty"},
    {"\"a b\"", "\"a b\"", false, false, "a space is no etagc"},
    {"w/\"a\"", "\"a\"", false, false, "the weak prefix is upper case"},
    {"\"a\"", "\"A\"", false, false, "tags compare by their bytes"},
    {"\"\xc3\xa4\"", "\"\xc3\xa4\"", true, true, "obs-text"},
};

TEST(ValidatorsTest, EntityTagLists) {
    for (const tag_row &r : tag_rows) {
        // The last argument selects the comparison: false for the strong one, true for the weak
        // one.
        EXPECT_EQ(httpd_etag_listed(r.list, r.etag, false), r.strong) << r.note << ": " << r.list;
        EXPECT_EQ(httpd_etag_listed(r.list, r.etag, true), r.weak) << r.note << ": " << r.list;
    }
}

// ----------------------------------------------------------------- range --

struct range_row {
    const char *value;
    // The length of the whole file, needed to resolve open ends and suffixes and to tell what can
    // be satisfied.
    uint64_t size;
    httpd_range_kind kind;
    // Both ends are inclusive, so 0 to 99 is a hundred bytes. They have a meaning only for
    // HTTPD_RANGE_ONE; the other rows hold 0 as a filler.
    uint64_t first, last;
    const char *note;
};

// A suffix counts from the end: -100 of 1000 bytes starts at 1000 - 100 = 900 and ends at 999. A
// last position past the end is cut to size - 1. Numbers too big for 64 bits must not wrap round:
// a huge last is cut like any other, and a huge first is unsatisfiable. Syntax is judged for the
// whole value first, so 0-1,x is no range at all, and two well-formed ranges are "several" even if
// both lie past the end.
const range_row range_rows[] = {
    {"bytes=0-99", 1000, HTTPD_RANGE_ONE, 0, 99, "first hundred"},
    {"bytes=500-599", 1000, HTTPD_RANGE_ONE, 500, 599, "middle"},
    {"bytes=500-", 1000, HTTPD_RANGE_ONE, 500, 999, "open"},
    {"bytes=-100", 1000, HTTPD_RANGE_ONE, 900, 999, "suffix"},
    {"bytes=-5000", 1000, HTTPD_RANGE_ONE, 0, 999, "suffix longer than the file"},
    {"bytes=900-5000", 1000, HTTPD_RANGE_ONE, 900, 999, "last past the end"},
    {"bytes=999-999", 1000, HTTPD_RANGE_ONE, 999, 999, "the last byte"},
    {"bytes=0-0", 1, HTTPD_RANGE_ONE, 0, 0, "one byte of one"},
    {"bytes=0-99999999999999999999999", 10, HTTPD_RANGE_ONE, 0, 9, "a huge last"},
    {"BYTES=1-2", 10, HTTPD_RANGE_ONE, 1, 2, "the unit's case is ignored"},
    {"bytes=1-2 ", 10, HTTPD_RANGE_ONE, 1, 2, "white space behind"},
    {"bytes=1-2,", 10, HTTPD_RANGE_ONE, 1, 2, "an empty element"},
    {"bytes=1000-", 1000, HTTPD_RANGE_UNSATISFIABLE, 0, 0, "first at the end"},
    {"bytes=1000-2000", 1000, HTTPD_RANGE_UNSATISFIABLE, 0, 0, "wholly past the end"},
    {"bytes=99999999999999999999-", 1000, HTTPD_RANGE_UNSATISFIABLE, 0, 0, "a huge first"},
    {"bytes=-0", 1000, HTTPD_RANGE_UNSATISFIABLE, 0, 0, "empty suffix"},
    {"bytes=0-", 0, HTTPD_RANGE_UNSATISFIABLE, 0, 0, "nothing of an empty file"},
    {"bytes=-1", 0, HTTPD_RANGE_UNSATISFIABLE, 0, 0, "no suffix of an empty file"},
    {"bytes=0-1,5-6", 1000, HTTPD_RANGE_SEVERAL, 0, 0, "two ranges"},
    {"bytes=0-1, -5", 1000, HTTPD_RANGE_SEVERAL, 0, 0, "a range and a suffix"},
    {"bytes=5000-,6000-", 1000, HTTPD_RANGE_SEVERAL, 0, 0, "several, whatever they are"},
    {"bytes=5-3", 1000, HTTPD_RANGE_NONE, 0, 0, "last before first"},
    {"bytes=a-3", 1000, HTTPD_RANGE_NONE, 0, 0, "no digits"},
    {"bytes=-", 1000, HTTPD_RANGE_NONE, 0, 0, "no number at all"},
    {"bytes=5", 1000, HTTPD_RANGE_NONE, 0, 0, "no dash"},
    {"bytes=1-2x", 1000, HTTPD_RANGE_NONE, 0, 0, "text behind"},
    {"bytes=0-1,x", 1000, HTTPD_RANGE_NONE, 0, 0, "a broken second range spoils all"},
    {"bytes=", 1000, HTTPD_RANGE_NONE, 0, 0, "no range"},
    {"bytes = 0-1", 1000, HTTPD_RANGE_NONE, 0, 0, "no white space at the ="},
    {"items=0-1", 1000, HTTPD_RANGE_NONE, 0, 0, "another unit"},
    {"bytes=+1-2", 1000, HTTPD_RANGE_NONE, 0, 0, "a sign"},
    {"", 1000, HTTPD_RANGE_NONE, 0, 0, "empty"},
};

TEST(ValidatorsTest, RangeValues) {
    for (const range_row &r : range_rows) {
        // 77 is no result of any row, so an output that was written can be told from one that was
        // left alone.
        uint64_t first = 77, last = 77;
        httpd_range_kind k = httpd_range_parse(r.value, r.size, &first, &last);
        EXPECT_EQ(k, r.kind) << r.note << ": " << r.value;
        // The outputs count only when one range was both found and due. In all other cases they
        // must keep what the caller put there.
        if (k == HTTPD_RANGE_ONE && r.kind == HTTPD_RANGE_ONE) {
            EXPECT_EQ(first, r.first) << r.note;
            EXPECT_EQ(last, r.last) << r.note;
        } else {
            EXPECT_EQ(first, 77u) << r.note << ": untouched";
            EXPECT_EQ(last, 77u) << r.note << ": untouched";
        }
    }
}

// ---------------------------------------------------------- preconditions --

const int64_t LM = 1798675200; // 2026-12-31 00:00:00, a day before NOW

// One request against a resource whose tag is "t1" and whose modification time is LM.
struct cond_row {
    // "Name: value" lines, separated by '\n'
    const char *lines;
    // True for GET and HEAD. With other methods a matching If-None-Match fails the request (412)
    // instead of giving 304, and If-Modified-Since is not looked at.
    bool get;
    httpd_verdict verdict;
    // Also true when the request has no If-Range, as nothing then stands against serving a range.
    bool range_holds;
    const char *note;
};

// The order is: If-Match, or If-Unmodified-Since in its absence, can fail the request; only then
// If-None-Match, or If-Modified-Since in its absence, can give 304. So an old If-Match beside a
// current If-None-Match gives FAILED. Tag lines of the same name count as one list, but a date
// field sent twice is ignored. If-Range never changes the verdict; it is asked separately and
// needs the strong tag or the exact time.
const cond_row cond_rows[] = {
    {"", true, HTTPD_VERDICT_SERVE, true, "no condition"},
    {"If-None-Match: \"t1\"", true, HTTPD_VERDICT_NOT_MODIFIED, true, "the current tag"},
    {"If-None-Match: W/\"t1\"", true, HTTPD_VERDICT_NOT_MODIFIED, true, "weak comparison"},
    {"If-None-Match: \"old\"", true, HTTPD_VERDICT_SERVE, true, "another tag"},
    {"If-None-Match: *", true, HTTPD_VERDICT_NOT_MODIFIED, true, "any"},
    {"If-None-Match: \"t1\"", false, HTTPD_VERDICT_FAILED, true, "another method: 412"},
    {"If-None-Match: \"a\"\nIf-None-Match: \"t1\"", true, HTTPD_VERDICT_NOT_MODIFIED, true, "a list of two lines"},
    {"If-None-Match: \"a\"\nif-none-match: junk", true, HTTPD_VERDICT_SERVE, true, "a malformed line"},
    {"If-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT", true, HTTPD_VERDICT_NOT_MODIFIED, true, "same time"},
    {"If-Modified-Since: Thu, 31 Dec 2026 00:00:01 GMT", true, HTTPD_VERDICT_NOT_MODIFIED, true, "later"},
    {"If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT", true, HTTPD_VERDICT_NOT_MODIFIED, true, "in the future"},
    {"If-Modified-Since: Wed, 30 Dec 2026 23:59:59 GMT", true, HTTPD_VERDICT_SERVE, true, "earlier"},
    {"If-Modified-Since: yesterday", true, HTTPD_VERDICT_SERVE, true, "no date: ignored"},
    {"If-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT", false, HTTPD_VERDICT_SERVE, true, "only GET and HEAD"},
    {"If-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT\nIf-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT", true,
     HTTPD_VERDICT_SERVE, true, "two lines: ignored"},
    {"If-None-Match: \"old\"\nIf-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT", true, HTTPD_VERDICT_SERVE, true,
     "If-None-Match wins over If-Modified-Since"},
    {"If-Match: \"t1\"", true, HTTPD_VERDICT_SERVE, true, "If-Match holds"},
    {"If-Match: \"old\"", true, HTTPD_VERDICT_FAILED, true, "If-Match fails"},
    {"If-Match: W/\"t1\"", true, HTTPD_VERDICT_FAILED, true, "If-Match compares strongly"},
    {"If-Match: *", true, HTTPD_VERDICT_SERVE, true, "If-Match any"},
    {"If-Match: junk", true, HTTPD_VERDICT_FAILED, true, "a malformed If-Match fails"},
    {"If-Unmodified-Since: Thu, 31 Dec 2026 00:00:00 GMT", true, HTTPD_VERDICT_SERVE, true, "unmodified"},
    {"If-Unmodified-Since: Wed, 30 Dec 2026 23:59:59 GMT", true, HTTPD_VERDICT_FAILED, true, "modified since"},
    {"If-Unmodified-Since: junk", true, HTTPD_VERDICT_SERVE, true, "no date: ignored"},
    {"If-Match: \"t1\"\nIf-Unmodified-Since: Wed, 30 Dec 2026 23:59:59 GMT", true, HTTPD_VERDICT_SERVE, true,
     "If-Match wins over If-Unmodified-Since"},
    {"If-Match: \"old\"\nIf-None-Match: \"t1\"", true, HTTPD_VERDICT_FAILED, true, "412 before 304"},
    {"If-Unmodified-Since: Wed, 30 Dec 2026 23:59:59 GMT\nIf-None-Match: \"t1\"", true, HTTPD_VERDICT_FAILED, true,
     "412 of a date before 304"},
    {"If-Match: \"t1\"\nIf-None-Match: \"t1\"", true, HTTPD_VERDICT_NOT_MODIFIED, true, "both hold: 304"},
    {"If-Range: \"t1\"", true, HTTPD_VERDICT_SERVE, true, "If-Range of the current tag"},
    {"If-Range: \"old\"", true, HTTPD_VERDICT_SERVE, false, "If-Range of an old tag"},
    {"If-Range: W/\"t1\"", true, HTTPD_VERDICT_SERVE, false, "a weak If-Range never holds"},
    {"If-Range: Thu, 31 Dec 2026 00:00:00 GMT", true, HTTPD_VERDICT_SERVE, true, "If-Range of the exact time"},
    {"If-Range: Thu, 31 Dec 2026 00:00:01 GMT", true, HTTPD_VERDICT_SERVE, false, "If-Range of a later time"},
    {"If-Range: Wed, 30 Dec 2026 23:59:59 GMT", true, HTTPD_VERDICT_SERVE, false, "If-Range of an earlier time"},
    {"If-Range: junk", true, HTTPD_VERDICT_SERVE, false, "a malformed If-Range"},
    {"If-Range: \"t1\"\nIf-Range: \"t1\"", true, HTTPD_VERDICT_SERVE, false, "two If-Range lines"},
    {"X-If-Match: \"old\"", true, HTTPD_VERDICT_SERVE, true, "another field"},
};

// Splits "Name: value" lines into `store` and notes them.
void note_lines(httpd_conditions *c, const char *lines, std::string store[8]) {
    // Counts the strings used. The array has room for 8, so a row may have no more lines than
    // that.
    int n = 0;
    std::string all = lines;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        // The last line has no '\n' behind it and runs to the end of the text.
        if (end == std::string::npos) end = all.size();
        store[n++] = all.substr(at, end - at);
        // Steps over the '\n'. After the last line this lies beyond the end, which stops the loop;
        // an empty text never enters it and notes nothing.
        at = end + 1;
    }
    for (int i = 0; i < n; i++) {
        // Every line must contain a colon, as its position is used without a check.
        size_t colon = store[i].find(':');
        // The colon becomes a terminator, which splits the string in place: the name is read from
        // its start, the value from behind the blanks.
        store[i][colon] = 0;
        size_t v = colon + 1;
        while (store[i][v] == ' ') v++;
        // Both pointers lead into the caller's `store`, not into a local string, so they remain
        // valid after this function returns. `store` must live as long as the conditions are used
        // and must not be changed meanwhile.
        httpd_conditions_note(c, store[i].c_str(), store[i].c_str() + v);
    }
}

// Each row starts from zeroed conditions and its own strings, so no line of an earlier row counts.
// The verdict and the If-Range answer are both checked for every row, which shows that they do not
// disturb each other.
TEST(ValidatorsTest, PreconditionsInTheirOrder) {
    for (const cond_row &r : cond_rows) {
        httpd_conditions c = {};
        std::string store[8];
        note_lines(&c, r.lines, store);
        // The tag, the modification time and the present. LM lies a day back, old enough to serve
        // as a strong validator for If-Range.
        httpd_validators v = {"\"t1\"", LM, NOW};
        EXPECT_EQ(httpd_conditions_judge(&c, &v, r.get), r.verdict) << r.note << ": " << r.lines;
        EXPECT_EQ(httpd_if_range_holds(&c, &v), r.range_holds) << r.note << ": " << r.lines;
    }
}

// Without a modification time every date is ignored; without a tag only
// "*" matches.
TEST(ValidatorsTest, ValidatorsThatAreMissing) {
    struct row {
        const char *line;
        const char *etag;
        // -1 stands for a resource without a modification time; 0 would be the epoch.
        int64_t lm;
        httpd_verdict verdict;
        bool range_holds;
    } rows[] = {
        {"If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT", "\"t\"", -1, HTTPD_VERDICT_SERVE, true},
        {"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT", "\"t\"", -1, HTTPD_VERDICT_SERVE, true},
        {"If-Range: Thu, 01 Jan 1970 00:00:00 GMT", "\"t\"", -1, HTTPD_VERDICT_SERVE, false},
        {"If-Match: \"t\"", nullptr, LM, HTTPD_VERDICT_FAILED, true},
        {"If-Match: *", nullptr, LM, HTTPD_VERDICT_SERVE, true},
        {"If-None-Match: \"t\"", nullptr, LM, HTTPD_VERDICT_SERVE, true},
        {"If-Range: \"t\"", nullptr, LM, HTTPD_VERDICT_SERVE, false},
        {"If-Range: \"t\"", "W/\"t\"", LM, HTTPD_VERDICT_SERVE, false},
    };
    for (const row &r : rows) {
        httpd_conditions c = {};
        std::string store[8];
        note_lines(&c, r.line, store);
        httpd_validators v = {r.etag, r.lm, NOW};
        // Judged as a GET. The row with If-Unmodified-Since of 1970 would fail for a resource with
        // the time LM, but without a time it is served.
        EXPECT_EQ(httpd_conditions_judge(&c, &v, true), r.verdict) << r.line;
        EXPECT_EQ(httpd_if_range_holds(&c, &v), r.range_holds) << r.line;
    }
    // A time less than a second old is no strong validator for If-Range.
    httpd_conditions c = {};
    std::string store[8];
    note_lines(&c, "If-Range: Thu, 31 Dec 2026 00:00:00 GMT", store);
    // Modified in the very second of the request: the file could change again within it and keep
    // the same time, so even an exact match of the date does not hold.
    httpd_validators fresh = {"\"t1\"", LM, LM};
    EXPECT_FALSE(httpd_if_range_holds(&c, &fresh));
    // Only the present moves on; at an age of one second the same header holds.
    fresh.now = LM + 1;
    EXPECT_TRUE(httpd_if_range_holds(&c, &fresh));
}

// A list of more lines than are kept matches nothing; field names are
// matched whole, letter case ignored.
TEST(ValidatorsTest, NotingTheFields) {
    // The result of httpd_conditions_note tells whether the name is one of the known fields, not
    // whether the value is good: "t1" is no date, yet the date fields accept it here.
    httpd_conditions c = {};
    const char *names[] = {"if-match", "IF-NONE-MATCH", "If-Modified-Since", "If-Unmodified-Since",
                           "If-Range", "range"};
    for (const char *n : names) EXPECT_TRUE(httpd_conditions_note(&c, n, "\"t1\"")) << n;
    // Near misses on both sides: names cut short, names with a letter too many, and the empty
    // name.
    const char *others[] = {"If-", "If-Matches", "Ranges", "Host", "I", "", "If-None-Matc"};
    for (const char *n : others) EXPECT_FALSE(httpd_conditions_note(&c, n, "x")) << n;
    // Checked after the unknown names were offered, so "If-Matches" and "Ranges" must not have
    // been counted with the fields they resemble.
    EXPECT_EQ(c.if_match_lines, 1);
    EXPECT_EQ(c.range_lines, 1);
    httpd_conditions many = {};
    // Fills the list to exactly its limit, with the matching tag in the fourth line; the limit
    // must be at least 4 for this to find it.
    for (int i = 0; i < HTTPD_LIST_LINES; i++)
        httpd_conditions_note(&many, "If-None-Match", i == 3 ? "\"t1\"" : "\"x\"");
    httpd_validators v = {"\"t1\"", LM, NOW};
    // At the limit the list is still used in full.
    EXPECT_EQ(httpd_conditions_judge(&many, &v, true), HTTPD_VERDICT_NOT_MODIFIED);
    // The line too many carries the matching tag itself, as the fourth does, so the change of the
    // verdict can come only from the overflow.
    httpd_conditions_note(&many, "If-None-Match", "\"t1\"");
    // The whole list is given up, not just the extra line. The client then gets the full file,
    // which is never wrong, instead of a 304 based on part of what it sent.
    EXPECT_EQ(httpd_conditions_judge(&many, &v, true), HTTPD_VERDICT_SERVE);
}

} // namespace
