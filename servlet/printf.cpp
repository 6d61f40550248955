// Page text of servlets: httpd_printf formats its text and hands it to the
// storage rules (servlet/store.cpp), which put it into the request's output
// blocks.  Server thread only.
//
// Divisions: the writer (gathering short pieces), the formatter, printf.
//
// The common conversions (%s %c %d %i %u %x %X %o with flags, width,
// precision and the integer sizes) are formatted here, straight into the
// blocks; any other format goes through the C library's vsnprintf into the
// stage buffer, after what this formatter stored has been taken back.
// Both give the same bytes: this formatter is held to snprintf by a table
// of formats in tests/servlet_printf_test.cpp.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/text.h"
#include "servlet/servlet.h"

constexpr uint32_t TEXT_MAX = HTTPD_BUF_SIZE - 1; // characters of one call's text that count
constexpr int32_t FIELD_MAX = 65535;              // widths and precisions above it go to vsnprintf
static_assert(TEXT_MAX == 1023, "one call's text is cut at 1023 characters");

// ----------------------------------------------------------- the writer --

// Where the formatter's text goes.  Short pieces gather in `stage` and are
// stored together; a long piece (a text argument) is stored straight from
// where it lies, after what was gathered before it.  Under the UTF-8 rules,
// which look at the whole text, everything gathers.  Only the first
// TEXT_MAX characters count; the rest is formatted and dropped.
struct text_writer {
    httpd_conn *c;
    bool gather_all; // the UTF-8 rules
    uint32_t staged; // the last characters counted, in stage, not stored yet
    uint32_t pos;    // characters counted, at most TEXT_MAX
    int32_t taken;   // -1 while the space lasts, else the characters taken
    uint64_t total;  // characters formatted, cut or not
};

constexpr uint32_t STRAIGHT_MIN = 64; // pieces this long are not gathered
constexpr uint32_t STAGE_SLACK = 16;  // bytes after the text that store_text may read

// The gathered text of one call, or the C library's text of a format that
// the formatter does not take (print_general): httpd_servlets.print_stage.
static_assert(sizeof httpd_servlets.print_stage == TEXT_MAX + STAGE_SLACK + 1, "the stage holds a text and its slack");
static uint8_t *const stage = httpd_servlets.print_stage;

// Stores what was gathered.
static void flush(text_writer *w) {
    uint32_t n = w->staged;
    w->staged = 0;
    if (n == 0 || w->taken >= 0) return;
    stage[n] = 0;
    uint32_t took = httpd_store_text(w->c, stage, n, n + STAGE_SLACK);
    if (took < n) w->taken = (int32_t)(w->pos - n + took);
}

static void put(text_writer *w, const char *s, uint32_t n) {
    w->total += n;
    if (n > TEXT_MAX - w->pos) n = TEXT_MAX - w->pos;
    if (n == 0) return;
    if (n >= STRAIGHT_MIN && !w->gather_all) {
        flush(w);
        w->pos += n;
        if (w->taken >= 0) return;
        uint32_t took = httpd_store_text(w->c, (const uint8_t *)s, n, n);
        if (took < n) w->taken = (int32_t)(w->pos - n + took);
        return;
    }
    memcpy(stage + w->staged, s, n);
    w->staged += n;
    w->pos += n;
}

// `n` copies of `ch`.
static void put_fill(text_writer *w, char ch, uint64_t n) {
    static const char spaces[] = "                                                                ";
    static const char zeros[] = "0000000000000000000000000000000000000000000000000000000000000000";
    const char *run = ch == '0' ? zeros : spaces;
    uint64_t left = TEXT_MAX - w->pos; // what can still count
    w->total += n > left ? n - left : 0;
    if (n > left) n = left;
    while (n > 0) {
        uint32_t k = n < sizeof spaces - 1 ? (uint32_t)n : (uint32_t)sizeof spaces - 1;
        put(w, run, k);
        n -= k;
    }
}

// --------------------------------------------------------- the formatter --

constexpr uint32_t FLAG_LEFT = 1, // '-'
    FLAG_PLUS = 2,                // '+'
    FLAG_SPACE = 4,               // ' '
    FLAG_ALT = 8,                 // '#'
    FLAG_ZERO = 16;               // '0'

enum length_mod { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T };

struct conversion {
    uint32_t flags;
    int64_t width;     // 0: none
    int64_t precision; // -1: none
};

// Digits of `v` in `base` at the end of `end`; returns where they begin.
static char *digits(char *end, uint64_t v, uint32_t base, bool upper) {
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--end = set[v % base];
        v /= base;
    } while (v);
    return end;
}

