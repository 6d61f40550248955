// Validators and conditional requests without I/O (validators.h): the three
// forms of HTTP dates, entity-tag lists with their two comparisons, one byte
// range of a Range value, and the preconditions in RFC 9110's order.
#include "httpd/validators.h"

#include <cstring>

#include "platform/text.h"

// ----------------------------------------------------------------- dates --

static const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const day_long_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
// Indexes run from 0, so httpd_date_format subtracts 1 from a civil month, and httpd_date_parse
// adds 1 to what name_at finds.
static const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keeps the year to the four digits that httpd_date_format has room for.
static const int64_t DATE_MAX = 253402300799; // 9999-12-31 23:59:59

// Days since 1970-01-01 of a civil date of the proleptic Gregorian calendar
// (eras of 400 years from 0000-03-01).
static int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // January and February count towards the year before, which puts a leap day at the very end of
    // the shifted year.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Day of the year counted from 1 March. For 6 November, m - 3 is 8, (153 * 8 + 2) / 5 is the
    // 245 days of March to October, and the sum is 250.
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, through the same years that start in March; *m comes out as 1 to
// 12.
static void civil_from_days(int64_t days, int64_t *y, int64_t *m, int64_t *d) {
    int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era only: 146096 gives year 399, where it would otherwise give 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Takes month 1 to 12 and checks no range. 1994-11-06 08:49:37 is day 9075 plus 31777 seconds,
// which makes 784111777.
int64_t httpd_date_seconds(int year, int month, int day, int hour, int minute, int second) {
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Writes only the last two decimal digits of a value that must not be negative, so the caller may
// pass a whole year: 1994 gives "94".
static void two(char *p, int64_t v) {
    p[0] = (char)('0' + v / 10 % 10);
    p[1] = (char)('0' + v % 10);
}

// Writes 30 bytes to `out`, the terminator included. Times outside 1970 to 9999 are clamped, which
// also keeps the weekday index from going negative.
void httpd_date_format(int64_t seconds, char *out) {
    if (seconds < 0) seconds = 0;
    if (seconds > DATE_MAX) seconds = DATE_MAX;
    int64_t days = seconds / 86400, rest = seconds % 86400, y, m, d;
    civil_from_days(days, &y, &m, &d);
    memcpy(out, day_names[(days + 4) % 7], 3); // 1970-01-01 was a Thursday
    memcpy(out + 3, ", ", 2);
    two(out + 5, d);
    out[7] = ' ';
    memcpy(out + 8, month_names[m - 1], 3);
    out[11] = ' ';
    two(out + 12, y / 100);
    two(out + 14, y);
    out[16] = ' ';
    two(out + 17, rest / 3600);
    out[19] = ':';
    two(out + 20, rest / 60 % 60);
    out[22] = ':';
    two(out + 23, rest % 60);
    memcpy(out + 25, " GMT", 5);
}

// Exactly `n` digits at p; their value in *v.
static bool digits(const char *p, int n, int *v) {
    // A terminator is no digit, so a short string ends the loop before anything behind it is read.
    // *v is left alone on failure.
    int x = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return false;
        x = x * 10 + (p[i] - '0');
    }
    *v = x;
    return true;
}

// The index of the name of `count` names that `p` begins with (`len`
// characters each, or each its own length when len is 0); -1 for none.
static int name_at(const char *p, const char *const *names, int count, size_t *len) {
    // On a match *len receives the length of the name found; it is only an output. The comparison
    // is case-sensitive and looks at a prefix, so "Sunday" also matches "Sun".
    for (int i = 0; i < count; i++) {
        size_t n = strlen(names[i]);
        if (strncmp(p, names[i], n) == 0) {
            *len = n;
            return i;
        }
    }
    return -1;
}

// "HH:MM:SS" at p.
static bool clock_at(const char *p, int *h, int *mi, int *s) {
    // The order of the tests matters: each one proves the string reaches that far before the next
    // offset is read. Second 60 is let through for leap seconds and counts as the first second of
    // the next minute.
    return digits(p, 2, h) && p[2] == ':' && digits(p + 3, 2, mi) && p[5] == ':' && digits(p + 6, 2, s) && *h < 24 &&
           *mi < 60 && *s <= 60;
}

static bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` is an index from 0, as name_at returns it, so 1 is February.
static bool date_ok(int64_t y, int m, int d) {
    static const int length[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return d >= 1 && d <= length[m] + (m == 1 && leap(y) ? 1 : 0);
}

// Writes *seconds only on success. `now` serves just to choose the century of a two-digit year.
// The weekday has to be a known name but is not compared with the date.
bool httpd_date_parse(const char *t, int64_t now, int64_t *seconds) {
    size_t n;
    int day, year, h, mi, s, mon;
    // The long names are tried first, because their short forms are prefixes of them and would
    // match too.
    int wd = name_at(t, day_long_names, 7, &n);
    if (wd >= 0 && t[n] == ',') {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        const char *p = t + n + 1;
        int yy;
        if (p[0] != ' ' || !digits(p + 1, 2, &day) || p[3] != '-') return false;
        if ((mon = name_at(p + 4, month_names, 12, &n)) < 0 || p[7] != '-' || !digits(p + 8, 2, &yy)) return false;
        if (p[10] != ' ' || !clock_at(p + 11, &h, &mi, &s) || strcmp(p + 19, " GMT") != 0) return false;
        int64_t ny, nm, nd;
        civil_from_days((now < 0 ? 0 : now) / 86400, &ny, &nm, &nd);
        // Starts in the current century and steps back when that lies more than 50 years ahead.
        // With `now` in 2024, 94 becomes 2094 and then 1994, while 30 stays 2030.
        int64_t y = ny - ny % 100 + yy;
        if (y > ny + 50) y -= 100;
        if (!date_ok(y, mon, day)) return false;
        *seconds = days_from_civil(y, mon + 1, day) * 86400 + h * 3600 + mi * 60 + s;
        return true;
    }
    if (name_at(t, day_names, 7, &n) < 0) return false;
    if (t[3] == ',') {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (t[4] != ' ' || !digits(t + 5, 2, &day) || t[7] != ' ') return false;
        if ((mon = name_at(t + 8, month_names, 12, &n)) < 0 || t[11] != ' ' || !digits(t + 12, 4, &year)) return false;
        if (t[16] != ' ' || !clock_at(t + 17, &h, &mi, &s) || strcmp(t + 25, " GMT") != 0) return false;
    } else {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (t[3] != ' ' || (mon = name_at(t + 4, month_names, 12, &n)) < 0 || t[7] != ' ') return false;
        // A day below 10 is padded with a space here, so the single digit sits one place further
        // on.
        if (t[8] == ' ') {
            if (!digits(t + 9, 1, &day)) return false;
        } else if (!digits(t + 8, 2, &day)) {
            return false;
        }
        // The four digits of the year prove that t[24] can be read; it must be the terminator, so
        // nothing may follow the year.
        if (t[10] != ' ' || !clock_at(t + 11, &h, &mi, &s) || t[19] != ' ' || !digits(t + 20, 4, &year) || t[24])
            return false;
    }
    // Checked only now because the length of February needs the year: 29 Feb 2000 passes, 29 Feb
    // 1900 does not.
    if (!date_ok(year, mon, day)) return false;
    *seconds = days_from_civil(year, mon + 1, day) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

// ----------------------------------------------------------- entity tags --

static const char *skip_ows(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// The opaque part of entity tag `t` ("\"x\"" or "W/\"x\""): its quoted text
// from *open to the closing quote; false when `t` is none.
static bool opaque_of(const char *t, bool *weak, const char **open, size_t *len) {
    *weak = t[0] == 'W' && t[1] == '/';
    const char *p = *weak ? t + 2 : t;
    if (*p != '"') return false;
    // The cast lets bytes from 0x80 up pass where char is signed. The scan also stops at a space,
    // a control character or the end, and only a closing quote counts as success. The length
    // covers both quotes: W/"x" gives 3.
    const char *q = p + 1;
    // etagc: %x21 / %x23-7E / obs-text
    while (*q && *q != '"' && (uint8_t)*q >= 0x21 && *q != 0x7f) q++;
    if (*q != '"') return false;
    *open = p;
    *len = (size_t)(q - p) + 1;
    return true;
}

// 1 when `etag` is in `list`, 0 when not, -1 when the list is malformed.
static int list_match(const char *list, const char *etag, bool weak) {
    const char *p = skip_ows(list);
    // A lone "*" matches whatever the tag is, even when `etag` is null.
    if (*p == '*' && !*skip_ows(p + 1)) return 1;
    bool mine_weak = false;
    const char *mine = nullptr;
    size_t mine_len = 0;
    // A tag of our own that is malformed is treated as none: the list is still checked for form,
    // but nothing in it can match.
    if (etag && !opaque_of(etag, &mine_weak, &mine, &mine_len)) etag = nullptr;
    int found = 0, tags = 0;
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        if (!*p) break;
        bool w;
        const char *o;
        size_t len;
        if (!opaque_of(p, &w, &o, &len)) return -1;
        tags++;
        // A match does not end the loop, since a malformed tag further on must still turn the
        // result into -1. W/"a" and "a" match when `weak` is set; otherwise both tags have to be
        // strong.
        if (etag && len == mine_len && memcmp(o, mine, len) == 0 && (weak || (!w && !mine_weak))) found = 1;
        p = skip_ows(o + len);
        if (*p && *p != ',') return -1;
    }
    // An empty list, or one of commas alone, counts as malformed.
    return tags ? found : -1;
}

bool httpd_etag_listed(const char *list, const char *etag, bool weak) { return list_match(list, etag, weak) == 1; }

// Whether the lines of a list field (at most HTTPD_LIST_LINES kept) name the
// tag; any malformed line, or more lines than kept, spoils the whole list.
static bool lines_match(const char *const *lines, uint32_t count, const char *etag, bool weak) {
    // The count goes on past the lines that were stored, so this also keeps the loop inside the
    // array.
    if (count > HTTPD_LIST_LINES) return false;
    bool found = false;
    for (uint32_t i = 0; i < count; i++) {
        int r = list_match(lines[i], etag, weak);
        if (r < 0) return false;
        found = found || r == 1;
    }
    return found;
}

// ----------------------------------------------------------------- range --

// A decimal number at *p, saturated far above any size; false without digits.
static bool number(const char **p, uint64_t *v) {
    const char *q = *p;
    uint64_t x = 0;
    if (*q < '0' || *q > '9') return false;
    // Below the limit, x * 10 + 9 still fits in 64 bits. Above it x stands still, but the
    // remaining digits are consumed so that *p ends up behind the number.
    for (; *q >= '0' && *q <= '9'; q++) x = x > (UINT64_MAX >> 4) ? x : x * 10 + (uint64_t)(*q - '0');
    *p = q;
    *v = x;
    return true;
}

// *first and *last are set only for HTTPD_RANGE_ONE, and then first <= last < size. Bad syntax
// anywhere in the value gives HTTPD_RANGE_NONE.
httpd_range_kind httpd_range_parse(const char *value, uint64_t size, uint64_t *first, uint64_t *last) {
    if (plat_strncasecmp(value, "bytes=", 6) != 0) return HTTPD_RANGE_NONE;
    const char *p = value + 6;
    uint32_t specs = 0;
    bool suffix = false;
    uint64_t a = 0, b = 0;
    bool open_end = false;
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        if (!*p) break;
        uint64_t x = 0, y = 0;
        bool sfx = *p == '-', open = false;
        if (sfx) {
            p++;
            if (!number(&p, &y)) return HTTPD_RANGE_NONE;
        } else {
            if (!number(&p, &x) || *p++ != '-') return HTTPD_RANGE_NONE;
            // When no digits follow, number leaves p in place: "500-" is an open end, while
            // "500-x" is refused by the comma test below.
            open = !number(&p, &y);
            if (!open && y < x) return HTTPD_RANGE_NONE;
        }
        p = skip_ows(p);
        if (*p && *p != ',') return HTTPD_RANGE_NONE;
        // Only the first range is kept. Later ones are still parsed, so that an error in them
        // yields NONE and not SEVERAL.
        if (++specs == 1) {
            suffix = sfx;
            open_end = open;
            a = x;
            b = y;
        }
    }
    if (specs == 0) return HTTPD_RANGE_NONE;
    if (specs > 1) return HTTPD_RANGE_SEVERAL;
    if (suffix) {
        // With a size of 1000, "-200" gives 800 to 999 and "-5000" the whole 0 to 999; "-0" asks
        // for nothing and cannot be satisfied.
        if (b == 0 || size == 0) return HTTPD_RANGE_UNSATISFIABLE;
        *first = b >= size ? 0 : size - b;
        *last = size - 1;
        return HTTPD_RANGE_ONE;
    }
    // Catches size 0 as well, so size - 1 below cannot wrap. With a size of 1000, "900-5000" is
    // cut to 900 to 999.
    if (a >= size) return HTTPD_RANGE_UNSATISFIABLE;
    *first = a;
    *last = open_end || b >= size ? size - 1 : b;
    return HTTPD_RANGE_ONE;
}

// ---------------------------------------------------------- preconditions --

bool httpd_conditions_note(httpd_conditions *c, const char *name, const char *value) {
    // Keeps pointers to the values, not copies, so the text must outlive `c`. The first letter
    // weeds out other names before the longer comparisons.
    int ch = plat_lower((unsigned char)name[0]);
    if (ch == 'r') {
        if (plat_strcasecmp(name, "Range") != 0) return false;
        if (c->range_lines++ == 0) c->range = value;
        return true;
    }
    if (ch != 'i' || plat_strncasecmp(name, "If-", 3) != 0) return false;
    const char *rest = name + 3;
    if (plat_strcasecmp(rest, "Match") == 0) {
        if (c->if_match_lines < HTTPD_LIST_LINES) c->if_match[c->if_match_lines] = value;
        // Counts lines beyond those stored, which is how lines_match notices the excess. Stopping
        // at 255 means the count never returns to 0, which would read as the field being absent.
        if (c->if_match_lines < 255) c->if_match_lines++;
    } else if (plat_strcasecmp(rest, "None-Match") == 0) {
        if (c->if_none_match_lines < HTTPD_LIST_LINES) c->if_none_match[c->if_none_match_lines] = value;
        if (c->if_none_match_lines < 255) c->if_none_match_lines++;
    } else if (plat_strcasecmp(rest, "Modified-Since") == 0) {
        if (c->if_modified_since_lines++ == 0) c->if_modified_since = value;
    } else if (plat_strcasecmp(rest, "Unmodified-Since") == 0) {
        if (c->if_unmodified_since_lines++ == 0) c->if_unmodified_since = value;
    } else if (plat_strcasecmp(rest, "Range") == 0) {
        if (c->if_range_lines++ == 0) c->if_range = value;
    } else {
        return false;
    }
    return true;
}

// `store` holds names and values in turn, each ended by a zero byte, and `used` must end right
// after a value's terminator.
bool httpd_conditions_gather(httpd_conditions *c, const char *store, uint32_t used) {
    bool any = false;
    for (uint32_t at = 0; at < used;) {
        const char *name = store + at;
        const char *value = name + strlen(name) + 1;
        // The call stands to the left of || so that it runs for every field, even once `any` is
        // true.
        any = httpd_conditions_note(c, name, value) || any;
        at = (uint32_t)(value + strlen(value) + 1 - store);
    }
    return any;
}

// The date of a date field of `lines` lines, when it is to be judged.
static bool judged_date(const char *text, uint32_t lines, const httpd_validators *v, int64_t *date) {
    // A repeated field, an unknown modification date (negative) or an unreadable date makes the
    // condition count as not sent.
    return lines == 1 && v->last_modified >= 0 && httpd_date_parse(text, v->now, date);
}

httpd_verdict httpd_conditions_judge(const httpd_conditions *c, const httpd_validators *v, bool get_or_head) {
    int64_t date;
    // The presence of If-Match shuts out If-Unmodified-Since, even when the list is malformed;
    // such a list matches nothing and so fails the request.
    if (c->if_match_lines) {
        if (!lines_match(c->if_match, c->if_match_lines, v->etag, false)) return HTTPD_VERDICT_FAILED;
    } else if (judged_date(c->if_unmodified_since, c->if_unmodified_since_lines, v, &date)) {
        if (v->last_modified > date) return HTTPD_VERDICT_FAILED;
    }
    if (c->if_none_match_lines) {
        // Here a malformed list has the opposite effect: it matches nothing, so the request is
        // served. If-Modified-Since stays ignored either way.
        if (lines_match(c->if_none_match, c->if_none_match_lines, v->etag, true))
            return get_or_head ? HTTPD_VERDICT_NOT_MODIFIED : HTTPD_VERDICT_FAILED;
    } else if (get_or_head && judged_date(c->if_modified_since, c->if_modified_since_lines, v, &date)) {
        if (v->last_modified <= date) return HTTPD_VERDICT_NOT_MODIFIED;
    }
    return HTTPD_VERDICT_SERVE;
}

// True means the range may be applied; without an If-Range field nothing stands against it.
bool httpd_if_range_holds(const httpd_conditions *c, const httpd_validators *v) {
    if (c->if_range_lines == 0) return true;
    if (c->if_range_lines > 1) return false;
    const char *t = c->if_range;
    if (t[0] == '"' || (t[0] == 'W' && t[1] == '/')) {
        // An entity tag, compared strongly: a weak one never holds.
        bool weak, mine_weak;
        const char *o, *mine;
        size_t len, mine_len;
        // Exactly one tag is allowed, so anything but blanks behind it fails, a second tag
        // included.
        if (!opaque_of(t, &weak, &o, &len) || *skip_ows(o + len) || weak || !v->etag) return false;
        if (!opaque_of(v->etag, &mine_weak, &mine, &mine_len) || mine_weak) return false;
        return len == mine_len && memcmp(o, mine, len) == 0;
    }
    int64_t date;
    // The date must be equal, not merely later. It must also lie at least one second back, since a
    // file changed within the current second could change again under the same date.
    return v->last_modified >= 0 && httpd_date_parse(t, v->now, &date) && date == v->last_modified &&
           v->last_modified + 1 <= v->now;
}
