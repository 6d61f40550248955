// The chunked body decoder as a pure function over the bytes it is given:
// rows of (input, maximum, expected result, reason, bytes taken and body),
// each run whole, split in two at every offset and fed byte by byte, every
// piece against a guard page, every span checked to lie inside the bytes
// the call took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpd/chunked.h"
#include "tests/support/guard_page.h"

namespace {

// The defaults are the state of a decoder that wants more input and has refused nothing, so
// `unfinished` below sets only the bytes taken and the body.
struct outcome {
    int32_t result = HTTPD_CHUNKED_MORE;
    int32_t error = HTTPD_CHUNKED_OK;
    size_t used = 0; // bytes taken in all
    std::string body;
    bool operator==(const outcome &o) const {
        return result == o.result && error == o.error && used == o.used && body == o.body;
    }
};

// The test framework prints a failed comparison through this, so a mismatch shows all four fields
// of both sides.
std::ostream &operator<<(std::ostream &os, const outcome &o) {
    return os << "{result " << o.result << ", error " << o.error << ", used " << o.used << ", body '" << o.body << "'}";
}

ts::guard_page guard;

// Feeds the input in pieces that end at `ends`, taking spans until each
// piece is used up, and stops at the first result other than MORE.
outcome decode(const std::string &input, const std::vector<size_t> &ends, uint64_t max) {
    // One decoder lives across all pieces, so its state must carry over every cut. The ends must
    // ascend; when the last one is the input's size, the whole input is offered.
    httpd_chunked d;
    httpd_chunked_init(&d, max);
    outcome o;
    size_t from = 0;
    for (size_t end : ends) {
        std::string piece = input.substr(from, end - from);
        const uint8_t *p = guard.place(piece);
        uint32_t len = (uint32_t)piece.size(), at = 0;
        from = end;
        for (int calls = 0;; calls++) {
            if (calls > (int)len + 1) ADD_FAILURE() << "no progress";
            // Values no row can produce: a call that leaves `used` or `n` unwritten then fails the
            // checks below instead of passing on a leftover.
            uint32_t used = 99999;
            const uint8_t *data = nullptr;
            uint32_t n = 99999;
            o.result = httpd_chunked_take(&d, p + at, len - at, &used, &data, &n);
            EXPECT_LE(used, len - at);
            // A span comes only with MORE, so the call that reports the end or a refusal carries
            // no data.
            if (n) {
                EXPECT_EQ(o.result, HTTPD_CHUNKED_MORE);
                EXPECT_TRUE(data >= p + at && data + n <= p + at + used) << "a span outside the bytes taken";
                o.body.append((const char *)data, n);
            }
            // Advanced only after the span check, which needs the position the call started from.
            at += used;
            o.used += used;
            if (o.result != HTTPD_CHUNKED_MORE) {
                o.error = d.error;
                return o;
            }
            // A span that reaches the end of the piece leads to one more call with a length of 0.
            // That call must answer MORE with no span, which is what ends the loop.
            if (n == 0) {
                EXPECT_EQ(at, len) << "MORE without a span left bytes";
                break;
            }
        }
    }
    return o;
}

struct row {
    const char *note;
    std::string input;
    uint64_t max;
    outcome want;
};

// The largest value the parameter can hold, so rows about something else never meet the maximum.
const uint64_t kNoLimit = UINT64_MAX;

std::vector<row> rows() {
    std::vector<row> r;
    // The body framed by `framing`; `behind` follows it and stays untaken.
    auto done = [&](const char *note, const std::string &framing, const std::string &body,
                    const std::string &behind = "", uint64_t max = kNoLimit) {
        // Only the framing counts as taken. A decoder that also swallowed part of `behind` would
        // give a larger `used` and fail the row.
        outcome o;
        o.result = HTTPD_CHUNKED_DONE;
        o.used = framing.size();
        o.body = body;
        r.push_back({note, framing + behind, max, o});
    };
    // Refused at the last byte of `upto` (TOO_LARGE: at the byte after it),
    // with `body` decoded before.
    auto refused = [&](const char *note, const std::string &upto, const std::string &behind, int32_t error,
                       const std::string &body = "", uint64_t max = kNoLimit) {
        // A refused byte counts as taken, except for the maximum: "6" might still become "60", so
        // the size is known only at the byte after its digits, and that byte stays untaken. With a
        // maximum of 5, `used` is 1.
        outcome o;
        o.result = error == HTTPD_CHUNKED_E_LIMIT ? HTTPD_CHUNKED_TOO_LARGE : HTTPD_CHUNKED_BAD;
        o.error = error;
        o.used = upto.size();
        o.body = body;
        r.push_back({note, upto + behind, max, o});
    };
    auto unfinished = [&](const char *note, const std::string &input, const std::string &body) {
        outcome o;
        o.used = input.size();
        o.body = body;
        r.push_back({note, input, kNoLimit, o});
    };
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";

    done("one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello");
    done("the next request stays", "5\r\nhello\r\n0\r\n\r\n", "hello", next);
    done("an empty body", "0\r\n\r\n", "", next);
    done("several chunks, hex of either case", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n1\r\n!\r\n0\r\n\r\n",
         "0123456789abcdefghij!");
    // The data is 7 bytes that read like a last chunk, so the decoder has to count bytes and not
    // look for an end in them.
    done("data holding CR LF and the framing's look", "7\r\n0\r\n\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n\r\n", next);
    done("leading zeros, 16 digits in all", "0000000000000005\r\nhello\r\n000\r\n\r\n", "hello");
    done("extensions are skipped", "5;name=value;q=\"a;b\"\r\nhello\r\n0;last\r\n\r\n", "hello");
    done("white space before an extension", "5 \t;x\r\nhello\r\n0 \r\n\r\n", "hello");
    // The semicolon counts too: 1 + 255 = 256 bytes, the most that is accepted. The refused row
    // further down adds one more.
    done("extensions of 256 bytes", "5;" + std::string(255, 'e') + "\r\nhello\r\n0\r\n\r\n", "hello");
    done("trailers are read and dropped", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-Sum: abc\r\n\r\n", "hello", next);
    {
        // Filler lines of 12 bytes are added while a last line of at least 6 still fits. With a
        // limit of 4096 that gives 340 lines, 4080 bytes; the last line has 9 letters and 5 bytes
        // around them, making 4094. The empty line's CR LF brings it to 4096.
        std::string trailers;
        while (trailers.size() + 12 + 6 <= HTTPD_CHUNK_TRAILER_MAX - 2) trailers += "X-Fill: 01\r\n";
        trailers += "X: " + std::string(HTTPD_CHUNK_TRAILER_MAX - 2 - trailers.size() - 5, 't') + "\r\n";
        EXPECT_EQ(trailers.size() + 2, (size_t)HTTPD_CHUNK_TRAILER_MAX);
        done("trailers of 4096 bytes with the empty line", "0\r\n" + trailers + "\r\n", "");
        // One more byte in front makes 4097, so the refusal falls on the final LF.
        refused("trailers of 4097 bytes", "0\r\nX" + trailers + "\r\n", "", HTTPD_CHUNKED_E_TRAILER);
    }
    {
        std::string big(3000, 0);
        // 7 has no factor in common with 256, so each run of 256 bytes holds every value once, CR,
        // LF and NUL among them. bb8 is 3000 in hex.
        for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
        done("a chunk of 3000 bytes of every value", "bb8\r\n" + big + "\r\n0\r\n\r\n", big, next);
    }
    done("a body exactly at the maximum", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", "", 5);
    done("a maximum of 0 takes an empty body", "0\r\n\r\n", "", "", 0);

    refused("no hex digit", "x", "\r\n", HTTPD_CHUNKED_E_DIGIT);
    refused("an empty size line", "\r", "\n", HTTPD_CHUNKED_E_DIGIT);
    refused("a sign", "-", "1\r\n", HTTPD_CHUNKED_E_DIGIT);
    refused("0x before the digits", "0x", "5\r\n", HTTPD_CHUNKED_E_DIGIT);
    refused("text after the digits", "5x", "\r\nhello\r\n", HTTPD_CHUNKED_E_DIGIT);
    refused("a space inside the number", "5 1", "\r\n", HTTPD_CHUNKED_E_DIGIT);
    refused("white space before the digits", " ", "5\r\n", HTTPD_CHUNKED_E_DIGIT);
    // The value is only 5: digits are counted, leading zeros included. 16 hex digits fill 64 bits
    // exactly, so a 17th is refused whatever it is.
    refused("17 hex digits", "00000000000000005", "\r\n", HTTPD_CHUNKED_E_OVERFLOW);
    refused("a size beyond 64 bits", "10000000000000000", "\r\n", HTTPD_CHUNKED_E_OVERFLOW);
    refused("a LF without CR after the size", "5\n", "hello\r\n0\r\n\r\n", HTTPD_CHUNKED_E_CRLF);
    refused("a CR without LF after the size", "5\rh", "ello\r\n", HTTPD_CHUNKED_E_CRLF);
    // The five bytes were handed out before the sixth turned out not to be a CR, so a caller may
    // already hold data from a body that is refused later.
    refused("data longer than its size", "5\r\nhello!", "\r\n0\r\n\r\n", HTTPD_CHUNKED_E_CRLF, "hello");
    refused("a LF alone behind the data", "5\r\nhello\n", "0\r\n\r\n", HTTPD_CHUNKED_E_CRLF, "hello");
    refused("a CR alone behind the data", "5\r\nhello\r0", "\r\n\r\n", HTTPD_CHUNKED_E_CRLF, "hello");
    refused("extensions of 257 bytes", "5;" + std::string(255, 'e') + "e", "\r\nhello\r\n0\r\n\r\n",
            HTTPD_CHUNKED_E_EXT);
    // White space after the size draws on the same 256 bytes as extensions.
    refused("white space of 257 bytes", "5" + std::string(257, ' '), "\r\n", HTTPD_CHUNKED_E_EXT);
    refused("a control character in an extension", "5;a\x01", "\r\nhello\r\n", HTTPD_CHUNKED_E_EXT);
    // The explicit length keeps the NUL, at which a plain literal would end.
    refused("a NUL in an extension", std::string("5;a\0", 4), "\r\n", HTTPD_CHUNKED_E_EXT);
    refused("a LF without CR in an extension", "5;a\n", "hello\r\n", HTTPD_CHUNKED_E_CRLF);
    refused("a LF without CR in the trailers", "0\r\nX: 1\n", "\r\n", HTTPD_CHUNKED_E_CRLF);
    refused("a CR without LF in the trailers", "0\r\nX: 1\rY", ": 2\r\n\r\n", HTTPD_CHUNKED_E_CRLF);
    refused("a NUL in the trailers", std::string("0\r\nX: \0", 7), "\r\n\r\n", HTTPD_CHUNKED_E_TRAILER);
    refused("a LF alone ends no body", "0\r\n\n", "", HTTPD_CHUNKED_E_CRLF);
    refused("a CR without LF at the end", "0\r\n\rX", "", HTTPD_CHUNKED_E_CRLF);
    refused("a chunk beyond the maximum is refused before its data", "6", "\r\nhello!\r\n0\r\n\r\n",
            HTTPD_CHUNKED_E_LIMIT, "", 5);
    // The maximum applies to the sum of the chunks: 3 + 3 passes 5, though each chunk alone would
    // fit.
    refused("so is the chunk that passes it", "3\r\nabc\r\n3", "\r\ndef\r\n0\r\n\r\n", HTTPD_CHUNKED_E_LIMIT, "abc", 5);
    refused("a size of 64 bits against a maximum", "ffffffffffffffff", ";x\r\n", HTTPD_CHUNKED_E_LIMIT, "", 1000);

    // Data is handed out as it arrives, without waiting for the rest of its chunk.
    unfinished("a chunk cut in its data", "5\r\nhel", "hel");
    unfinished("cut before the last chunk's CR LF", "5\r\nhello\r\n0\r\n", "hello");
    unfinished("cut inside the trailers", "5\r\nhello\r\n0\r\nX: 1\r\n", "hello");
    unfinished("cut in an extension", "5;abc", "");
    return r;
}

TEST(Chunked, EveryRowWholeSplitAndByteByByte) {
    for (const row &r : rows())
        for (const std::vector<size_t> &ends : ts::cuttings(r.input.size()))
            ASSERT_EQ(decode(r.input, ends, r.max), r.want) << r.note << ", " << ts::cutting_name(ends);
}

// Once done or refused, the decoder takes nothing more and says the same.
TEST(Chunked, TheEndIsFinal) {
    // One input ends in DONE and the other in BAD; neither holds data, so a single call reaches
    // the end.
    for (const char *in : {"0\r\n\r\n", "x"}) {
        httpd_chunked d;
        httpd_chunked_init(&d, kNoLimit);
        uint32_t used = 0, n = 0;
        const uint8_t *data = nullptr;
        std::string s = in;
        int32_t first = httpd_chunked_take(&d, guard.place(s), (uint32_t)s.size(), &used, &data, &n);
        EXPECT_NE(first, HTTPD_CHUNKED_MORE) << in;
        // A complete valid body, which a decoder that had started over would accept.
        std::string more = "5\r\nhello\r\n0\r\n\r\n";
        EXPECT_EQ(httpd_chunked_take(&d, guard.place(more), (uint32_t)more.size(), &used, &data, &n), first) << in;
        // The first call left its own count in `used`, so this also shows that the second call
        // writes 0.
        EXPECT_EQ(used, 0u) << in;
        EXPECT_EQ(n, 0u) << in;
    }
}

} // namespace
