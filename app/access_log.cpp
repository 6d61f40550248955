// The demo's access log: the line of each answered request in the combined
// log format, password fields hidden, written to a file or through the
// console writer.
#include "app/access_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "httpd/console.h"
#include "httpd/validators.h"
#include "platform/platform.h"

enum { LINE_MAX_BYTES = 4096 };

static FILE *log_file = nullptr; // null: the console writer

// Appends to a bounded line; every write stops at the end of the room.
struct line_out {
    char *out;
    size_t space, n;
    void put(char ch) {
        if (n + 1 < space) out[n++] = ch;
    }
    void puts(const char *s) {
        while (*s) put(*s++);
    }
    void hex(uint8_t b, const char *lead) {
        static const char digits[] = "0123456789ABCDEF";
        puts(lead);
        put(digits[b >> 4]);
        put(digits[b & 15]);
    }
};

// Bytes of a path or query written percent-encoded.
static void put_encoded(line_out &o, const char *text, const char *also) {
    for (const uint8_t *p = (const uint8_t *)text; *p; p++) {
        if (*p <= 32 || *p >= 127 || strchr(also, *p))
            o.hex(*p, "%");
        else
            o.put((char)*p);
    }
}

// A header's text inside double quotes.
static void put_quoted(line_out &o, const char *text) {
    o.put('"');
    for (const uint8_t *p = (const uint8_t *)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            o.put('\\');
            o.put((char)*p);
        } else if (*p < 32 || *p >= 127) {
            o.hex(*p, "\\x");
        } else {
            o.put((char)*p);
        }
    }
    o.put('"');
}

static bool starts_passw(const char *item) {
    static const char secret[] = "passw";
    for (size_t i = 0; i < sizeof secret - 1; i++)
        if ((item[i] | 0x20) != secret[i]) return false;
    return true;
}

// The query up to its first password item, which ends it.
static void put_query(line_out &o, const char *query) {
    if (!*query) return;
    o.put('?');
    for (const char *item = query;;) {
        if (starts_passw(item)) {
            o.puts("passw=(hidden)");
            return;
        }
        const char *amp = strchr(item, '&');
        size_t len = amp ? (size_t)(amp - item) : strlen(item);
        char piece[LINE_MAX_BYTES];
        if (len >= sizeof piece) len = sizeof piece - 1;
        memcpy(piece, item, len);
        piece[len] = 0;
        put_encoded(o, piece, "\"\\");
        if (!amp) return;
        o.put('&');
        item = amp + 1;
    }
}

size_t access_log_format(const httpd_access_record *r, int64_t seconds, char *out, size_t space) {
    if (space < 2) {
        if (space) out[0] = 0;
        return 0;
    }
    line_out o = {out, space - 1, 0}; // room for the "\n" kept
    o.puts(r->peer);
    // "Sun, 06 Nov 1994 08:49:37 GMT" gives "06/Nov/1994:08:49:37".
    char http[HTTPD_DATE_LEN + 1];
    httpd_date_format(seconds < 0 ? 0 : seconds, http);
    char date[48];
    snprintf(date, sizeof date, " - - [%.2s/%.3s/%.4s:%.8s +0000] \"", http + 5, http + 8, http + 12, http + 17);
    o.puts(date);
    if (strcmp(r->method, "-") == 0) {
        o.put('-');
    } else {
        o.puts(r->method);
        o.put(' ');
        put_encoded(o, r->path, "\"%?\\");
        put_query(o, r->query);
        o.put(' ');
        o.puts(r->protocol);
    }
    char tail[40];
    if (r->bytes)
        snprintf(tail, sizeof tail, "\" %d %u ", (int)r->status, (unsigned)r->bytes);
    else
        snprintf(tail, sizeof tail, "\" %d - ", (int)r->status);
    o.puts(tail);
    put_quoted(o, r->referer);
    o.put(' ');
    put_quoted(o, r->user_agent);
    out[o.n++] = '\n';
    out[o.n] = 0;
    return o.n;
}

int access_log_open(const char *target, std::string *error) {
    if (strcmp(target, "-") == 0) return 0;
    log_file = fopen(target, "a");
    if (!log_file) {
        *error = std::string(target) + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

void access_log_write(void *, const httpd_access_record *r) {
    char line[LINE_MAX_BYTES];
    access_log_format(r, plat_utc_seconds(), line, sizeof line);
    if (!log_file) {
        httpd_console_put(line);
        return;
    }
    fputs(line, log_file);
    fflush(log_file);
}

void access_log_close(void) {
    if (log_file) fclose(log_file);
    log_file = nullptr;
}