// One integer conversion: sign or prefix, zeros up to the precision, the
// digits, padded to the width.
static void put_integer(text_writer *w, const conversion &cv, char type, uint64_t v, bool negative) {
    char buf[24];
    char *end = buf + sizeof buf, *first = end;
    uint32_t base = type == 'o' ? 8 : type == 'x' || type == 'X' ? 16 : 10;
    if (!(v == 0 && cv.precision == 0)) first = digits(end, v, base, type == 'X');
    uint64_t nd = (uint64_t)(end - first);
    char prefix[2];
    uint32_t np = 0;
    if (type == 'd' || type == 'i') {
        if (negative)
            prefix[np++] = '-';
        else if (cv.flags & FLAG_PLUS)
            prefix[np++] = '+';
        else if (cv.flags & FLAG_SPACE)
            prefix[np++] = ' ';
    } else if ((cv.flags & FLAG_ALT) && (type == 'x' || type == 'X') && v != 0) {
        prefix[np++] = '0';
        prefix[np++] = type;
    }
    uint64_t zeros = cv.precision > (int64_t)nd ? (uint64_t)cv.precision - nd : 0;
    if ((cv.flags & FLAG_ALT) && type == 'o' && zeros == 0 && (nd == 0 || *first != '0')) zeros = 1;
    uint64_t size = np + zeros + nd;
    uint64_t pad = cv.width > (int64_t)size ? (uint64_t)cv.width - size : 0;
    if ((cv.flags & FLAG_ZERO) && !(cv.flags & FLAG_LEFT) && cv.precision < 0) {
        zeros += pad;
        pad = 0;
    }
    if (pad && !(cv.flags & FLAG_LEFT)) put_fill(w, ' ', pad);
    if (np) put(w, prefix, np);
    if (zeros) put_fill(w, '0', zeros);
    put(w, first, (uint32_t)nd);
    if (pad && (cv.flags & FLAG_LEFT)) put_fill(w, ' ', pad);
}

// Text padded to the width; `n` is its length as far as it can matter.
static void put_field(text_writer *w, const conversion &cv, const char *s, uint64_t n) {
    uint64_t pad = cv.width > (int64_t)n ? (uint64_t)cv.width - n : 0;
    if (pad && !(cv.flags & FLAG_LEFT)) put_fill(w, ' ', pad);
    put(w, s, (uint32_t)n);
    if (pad && (cv.flags & FLAG_LEFT)) put_fill(w, ' ', pad);
}

// A width or precision written as digits; false above FIELD_MAX.
static bool read_number(const char **p, int64_t *value) {
    int64_t v = 0;
    while (**p >= '0' && **p <= '9') {
        v = v * 10 + (**p - '0');
        if (v > FIELD_MAX) return false;
        (*p)++;
    }
    *value = v;
    return true;
}

