// Fuzz target fuzz_multipart: the multipart/form-data parser over arbitrary
// bodies and over bodies built from the input, each cut into pieces.
//
// Oracle 1: the input as a body (after a byte that picks the boundary),
// parsed whole, and again cut at random points and byte by byte: every
// cutting must give the same parts (names, file names, types, bytes, which
// of them ended) and the same result and reason; spans lie in the bytes
// their call took or in the parser's delimiter, bytes come only inside a
// part, and the fields stay NUL-ended within their bounds.
// Oracle 2: parts chosen by the input (names and file names with quotes and
// backslashes, types, bytes strewn with beginnings of the delimiter),
// encoded as a browser sends them between a preamble and an epilogue, must
// come back exactly, also cut into pieces.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "servlet/multipart.h"

using fz::fault;

namespace {

struct part {
    std::string name, filename, type, bytes;
    bool has_filename = false, ended = false;
    bool operator==(const part &o) const {
        return name == o.name && filename == o.filename && type == o.type && bytes == o.bytes &&
               has_filename == o.has_filename && ended == o.ended;
    }
};

struct outcome {
    int32_t result = HTTPD_MULTIPART_MORE;
    int32_t error = HTTPD_MULTIPART_OK;
    std::vector<part> parts;
    bool operator==(const outcome &o) const { return result == o.result && error == o.error && parts == o.parts; }
};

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

void check_field(const char *f, size_t bound, const char *what) {
    if (!memchr(f, 0, bound + 1)) fault("the %s is not NUL-ended within %zu bytes", what, bound + 1);
}

outcome parse(const std::string &type, const std::string &body, const std::vector<size_t> &ends) {
    httpd_multipart m;
    outcome o;
    if (httpd_multipart_init(&m, type.c_str()) != 0) fault("the type '%s' was refused", type.c_str());
    size_t from = 0;
    int32_t r = HTTPD_MULTIPART_MORE;
    for (size_t end : ends) {
        std::vector<uint8_t> piece(body.begin() + (long)from, body.begin() + (long)end);
        from = end;
        const uint8_t *p = piece.data();
        uint32_t len = (uint32_t)piece.size(), at = 0;
        for (uint32_t calls = 0;; calls++) {
            if (calls > 3 * len + 3) fault("no progress in a piece of %u bytes", len);
            uint32_t used = 0, n = 0;
            const uint8_t *data = nullptr;
            r = httpd_multipart_take(&m, p + at, len - at, &used, &data, &n);
            if (used > len - at) fault("took %u of %u bytes", used, len - at);
            if (r == HTTPD_MULTIPART_PART) {
                check_field(m.name, HTTPD_PART_NAME_MAX, "name");
                check_field(m.filename, HTTPD_PART_FILE_MAX, "file name");
                check_field(m.type, HTTPD_PART_TYPE_MAX, "type");
                part q;
                q.name = m.name;
                q.filename = m.filename;
                q.type = m.type;
                q.has_filename = m.has_filename != 0;
                o.parts.push_back(q);
            } else if (r == HTTPD_MULTIPART_DATA) {
                bool in_piece = data >= p + at && data + n <= p + at + used;
                bool in_delim = data >= (const uint8_t *)m.delim && data + n <= (const uint8_t *)m.delim + m.delim_len;
                if (n == 0 || !(in_piece || in_delim)) fault("a span of %u bytes outside the bytes taken", n);
                if (o.parts.empty() || o.parts.back().ended) fault("bytes outside a part");
                o.parts.back().bytes.append((const char *)data, n);
            } else if (r == HTTPD_MULTIPART_PART_END) {
                if (o.parts.empty() || o.parts.back().ended) fault("the end of no part");
                o.parts.back().ended = true;
            } else if (n != 0) {
                fault("a span with result %d", r);
            }
            at += used;
            if (r == HTTPD_MULTIPART_MORE || r == HTTPD_MULTIPART_DONE || r == HTTPD_MULTIPART_BAD) {
                if (r != HTTPD_MULTIPART_BAD && at != len) fault("result %d left %u bytes", r, len - at);
                break;
            }
        }
        if (r == HTTPD_MULTIPART_BAD) break;
    }
    o.result = httpd_multipart_finish(&m);
    if ((r == HTTPD_MULTIPART_BAD || r == HTTPD_MULTIPART_DONE) && o.result != r)
        fault("finish gave %d after %d", o.result, r);
    if ((o.result == HTTPD_MULTIPART_DONE) != (m.error == HTTPD_MULTIPART_OK))
        fault("result %d with reason %d", o.result, m.error);
    o.error = m.error;
    if (m.parts < o.parts.size()) fault("%u parts counted, %zu begun", m.parts, o.parts.size());
    return o;
}

void same(const outcome &a, const outcome &want, const char *how) {
    if (a == want) return;
    size_t i = 0;
    while (i < a.parts.size() && i < want.parts.size() && a.parts[i] == want.parts[i]) i++;
    fault("%s: result %d reason %d, %zu parts; want result %d reason %d, %zu parts; first difference at part %zu", how,
          a.result, a.error, a.parts.size(), want.result, want.error, want.parts.size(), i);
}

void every_cutting(const std::string &type, const std::string &body, const outcome &want, rng *r) {
    for (int k = 0; k < 4; k++) {
        std::vector<size_t> ends;
        for (uint32_t i = 0, n = r->next() % 16; i < n; i++) ends.push_back(body.empty() ? 0 : r->next() % body.size());
        ends.push_back(body.size());
        std::sort(ends.begin(), ends.end());
        same(parse(type, body, ends), want, "random pieces");
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= body.size(); i++) bytes.push_back(i);
    same(parse(type, body, bytes), want, "byte by byte");
}

const char *const kBoundaries[] = {"XbX", "a", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
                                   "0123456789012345678901234567890123456789012345678901234567890123456789"};

// Text for a quoted parameter: the characters as chosen, '"' and '\'
// escaped as a client escapes them.
std::string quoted(const std::string &s) {
    std::string q = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') q += '\\';
        q += ch;
    }
    return q + "\"";
}

