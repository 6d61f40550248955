// Fuzz target fuzz_chunked: the chunked body decoder over arbitrary bytes
// and over bodies framed from the input, each cut into pieces.
//
// Oracle 1: the input as it is (after two bytes that set the maximum),
// decoded whole, and again cut at random points and byte by byte: every
// cutting must give the same result, reason, bytes taken and body bytes as
// whole; every span lies in the bytes its call took, the body never passes
// the maximum, and a finished body never takes a byte beyond its end.
// Oracle 2: a body chosen by the input (its data, chunk sizes, extensions,
// trailers), framed as a client would and followed by the next request,
// must decode to exactly its data and stop exactly at the next request,
// also cut into pieces; under a maximum one byte short it is refused as too
// large, with no byte beyond the maximum handed out.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "httpd/chunked.h"

using fz::fault;

namespace {

struct outcome {
    int32_t result = HTTPD_CHUNKED_MORE;
    int32_t error = HTTPD_CHUNKED_OK;
    size_t used = 0;
    std::string body;
};

// A small deterministic generator of cut points, seeded by the input.
struct rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
};

uint64_t seed_of(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h | 1;
}

outcome decode(const std::string &input, const std::vector<size_t> &ends, uint64_t max) {
    httpd_chunked d;
    httpd_chunked_init(&d, max);
    outcome o;
    size_t from = 0;
    for (size_t end : ends) {
        // Each piece in a buffer of its own size, so that the sanitizer sees
        // a read beyond it.
        std::vector<uint8_t> piece(input.begin() + (long)from, input.begin() + (long)end);
        from = end;
        const uint8_t *p = piece.data();
        uint32_t len = (uint32_t)piece.size(), at = 0;
        for (;;) {
            uint32_t used = 0, n = 0;
            const uint8_t *data = nullptr;
            o.result = httpd_chunked_take(&d, p + at, len - at, &used, &data, &n);
            if (used > len - at) fault("took %u of %u bytes", used, len - at);
            if (n && (o.result != HTTPD_CHUNKED_MORE || data < p + at || data + n > p + at + used))
                fault("a span of %u bytes outside the %u bytes taken (result %d)", n, used, o.result);
            o.body.append((const char *)data, n);
            at += used;
            o.used += used;
            if (o.result != HTTPD_CHUNKED_MORE) {
                o.error = d.error;
                if ((o.error == HTTPD_CHUNKED_OK) != (o.result == HTTPD_CHUNKED_DONE))
                    fault("result %d with reason %d", o.result, o.error);
                return o;
            }
            if (n == 0) {
                if (at != len) fault("MORE without a span left %u bytes", len - at);
                break;
            }
        }
    }
    if (o.body.size() > max) fault("%zu body bytes under a maximum of %llu", o.body.size(), (unsigned long long)max);
    return o;
}

void same(const outcome &a, const outcome &whole, const char *how) {
    if (a.result != whole.result || a.error != whole.error || a.used != whole.used || a.body != whole.body)
        fault("%s: result %d reason %d used %zu body %zu bytes; whole: result %d reason %d used %zu body %zu bytes",
              how, a.result, a.error, a.used, a.body.size(), whole.result, whole.error, whole.used, whole.body.size());
}

// The input cut at up to 15 random points, and byte by byte.
void every_cutting(const std::string &input, uint64_t max, const outcome &whole, rng *r) {
    for (int k = 0; k < 4; k++) {
        std::vector<size_t> ends;
        for (uint32_t i = 0, n = r->next() % 16; i < n; i++)
            ends.push_back(input.empty() ? 0 : r->next() % input.size());
        ends.push_back(input.size());
        std::sort(ends.begin(), ends.end());
        same(decode(input, ends, max), whole, "random pieces");
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= input.size(); i++) bytes.push_back(i);
    same(decode(input, bytes, max), whole, "byte by byte");
}

const char *const kExtensions[] = {"", ";a", ";name=value", "; q=\"x;y\"", " ;x", "\t;x=1;y"};
const char *const kTrailers[] = {"", "X-A: 1\r\n", "Digest: sha=abc\r\nX-B: \r\n"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rng r = {seed_of(data, size)};
    fz::reader in = {data, size};

    // ---- 1: the bytes as they are.
    uint16_t m = in.u16();
    uint64_t max = m == 0xffff ? UINT64_MAX : (uint64_t)m * 4;
    std::string raw((const char *)in.p, in.n);
    outcome whole = decode(raw, {raw.size()}, max);
    if (whole.result == HTTPD_CHUNKED_MORE && whole.used != raw.size())
        fault("MORE took %zu of %zu", whole.used, raw.size());
    every_cutting(raw, max, whole, &r);

    // ---- 2: a body framed from the input, read from its start again.
    fz::reader g = {data, size};
    std::string body, framed;
    for (uint32_t chunks = g.u8() % 12; chunks > 0 && !g.empty(); chunks--) {
        uint8_t how = g.u8();
        std::string piece = g.bytes(how & 0x40 ? g.u16() % 600 : how % 40);
        if (piece.empty()) continue; // a chunk of size 0 would end the body
        char size_text[24];
        snprintf(size_text, sizeof size_text, how & 0x80 ? "%zX" : "%zx", piece.size());
        framed += std::string(how & 0x20 ? "00" : "") + size_text + kExtensions[how % 6] + "\r\n" + piece + "\r\n";
        body += piece;
    }
    uint8_t end = g.u8();
    framed += std::string("0") + kExtensions[end % 6] + "\r\n" + kTrailers[end % 3] + "\r\n";
    std::string input = framed + "GET /next HTTP/1.1\r\n\r\n";
    outcome want;
    want.result = HTTPD_CHUNKED_DONE;
    want.used = framed.size();
    want.body = body;
    same(decode(input, {input.size()}, UINT64_MAX), want, "a framed body whole");
    every_cutting(input, UINT64_MAX, want, &r);
    same(decode(input, {input.size()}, body.size()), want, "a framed body at its maximum");
    if (!body.empty()) {
        outcome over = decode(input, {input.size()}, body.size() - 1);
        if (over.result != HTTPD_CHUNKED_TOO_LARGE || over.error != HTTPD_CHUNKED_E_LIMIT ||
            body.compare(0, over.body.size(), over.body) != 0)
            fault("one byte over the maximum: result %d reason %d, %zu bytes", over.result, over.error,
                  over.body.size());
        every_cutting(input, body.size() - 1, over, &r);
    }
    return 0;
}