// Formats `format` into the writer.  False for a format it does not take
// (another conversion, a positional argument, a wide character or text, a
// null text, a field above FIELD_MAX): the caller then formats it again with
// vsnprintf, whose results for those are the reference.
static bool format_text(text_writer *w, const char *format, va_list ap) {
    const char *p = format;
    for (;;) {
        const char *q = strchr(p, '%');
        size_t run = q ? (size_t)(q - p) : strlen(p);
        if (run > 0) {
            if (run > (size_t)FIELD_MAX) return false; // keeps the total far from INT_MAX
            put(w, p, (uint32_t)run);
        }
        if (!q) break;
        p = q + 1;
        if (*p == '%') {
            put(w, "%", 1);
            p++;
            continue;
        }
        conversion cv = {0, 0, -1};
        for (;; p++) {
            uint32_t f = *p == '-'   ? FLAG_LEFT
                         : *p == '+' ? FLAG_PLUS
                         : *p == ' ' ? FLAG_SPACE
                         : *p == '#' ? FLAG_ALT
                         : *p == '0' ? FLAG_ZERO
                                     : 0;
            if (!f) break;
            cv.flags |= f;
        }
        if (*p == '*') {
            int v = va_arg(ap, int);
            p++;
            if (v < -FIELD_MAX || v > FIELD_MAX) return false;
            if (v < 0) {
                cv.flags |= FLAG_LEFT;
                v = -v;
            }
            cv.width = v;
        } else if (!read_number(&p, &cv.width)) {
            return false;
        }
        if (*p == '$') return false; // positional arguments
        if (*p == '.') {
            p++;
            if (*p == '*') {
                int v = va_arg(ap, int);
                p++;
                if (v > FIELD_MAX) return false;
                cv.precision = v < 0 ? -1 : v;
            } else if (!read_number(&p, &cv.precision)) {
                return false;
            }
        }
        length_mod len = LEN_NONE;
        switch (*p) {
        case 'h':
            p++;
            len = LEN_H;
            if (*p == 'h') {
                p++;
                len = LEN_HH;
            }
            break;
        case 'l':
            p++;
            len = LEN_L;
            if (*p == 'l') {
                p++;
                len = LEN_LL;
            }
            break;
        case 'j':
            p++;
            len = LEN_J;
            break;
        case 'z':
            p++;
            len = LEN_Z;
            break;
        case 't':
            p++;
            len = LEN_T;
            break;
        default: break;
        }
        char type = *p++;
        switch (type) {
        case 'd':
        case 'i': {
            int64_t v;
            switch (len) {
            case LEN_HH: v = (signed char)va_arg(ap, int); break;
            case LEN_H: v = (short)va_arg(ap, int); break;
            case LEN_L: v = va_arg(ap, long); break;
            case LEN_LL: v = va_arg(ap, long long); break;
            case LEN_J: v = va_arg(ap, intmax_t); break;
            case LEN_Z: v = va_arg(ap, std::make_signed_t<size_t>); break;
            case LEN_T: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            put_integer(w, cv, type, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, v < 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            switch (len) {
            case LEN_HH: v = (unsigned char)va_arg(ap, unsigned); break;
            case LEN_H: v = (unsigned short)va_arg(ap, unsigned); break;
            case LEN_L: v = va_arg(ap, unsigned long); break;
            case LEN_LL: v = va_arg(ap, unsigned long long); break;
            case LEN_J: v = va_arg(ap, uintmax_t); break;
            case LEN_Z: v = va_arg(ap, size_t); break;
            case LEN_T: v = (std::make_unsigned_t<ptrdiff_t>)va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, unsigned); break;
            }
            put_integer(w, cv, type, v, false);
            break;
        }
        case 'c': {
            if (len != LEN_NONE) return false; // a wide character
            char ch = (char)(unsigned char)va_arg(ap, int);
            put_field(w, cv, &ch, 1);
            break;
        }
        case 's': {
            if (len != LEN_NONE) return false; // wide text
            const char *s = va_arg(ap, const char *);
            if (!s) return false;
            // The length is looked for only as far as it can change what
            // counts: up to the cut, or up to the width that pads it.
            uint64_t look = TEXT_MAX - w->pos;
            if (cv.width > (int64_t)look) look = (uint64_t)cv.width;
            if (cv.precision >= 0 && (uint64_t)cv.precision < look) look = (uint64_t)cv.precision;
            put_field(w, cv, s, strnlen(s, (size_t)look));
            break;
        }
        default: return false;
        }
    }
    return w->total <= (uint64_t)INT32_MAX;
}

// ------------------------------------------------------------- printf ----

// The text formatted by the C library into the stage, then stored.
static int32_t print_general(httpd_conn *c, const char *format, va_list ap) {
    char *buf = (char *)stage;
    int n = vsnprintf(buf, TEXT_MAX + 1, format, ap);
    if (n < 0) return -1;
    // Longer results are cut to what the buffer holds.
    uint32_t len = (uint32_t)n < HTTPD_BUF_SIZE ? (uint32_t)n : TEXT_MAX;
    if (c->utf8_text) return httpd_store_utf8_text(c, (const int8_t *)buf, len);
    return (int32_t)httpd_store_text(c, (const uint8_t *)buf, len, len);
}

int32_t httpd_printf(httpd_conn *c, const char *format, ...) {
    if (!c || !format || c->state != CONN_RECEIVING || !c->out_cur) return -1;
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    // Where the page stood: a format the formatter does not take is stored
    // again from here.
    httpd_outblock *cur = c->out_cur;
    uint32_t fill = c->out_fill, length = c->resp_length;
    text_writer w = {c, c->utf8_text != 0, 0, 0, -1, 0};
    int32_t r;
    if (format_text(&w, format, ap)) {
        if (w.gather_all) {
            r = httpd_store_utf8_text(c, (const int8_t *)stage, w.staged);
        } else {
            flush(&w);
            r = w.taken >= 0 ? w.taken : (int32_t)w.pos;
        }
    } else {
        // Blocks linked since then go back to the front of the spare list,
        // in their order.
        if (httpd_outblock *first = cur->next) {
            httpd_outblock *last = first;
            while (last->next) last = last->next;
            last->next = c->out_spare;
            c->out_spare = first;
            cur->next = nullptr;
        }
        c->out_cur = cur;
        c->out_fill = fill;
        c->resp_length = length;
        r = print_general(c, format, again);
    }
    va_end(again);
    va_end(ap);
    return r;
}