// Printable text of up to `max` characters from the input; `quotes` lets it
// hold '"' and '\'.
std::string text(fz::reader *in, size_t max, bool quotes) {
    static const char kChars[] = "abcXYZ019 -_.;=,:/()@\xC3\xA9";
    std::string s;
    for (size_t n = in->u8() % (max + 1); n > 0; n--) {
        uint8_t b = in->u8();
        if (quotes && b % 16 == 0)
            s += b & 0x10 ? '"' : '\\';
        else
            s += kChars[b % (sizeof kChars - 1)];
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rng r = {seed_of(data, size)};
    fz::reader in = {data, size};

    // ---- 1: the bytes as a body.
    std::string boundary = kBoundaries[in.u8() % 4];
    std::string type = "multipart/form-data; boundary=" + boundary;
    std::string raw((const char *)in.p, in.n);
    outcome whole = parse(type, raw, {raw.size()});
    every_cutting(type, raw, whole, &r);

    // ---- 2: parts built from the input, read from its start again.
    fz::reader g = {data, size};
    boundary = kBoundaries[g.u8() % 4];
    type = "multipart/form-data; boundary=\"" + boundary + "\"";
    const std::string delim = "\r\n--" + boundary;
    std::string body = g.u8() & 1 ? "a preamble\r\n" : "";
    body += "--" + boundary;
    outcome want;
    want.result = HTTPD_MULTIPART_DONE;
    for (uint32_t count = g.u8() % 6; count > 0 && !g.empty(); count--) {
        part p;
        uint8_t how = g.u8();
        p.name = text(&g, 40, true);
        std::string head = "Content-Disposition: form-data; name=" + quoted(p.name);
        if (how & 1) {
            p.has_filename = true;
            p.filename = text(&g, 60, true);
            head += "; filename=" + quoted(p.filename);
        }
        if (how & 2) head += "; filename*=UTF-8''x%20y";
        head += "\r\n";
        if (how & 4) {
            p.type = how & 8 ? "application/octet-stream" : "text/plain; charset=utf-8";
            head = (how & 16 ? head : "") + "Content-Type: " + p.type + "\r\n" + (how & 16 ? "" : head);
        }
        // Bytes with beginnings of the delimiter strewn in.
        for (uint32_t k = g.u8() % 8; k > 0; k--) {
            uint8_t b = g.u8();
            if (b & 1)
                p.bytes += delim.substr(0, 1 + b / 2 % (delim.size() - 1));
            else
                p.bytes += g.bytes(b / 2 % 64);
        }
        if (p.bytes.find(delim) != std::string::npos) continue; // no client would send that
        p.ended = true;
        body += " \r\n" + head + "\r\n" + p.bytes + delim;
        want.parts.push_back(p);
    }
    body += "--\r\nan epilogue " + delim + "\r\n";
    same(parse(type, body, {body.size()}), want, "built parts whole");
    every_cutting(type, body, want, &r);
    return 0;
}
