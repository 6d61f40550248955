// The demo's SHA-256: the FIPS 180-4 example messages, every length around
// the padding's block boundaries against the system's sha256sum, and a
// message taken in pieces split at every offset giving the digest of the
// whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "demo_servlets/sha256.h"

namespace {

// Hashes a message through the demo's SHA-256 and compares the hex digest with published values,
// with the system's sha256sum, and with itself for input cut into pieces. The calls go in a fixed
// order: init, updates, final, then hex on the finished digest. Data travels as pointer and size,
// so a zero byte inside a message is hashed like another. The hex buffer has one char more than
// SHA256_HEX because it is returned as a C string and needs its terminator.
std::string digest_of(const std::string &message) {
    sha256_state s;
    sha256_init(&s);
    sha256_update(&s, message.data(), message.size());
    uint8_t d[SHA256_BYTES];
    sha256_final(&s, d);
    char hex[SHA256_HEX + 1];
    sha256_hex(d, hex);
    return hex;
}

TEST(DemoSha256, KnownVectors) {
    const struct {
        std::string message;
        const char *digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &r : rows) EXPECT_EQ(digest_of(r.message), r.digest) << r.message.size() << " bytes";
}

// Lengths 0 to 200 (every padding case: the length field in the last
// block, or in one more) against sha256sum of the same bytes.
TEST(DemoSha256, EveryLengthAgainstSha256sum) {
    // mkstemp writes the real name over the X's, so this must be a writable array. Its descriptor
    // is closed at once because fopen with "wb" reopens and empties the file in each round.
    char path[] = "/tmp/sha256_lengths_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string message;
    for (int len = 0; len <= 200; len++) {
        FILE *f = fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        fwrite(message.data(), 1, message.size(), f);
        fclose(f);
        FILE *p = popen(("sha256sum " + std::string(path)).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char out[65] = "";
        // sha256sum prints the digest first and the file name after it, so the first 64 characters
        // are enough.
        ASSERT_EQ(fread(out, 1, 64, p), 64u);
        pclose(p);
        EXPECT_EQ(digest_of(message), std::string(out, 64)) << len << " bytes";
        // Appended after the comparison, so the message has exactly len bytes at the top of the
        // loop. At len 145 the byte is 5376 mod 256 = 0, so longer messages contain a zero byte.
        message += (char)(len * 37 + 11);
    }
    unlink(path);
}

TEST(DemoSha256, PiecesGiveTheDigestOfTheWhole) {
    std::string message;
    for (int i = 0; i < 300; i++) message += (char)(i * 131 + 7);
    const std::string whole = digest_of(message);
    for (size_t a = 0; a <= message.size(); a++) {
        // The middle piece is empty, 1, 63, 64 or 65 bytes, or the whole rest, so it ends just
        // before, on or after a 64-byte block for each starting offset.
        for (size_t b : {a, a + 1, a + 63, a + 64, a + 65, message.size()}) {
            if (b > message.size()) continue;
            sha256_state s;
            sha256_init(&s);
            sha256_update(&s, message.data(), a);
            sha256_update(&s, message.data() + a, b - a);
            sha256_update(&s, message.data() + b, message.size() - b);
            uint8_t d[SHA256_BYTES];
            sha256_final(&s, d);
            char hex[SHA256_HEX + 1];
            sha256_hex(d, hex);
            ASSERT_EQ(hex, whole) << "split at " << a << " and " << b;
        }
    }
    // Byte by byte.
    sha256_state s;
    sha256_init(&s);
    for (char ch : message) sha256_update(&s, &ch, 1);
    uint8_t d[SHA256_BYTES];
    sha256_final(&s, d);
    char hex[SHA256_HEX + 1];
    sha256_hex(d, hex);
    EXPECT_EQ(hex, whole);
}

} // namespace
