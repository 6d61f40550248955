// The multipart/form-data parser as a pure function: rows of (body,
// expected parts with their names, file names, types and bytes, and the
// result at the end), each fed whole, split in two at every offset and
// byte by byte against a guard page, with every span checked to lie in the
// bytes the call took or in the parser's own delimiter; and the boundary
// read from Content-Type values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servlet/multipart.h"
#include "tests/support/guard_page.h"

namespace {

// Holds the piece being fed, so that a parser that looks ahead past the piece faults instead of
// reading the next bytes of the body.
ts::guard_page guard;

// What the parser reported of one part: the texts are copied at its PART event, the bytes gathered
// from its DATA events.
struct part {
    std::string name, filename, type, bytes;
    // Tells a part with an empty file name from one without any, which the filename text alone
    // cannot.
    bool has_filename = false;
    bool ended = false; // its PART_END came
    // ended is compared too, so a part whose bytes are right but whose end was not reported fails
    // its row.
    bool operator==(const part &o) const {
        return name == o.name && filename == o.filename && type == o.type && bytes == o.bytes &&
               has_filename == o.has_filename && ended == o.ended;
    }
};

// The defaults describe a body parsed without error, so a good row has only its parts to fill in.
struct outcome {
    int32_t result = HTTPD_MULTIPART_DONE;
    int32_t error = HTTPD_MULTIPART_OK;
    std::vector<part> parts;
    bool operator==(const outcome &o) const { return result == o.result && error == o.error && parts == o.parts; }
};

// Lets a failed comparison print both outcomes in readable form. The bytes are cut at 40, as one
// row carries 3000 of them.
std::ostream &operator<<(std::ostream &os, const outcome &o) {
    os << "{result " << o.result << ", error " << o.error;
    for (const part &p : o.parts)
        os << ", part{'" << p.name << "', " << (p.has_filename ? "file '" + p.filename + "'" : "no file") << ", '"
           << p.type << "', " << p.bytes.size() << " bytes '" << p.bytes.substr(0, 40) << "'"
           << (p.ended ? ", ended" : "") << "}";
    return os << "}";
}

// The boundary here must agree with kDelim, from which the bodies of the table are built.
const char kType[] = "multipart/form-data; boundary=B0und";

// Feeds the body in pieces and records the events. ends holds the offset where each piece stops,
// in rising order: {3, 10} feeds bytes 0 to 2 and then 3 to 9. For a full parse the last offset is
// the size of the body.
outcome parse(const std::string &body, const std::vector<size_t> &ends, const char *type = kType) {
    httpd_multipart m;
    outcome o;
    // The early return hands back the default outcome, which equals that of a body without parts.
    // The failure is therefore recorded here and not left to the comparison.
    if (httpd_multipart_init(&m, type) != 0) {
        ADD_FAILURE() << "the type was refused: " << type;
        return o;
    }
    size_t from = 0;
    // Stays MORE when there are no pieces at all, so that the check after finish is then skipped.
    int32_t r = HTTPD_MULTIPART_MORE;
    for (size_t end : ends) {
        std::string piece = body.substr(from, end - from);
        from = end;
        const uint8_t *p = guard.place(piece);
        uint32_t len = (uint32_t)piece.size(), at = 0;
        for (int calls = 0;; calls++) {
            // An event may come without any byte being used, so the number of calls is bounded by
            // the length and not equal to it. A piece of one byte gets at most 7 calls; after that
            // the parser counts as stuck, and the loop ends instead of running for ever.
            if (calls > 3 * (int)len + 3) {
                ADD_FAILURE() << "no progress";
                break;
            }
            // Both start above the size of any body here, so a call that leaves used unset fails
            // the next check, and one that leaves n unset fails where 0 is expected.
            uint32_t used = 99999, n = 99999;
            const uint8_t *data = nullptr;
            r = httpd_multipart_take(&m, p + at, len - at, &used, &data, &n);
            EXPECT_LE(used, len - at);
            // The texts are copied at once, because the next part is parsed into the same m.
            if (r == HTTPD_MULTIPART_PART) {
                part q;
                q.name = m.name;
                q.filename = m.filename;
                q.type = m.type;
                q.has_filename = m.has_filename != 0;
                o.parts.push_back(q);
            } else if (r == HTTPD_MULTIPART_DATA) {
                // A span of no bytes would be an event without content, so an empty part has to go
                // from PART straight to PART_END.
                EXPECT_GE(n, 1u);
                // at has not moved yet, so p + at to p + at + used are exactly the bytes this call
                // took.
                bool in_piece = data >= p + at && data + n <= p + at + used;
                // A piece may end in bytes that look like the start of a delimiter, say CR LF
                // "--B0". If the next piece shows they were data, the earlier piece is gone; but
                // they equal the start of m.delim, so the parser may point there instead.
                bool in_delim = data >= (const uint8_t *)m.delim && data + n <= (const uint8_t *)m.delim + m.delim_len;
                EXPECT_TRUE(in_piece || in_delim) << "a span outside the bytes taken";
                // Bytes belong between a PART and its PART_END. The test also keeps back() from
                // being called on an empty vector.
                if (o.parts.empty() || o.parts.back().ended)
                    ADD_FAILURE() << "bytes outside a part";
                else
                    o.parts.back().bytes.append((const char *)data, n);
            } else if (r == HTTPD_MULTIPART_PART_END) {
                if (o.parts.empty() || o.parts.back().ended)
                    ADD_FAILURE() << "the end of no part";
                else
                    o.parts.back().ended = true;
            } else {
                // MORE, DONE and BAD carry no bytes, and n has to say so.
                EXPECT_EQ(n, 0u);
            }
            // Moves on only after the span was checked, as the check relies on the old value.
            at += used;
            // These three results end the work on a piece, while PART, DATA and PART_END ask for
            // another call with the rest. MORE and DONE must have used the whole piece; BAD may
            // leave bytes behind.
            if (r == HTTPD_MULTIPART_MORE || r == HTTPD_MULTIPART_DONE || r == HTTPD_MULTIPART_BAD) {
                EXPECT_TRUE(r == HTTPD_MULTIPART_BAD || at == len) << "bytes left after " << r;
                break;
            }
        }
        // Only an error stops the feeding. After DONE the remaining pieces are still passed in, as
        // an epilogue may be spread over them.
        if (r == HTTPD_MULTIPART_BAD) break;
    }
    // Only the end of the body can show that it was left unclosed: there take last answered MORE
    // and finish turns it into BAD. A body that ends right after "--B0und--" becomes DONE.
    o.result = httpd_multipart_finish(&m);
    // A result already settled by take must survive finish.
    if (r == HTTPD_MULTIPART_BAD || r == HTTPD_MULTIPART_DONE) {
        EXPECT_EQ(o.result, r) << "finish changed the result";
    }
    // Read after finish, since an unclosed body gets its error there.
    o.error = m.error;
    return o;
}

// A plain form field. ended is false for a part in which the body breaks off.
part field(const char *name, const std::string &bytes, bool ended = true) {
    part p;
    p.name = name;
    p.bytes = bytes;
    p.ended = ended;
    return p;
}

// has_filename is set even for an empty filename, and type may be empty when the part has no
// Content-Type.
part file(const char *name, const char *filename, const char *type, const std::string &bytes) {
    part p = field(name, bytes);
    p.filename = filename;
    p.has_filename = true;
    p.type = type;
    return p;
}

struct row {
    const char *note;
    std::string body;
    outcome want;
};

// Without the CR LF that belongs in front of a delimiter: the first one may open the body, and
// later ones get it from the end of encoded().
const std::string kDelim = "--B0und";

// Ends in its own CR LF, so that further header lines can be appended directly.
std::string disp(const std::string &params) { return "Content-Disposition: form-data; " + params + "\r\n"; }

// One part as a browser sends it: its delimiter line, its header lines,
// the empty line and the bytes (the CR LF before the next delimiter
// belongs to that delimiter).
std::string encoded(const std::string &head, const std::string &bytes) {
    // head must be empty or end in CR LF; the CR LF added behind it then forms the empty line that
    // closes the headers.
    return kDelim + "\r\n" + head + "\r\n" + bytes + "\r\n";
}

std::vector<row> rows() {
    std::vector<row> r;
    // result and error keep their defaults, DONE and OK.
    auto done = [&](const char *note, const std::string &body, std::vector<part> parts) {
        outcome o;
        o.parts = parts;
        r.push_back({note, body, o});
    };
    // parts lists what was reported before the error came, as the events already given are not
    // taken back.
    auto bad = [&](const char *note, const std::string &body, int32_t error, std::vector<part> parts) {
        outcome o;
        o.result = HTTPD_MULTIPART_BAD;
        o.error = error;
        o.parts = parts;
        r.push_back({note, body, o});
    };
    const std::string close = kDelim + "--\r\n";
    // A complete part that many rows reuse, ahead of or behind the bytes under test.
    const std::string a = encoded(disp("name=\"a\""), "value");

    done("one field", a + close, {field("a", "value")});
    done("fields and a file",
         encoded(disp("name=\"login\""), "demo") + encoded(disp("name=\"passw\""), "12 34") +
             encoded(disp("name=\"upload\"; filename=\"config.json\"") + "Content-Type: application/json\r\n",
                     "{\"a\": 1}\r\n") +
             close,
         {field("login", "demo"), field("passw", "12 34"),
          file("upload", "config.json", "application/json", "{\"a\": 1}\r\n")});
    // The preamble has a line that begins like the delimiter and then differs, and the epilogue
    // holds a complete boundary that must no longer count.
    done("a preamble and an epilogue are dropped",
         "This is a preamble.\r\n--B0un-ish\r\n" + a + close + "epilogue --B0und\r\n", {field("a", "value")});
    done("a preamble of one CR LF", "\r\n" + a + close, {field("a", "value")});
    done("an empty part", encoded(disp("name=\"e\""), "") + close, {field("e", "")});
    done("no part at all", close, {});
    done("the closing delimiter without CR LF", a + kDelim + "--", {field("a", "value")});
    // Each attempt breaks off at another place: a missing letter, another letter case, a CR
    // without LF, a LF without CR, a boundary with no line break before it. The CR CR at the end
    // stands before the real CR LF, so the search must start again at the last CR.
    done("near-delimiters are bytes",
         encoded(disp("name=\"n\""), "\r\n-\r\n--\r\n--B0un\r\n--b0und\r--B0und\n--B0und--B0und\r\r") + close,
         {field("n", "\r\n-\r\n--\r\n--B0un\r\n--b0und\r--B0und\n--B0und--B0und\r\r")});
    done("white space after a delimiter", kDelim + " \t \r\n" + disp("name=a") + "\r\nv\r\n" + kDelim + "-- \r\n",
         {field("a", "v")});
    {
        std::string big;
        // The order of the tests matters where divisors meet: 35 is a multiple of 7 and of 5 and
        // becomes CR. Other positions keep the low byte of i, so the part also holds NULs and high
        // bytes.
        for (int i = 0; i < 3000; i++) big += (char)(i % 7 == 0 ? '\r' : i % 11 == 0 ? '\n' : i % 5 == 0 ? '-' : i);
        done("a part of 3000 bytes full of CR, LF and '-'",
             encoded(disp("name=\"f\"; filename=\"b.bin\"") + "Content-Type: application/octet-stream\r\n", big) + a +
                 close,
             {file("f", "b.bin", "application/octet-stream", big), field("a", "value")});
    }
    done("parameters unquoted, in any case, with white space",
         encoded("content-disposition:form-data ;NAME = f1 ; FileName= a.txt\r\n", "x") + close,
         {file("f1", "a.txt", "", "x")});
    // A backslash before a quote is removed and the quote kept, and a ';' inside quotes does not
    // end the parameter. In the next row the backslashes stand before letters and are therefore
    // kept.
    done("a quoted ';' and escaped quotes", encoded(disp("name=\"a;b\"; filename=\"say \\\"hi\\\".txt\""), "x") + close,
         {file("a;b", "say \"hi\".txt", "", "x")});
    done("backslashes of a path stay", encoded(disp("name=\"f\"; filename=\"C:\\dir\\a.txt\""), "x") + close,
         {file("f", "C:\\dir\\a.txt", "", "x")});
    // The extended form is not decoded. The plain filename counts even when it comes later.
    done("filename* is skipped",
         encoded(disp("name=\"f\"; filename*=UTF-8''%e2%82%ac.txt; filename=\"euro.txt\""), "x") + close,
         {file("f", "euro.txt", "", "x")});
    // Without a plain filename the part is a field, with has_filename unset.
    done("filename* alone gives no file name", encoded(disp("name=\"f\"; filename*=UTF-8''a.txt"), "x") + close,
         {field("f", "x")});
    // Browsers send such a part for a file input in which nothing was chosen, so it must stay
    // distinct from a text field.
    done("an empty file name is a file",
         encoded(disp("name=\"f\"; filename=\"\"") + "Content-Type: application/octet-stream\r\n", "") + close,
         {file("f", "", "application/octet-stream", "")});
    done("UTF-8 in a file name", encoded(disp("name=\"f\"; filename=\"\xC3\xA9t\xC3\xA9.txt\""), "x") + close,
         {file("f", "\xC3\xA9t\xC3\xA9.txt", "", "x")});
    // The name= in X-Other must not be taken for the part's name, and Content-Disposition need not
    // be the first header.
    done("other headers are skipped, types trimmed",
         encoded("X-Other: name=\"no\"\r\nContent-Type:   text/plain; charset=utf-8  \r\nContent-Transfer-Encoding: "
                 "8bit\r\n" +
                     disp("name=\"t\""),
                 "x") +
             close,
         {[] {
             // field() takes no type, so the lambda builds the part and adds it.
             part p = field("t", "x");
             p.type = "text/plain; charset=utf-8";
             return p;
         }()});
    // With an empty head the empty line follows the delimiter line directly.
    done("a part without Content-Disposition has no name", encoded("", "x") + close, {field("", "x")});
    {
        std::string line = disp("name=\"" + std::string(127, 'n') + "\"");
        done("a name of 127 characters", encoded(line, "x") + close, {field(std::string(127, 'n').c_str(), "x")});
        // One character beyond the limit is refused, not cut, and no part is reported. A shortened
        // name could be mistaken for another field.
        bad("a name of 128", encoded(disp("name=\"" + std::string(128, 'n') + "\""), "x") + close,
            HTTPD_MULTIPART_E_FIELD, {});
        bad("a file name of 256", encoded(disp("name=f; filename=" + std::string(256, 'f')), "x") + close,
            HTTPD_MULTIPART_E_FIELD, {});
        bad("a type of 128", encoded("Content-Type: " + std::string(128, 't') + "\r\n", "x") + close,
            HTTPD_MULTIPART_E_FIELD, {});
        // The limit counts the line without its CR LF: 7 characters of "X-Pad: " and 1016 of 'p'
        // make 1023.
        std::string pad = "X-Pad: ";
        done("a header line of 1023 characters",
             encoded(pad + std::string(1023 - pad.size(), 'p') + "\r\n", "x") + close, {field("", "x")});
        bad("a header line of 1024", encoded(pad + std::string(1024 - pad.size(), 'p') + "\r\n", "x") + close,
            HTTPD_MULTIPART_E_LINE, {});
        // Fills the headers with lines of 12 bytes while 8 more remain for a last line and the
        // empty line. With a maximum of 4096 this stops at 4080; the last line then takes 9 times
        // 'h' and has 14 bytes, and the empty line's 2 bring the sum to 4096.
        std::string head;
        while (head.size() + 12 + 8 <= HTTPD_PART_HEAD_MAX) head += "X-Fill: 01\r\n";
        head += "X: " + std::string(HTTPD_PART_HEAD_MAX - 2 - head.size() - 5, 'h') + "\r\n";
        EXPECT_EQ(head.size() + 2, (size_t)HTTPD_PART_HEAD_MAX);
        done("header lines of 4096 bytes with the empty line", encoded(head, "x") + close, {field("", "x")});
        // The extra X lengthens the first line by one byte, so only the sum is exceeded and no
        // single line.
        bad("of 4097", encoded("X" + head, "x") + close, HTTPD_MULTIPART_E_HEAD, {});
    }

    bad("no delimiter in the body", "just some bytes\r\n", HTTPD_MULTIPART_E_UNCLOSED, {});
    bad("an empty body", "", HTTPD_MULTIPART_E_UNCLOSED, {});
    // No delimiter follows the bytes, so the part was begun but has no end.
    bad("no closing delimiter", a, HTTPD_MULTIPART_E_UNCLOSED, {field("a", "value", false)});
    // A part is reported once its headers are complete, so here there is none.
    bad("the body ends in a part's headers", kDelim + "\r\n" + disp("name=a"), HTTPD_MULTIPART_E_UNCLOSED, {});
    // The delimiter ends the part even though the body then breaks off, in contrast to the row
    // without one.
    bad("the body ends after a delimiter", a + kDelim, HTTPD_MULTIPART_E_UNCLOSED, {field("a", "value")});
    bad("the body ends inside the closing delimiter", a + kDelim + "-", HTTPD_MULTIPART_E_UNCLOSED,
        {field("a", "value")});
    // After CR LF and the boundary the parser is committed: what follows wrongly is an error and
    // not turned back into data. The part before it has ended by then.
    bad("a delimiter with more boundary characters", a + kDelim + "X\r\n", HTTPD_MULTIPART_E_DELIM,
        {field("a", "value")});
    bad("one dash after a delimiter", a + kDelim + "-x", HTTPD_MULTIPART_E_DELIM, {field("a", "value")});
    bad("a CR without LF after a delimiter", kDelim + "\rX", HTTPD_MULTIPART_E_DELIM, {});
    bad("a LF without CR after a delimiter", kDelim + "\n" + disp("name=a") + "\r\nv\r\n" + close,
        HTTPD_MULTIPART_E_DELIM, {});
    bad("a LF without CR in a header line", kDelim + "\r\nContent-Type: a\n\r\n\r\nv\r\n" + close,
        HTTPD_MULTIPART_E_LINE, {});
    bad("a CR without LF in a header line", kDelim + "\r\nContent-Type: a\rb\r\n\r\nv\r\n" + close,
        HTTPD_MULTIPART_E_LINE, {});
    // The NUL is added as a string of one character, because a literal would end at it.
    bad("a NUL in a header line", kDelim + "\r\nX: " + std::string(1, '\0') + "\r\n\r\nv\r\n" + close,
        HTTPD_MULTIPART_E_LINE, {});
    return r;
}

// The outcome may not depend on how the body was cut, so the same expectation holds for each
// cutting. ASSERT stops at the first mismatch, which names the row and the cutting.
TEST(Multipart, EveryRowWholeSplitAndByteByByte) {
    for (const row &r : rows())
        for (const std::vector<size_t> &ends : ts::cuttings(r.body.size()))
            ASSERT_EQ(parse(r.body, ends), r.want) << r.note << ", " << ts::cutting_name(ends);
}

// A boundary in quotes may hold spaces and the other characters a token
// may not.
TEST(Multipart, AQuotedBoundary) {
    // Letter case and a parameter in front are varied as well. The quotes belong to the header
    // only and are absent from the delimiters in the body.
    const char *type = "Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b:c=d?(e)\"";
    std::string body = "--a b:c=d?(e)\r\n" + disp("name=x") + "\r\n1\r\n--a b:c=d?(e)--\r\n";
    outcome want;
    want.parts = {field("x", "1")};
    for (const std::vector<size_t> &ends : ts::cuttings(body.size())) ASSERT_EQ(parse(body, ends, type), want);
}

// Covers the search for the parameter and the limits of the boundary: 70 characters pass and 71 do
// not, and an empty one, one that ends in a space and one with '@' are refused.
TEST(Multipart, BoundariesFromTheContentType) {
    struct {
        const char *type;
        // The stored delimiter includes the CR LF and the two dashes in front, so that the line
        // break before a delimiter is matched as part of it.
        const char *delim; // null: refused
    } cases[] = {
        {"multipart/form-data; boundary=abc", "\r\n--abc"},
        {"multipart/form-data;boundary=abc", "\r\n--abc"},
        {"  MULTIPART/form-data ;  boundary = abc ; charset=x", "\r\n--abc"},
        {"multipart/form-data; name=\"boundary=no\"; boundary=\"q\"", "\r\n--q"},
        {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
         "\r\n--"
         "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"multipart/form-data; boundary=0123456789012345678901234567890123456789012345678901234567890123456789",
         "\r\n--0123456789012345678901234567890123456789012345678901234567890123456789"},
        {"multipart/form-data; boundary=01234567890123456789012345678901234567890123456789012345678901234567890",
         nullptr},
        {"multipart/form-data; boundary=\"ab \"", nullptr},
        {"multipart/form-data; boundary=\"a@b\"", nullptr},
        {"multipart/form-data; boundary=", nullptr},
        {"multipart/form-data; boundary=\"\"", nullptr},
        {"multipart/form-data", nullptr},
        {"multipart/form-data; charset=utf-8", nullptr},
        {"multipart/form-datax; boundary=abc", nullptr},
        {"multipart/mixed; boundary=abc", nullptr},
        {"application/x-www-form-urlencoded", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &k : cases) {
        httpd_multipart m;
        int32_t r = httpd_multipart_init(&m, k.type);
        // A null char pointer must not be written to a stream, so the last case gets a text of its
        // own.
        const char *shown = k.type ? k.type : "(null)";
        if (!k.delim) {
            EXPECT_EQ(r, HTTPD_MULTIPART_BAD) << shown;
            EXPECT_EQ(m.error, HTTPD_MULTIPART_E_TYPE) << shown;
            uint32_t used = 0, n = 0;
            const uint8_t *data = nullptr;
            // This body would be complete for the boundary abc. A parser whose type was refused
            // must still answer BAD, from take and from finish, and keep its first error.
            std::string body = "--abc--\r\n";
            EXPECT_EQ(httpd_multipart_take(&m, guard.place(body), (uint32_t)body.size(), &used, &data, &n),
                      HTTPD_MULTIPART_BAD)
                << shown;
            EXPECT_EQ(httpd_multipart_finish(&m), HTTPD_MULTIPART_BAD) << shown;
            EXPECT_EQ(m.error, HTTPD_MULTIPART_E_TYPE) << shown;
        } else {
            EXPECT_EQ(r, 0) << shown;
            // Compared by delim_len, so the length stored with the delimiter is checked too.
            EXPECT_EQ(std::string(m.delim, m.delim_len), k.delim) << shown;
        }
    }
}

} // namespace
