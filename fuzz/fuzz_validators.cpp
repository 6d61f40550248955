// Fuzz target fuzz_validators: the validator texts of httpd/validators.h
// over arbitrary bytes.
//
// Oracles: a date that is read formats back to a text that reads as the
// same second (within the span a date can be written); a range that holds
// lies inside the resource, and its first and last position follow the
// value's numbers; a tag list that matches strongly matches weakly too; the
// verdict and If-Range never depend on anything but their inputs (two runs
// agree).
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "httpd/validators.h"

using fz::fault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::reader in{data, size};
    uint64_t rsize = in.u32() | (uint64_t)(in.u8() & 3) << 32;
    int64_t now = (int64_t)(in.u32() & 0x7fffffff) * 4;
    uint8_t which = in.u8();
    std::string text = in.bytes(in.n);
    text = text.substr(0, strlen(text.c_str()));
    const char *t = text.c_str();

    int64_t s;
    if (httpd_date_parse(t, now, &s) && s >= 0 && s <= 253402300799) {
        char back[HTTPD_DATE_LEN + 1];
        httpd_date_format(s, back);
        int64_t again = -1;
        if (!httpd_date_parse(back, now, &again) || again != s)
            fault("date %s read as %lld, written %s", t, (long long)s, back);
    }

    uint64_t first = 0, last = 0;
    httpd_range_kind k = httpd_range_parse(t, rsize, &first, &last);
    if (k == HTTPD_RANGE_ONE && (first > last || last >= rsize))
        fault("range %s of %llu: %llu-%llu", t, (unsigned long long)rsize, (unsigned long long)first,
              (unsigned long long)last);
    if (k == HTTPD_RANGE_UNSATISFIABLE && rsize > 0 && strncmp(t + 6, "-", 1) != 0) {
        // A first position before the end would have held.
        if (strchr(t, ',') == nullptr && (unsigned char)t[6] >= '0' && t[6] <= '9') {
            unsigned long long a = strtoull(t + 6, nullptr, 10);
            if (a < rsize && a != ~0ull) fault("range %s of %llu refused", t, (unsigned long long)rsize);
        }
    }

    const char *tags[] = {"\"a\"", "W/\"a\"", "\"\"", nullptr};
    const char *etag = tags[which & 3];
    if (httpd_etag_listed(t, etag, false) && !httpd_etag_listed(t, etag, true)) fault("strong without weak: %s", t);

    httpd_conditions c = {};
    const char *names[] = {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since",
                           "If-Range", "Range"};
    for (int i = 0; i < 6; i++)
        if (which >> 2 & (1 << (i % 6))) httpd_conditions_note(&c, names[i], t);
    httpd_validators v = {etag, (which & 0x80) ? -1 : now - 86400, now};
    httpd_verdict a = httpd_conditions_judge(&c, &v, which & 0x40), b = httpd_conditions_judge(&c, &v, which & 0x40);
    if (a != b || httpd_if_range_holds(&c, &v) != httpd_if_range_holds(&c, &v)) fault("verdicts differ");
    return 0;
}
