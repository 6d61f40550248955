// Real clients against the demo serving a site with a 100 MB file (made at
// test time, packed by --www): curl's -r ranges byte for byte, curl -C - and
// wget -c resuming a download that was cut off to an identical file, and the
// validators a client revalidates with (curl -z, If-None-Match).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "tests/support/demo_process.h"

namespace {

namespace fsys = std::filesystem;

const uint64_t SIZE = 100000000;
const std::string kPrompt = "<Y/N>: ";

// Byte `i` of the large file: a pattern that no shifted copy matches.
inline char byte_at(uint64_t i) { return (char)(i * 2654435761u >> 13); }

std::string slurp(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `cmd` through the shell; its exit code, its standard output in *out.
int run(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string s;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) s.append(buf, n);
    int rc = pclose(p);
    if (out) *out = s;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class AppRanges : public ::testing::Test {
  protected:
    static inline fsys::path tmp;
    static inline ts::demo_process *demo = nullptr;
    static inline int port = 0;
    static void SetUpTestSuite() {
        tmp = fsys::temp_directory_path() / ("ombrix-ranges-" + std::to_string(getpid()));
        fsys::create_directories(tmp / "site");
        std::ofstream big(tmp / "site" / "big.bin", std::ios::binary);
        std::string block(1 << 20, 0);
        for (uint64_t at = 0; at < SIZE; at += block.size()) {
            size_t n = (size_t)std::min<uint64_t>(block.size(), SIZE - at);
            for (size_t i = 0; i < n; i++) block[i] = byte_at(at + i);
            big.write(block.data(), (std::streamsize)n);
        }
        big.close();
        std::ofstream(tmp / "site" / "index.html") << "<h1>ranges</h1>";
        fsys::create_directories(tmp / "site" / "assets");
        std::ofstream(tmp / "site" / "assets" / "app.3f2a.css") << "h1 { color: red }";
        demo = new ts::demo_process;
        ASSERT_TRUE(demo->start(
            {"--port", "0", "--www", (tmp / "site").string(), "--cache", "/assets/=max-age=31536000, immutable"}));
        ASSERT_TRUE(demo->wait_text(kPrompt, 30000)) << demo->seen;
        port = demo->port();
        ASSERT_GT(port, 0);
    }
    static void TearDownTestSuite() {
        if (demo) {
            demo->say("y\n");
            demo->wait_exit();
            delete demo;
            demo = nullptr;
        }
        fsys::remove_all(tmp);
    }
    static std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    static std::string expected(uint64_t first, uint64_t last) {
        std::string s;
        for (uint64_t i = first; i <= last; i++) s.push_back(byte_at(i));
        return s;
    }
};

TEST_F(AppRanges, CurlRangesByteForByte) {
    struct row {
        const char *range;
        uint64_t first, last;
    } rows[] = {
        {"0-99", 0, 99},
        {"50000000-50000099", 50000000, 50000099},
        {"-100", SIZE - 100, SIZE - 1},
        {"99999990-100000100", SIZE - 10, SIZE - 1},
        {"12345-", 12345, SIZE - 1},
    };
    for (const row &r : rows) {
        std::string out;
        std::string cmd = "curl -sS -f -r " + std::string(r.range) + " -o " + (tmp / "part").string() +
                          " -w '%{http_code} %{size_download}' " + url("/big.bin");
        ASSERT_EQ(run(cmd, &out), 0) << r.range;
        EXPECT_EQ(out, "206 " + std::to_string(r.last - r.first + 1)) << r.range;
        EXPECT_TRUE(slurp(tmp / "part") == expected(r.first, r.last)) << r.range;
    }
    // Past the end: 416 and the size, curl fails (22 with -f).
    std::string head;
    EXPECT_EQ(run("curl -sS -i -r 100000000-100000099 " + url("/big.bin"), &head), 0);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_NE(head.find("\r\nContent-Range: bytes */100000000\r\n"), std::string::npos) << head.substr(0, 400);
    EXPECT_EQ(run("curl -sS -f -o /dev/null -r 100000000- " + url("/big.bin") + " 2>/dev/null"), 22);
}

// A download cut off by the client's own time limit, then resumed: the same
// bytes as the file, for curl -C - and for wget -c.
TEST_F(AppRanges, InterruptedDownloadsResumeToAnIdenticalFile) {
    const std::string original = slurp(tmp / "site" / "big.bin");
    ASSERT_EQ(original.size(), SIZE);
    for (const char *client : {"curl", "wget"}) {
        SCOPED_TRACE(client);
        fsys::path got = tmp / (std::string("got-") + client);
        fsys::remove(got);
        // At most 40 MB a second for 1 s: cut off well before the end.
        int rc = run(std::string(client) == "curl"
                         ? "curl -sS --limit-rate 40M --max-time 1 -o " + got.string() + " " + url("/big.bin") +
                               " 2>/dev/null"
                         : "timeout -s INT 1 wget -q --limit-rate=40m -O " + got.string() + " " + url("/big.bin"));
        ASSERT_NE(rc, 0) << "the first download was to be cut off";
        uint64_t part = fsys::exists(got) ? fsys::file_size(got) : 0;
        ASSERT_GT(part, 0u);
        ASSERT_LT(part, SIZE) << "cut off before the end";
        std::string out;
        rc = run(std::string(client) == "curl"
                     ? "curl -sS -f -C - -o " + got.string() + " -w '%{http_code}' " + url("/big.bin")
                     : "wget -q -c -O " + got.string() + " " + url("/big.bin"),
                 &out);
        EXPECT_EQ(rc, 0);
        if (std::string(client) == "curl") {
            EXPECT_EQ(out, "206");
        }
        EXPECT_EQ(fsys::file_size(got), SIZE) << "resumed from " << part;
        EXPECT_TRUE(slurp(got) == original) << "resumed from " << part;
        fsys::remove(got);
    }
}

// What a client's cache sends back: the tag gives 304, the time too (curl
// -z sends If-Modified-Since), a stale tag the whole page; and the demo's
// Cache-Control rule.
TEST_F(AppRanges, RevalidationWithCurl) {
    std::string head;
    ASSERT_EQ(run("curl -sS -I " + url("/index.html"), &head), 0);
    size_t at = head.find("\r\nETag: ");
    ASSERT_NE(at, std::string::npos) << head;
    std::string etag = head.substr(at + 8, head.find("\r\n", at + 2) - at - 8);
    at = head.find("\r\nLast-Modified: ");
    ASSERT_NE(at, std::string::npos) << head;
    std::string lm = head.substr(at + 17, head.find("\r\n", at + 2) - at - 17);
    std::string out;
    EXPECT_EQ(
        run("curl -sS -o /dev/null -w '%{http_code}' -H 'If-None-Match: " + etag + "' " + url("/index.html"), &out), 0);
    EXPECT_EQ(out, "304");
    EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' -z '" + lm + "' " + url("/index.html"), &out), 0);
    EXPECT_EQ(out, "304");
    EXPECT_EQ(run("curl -sS -w ' %{http_code}' -H 'If-None-Match: \"stale\"' " + url("/index.html"), &out), 0);
    EXPECT_EQ(out, "<h1>ranges</h1> 200");
    EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' -H 'If-Match: \"stale\"' " + url("/index.html"), &out), 0);
    EXPECT_EQ(out, "412");
    // The demo's --cache rule for a folder of fingerprinted assets.
    ASSERT_EQ(run("curl -sS -I " + url("/assets/app.3f2a.css"), &head), 0);
    EXPECT_NE(head.find("\r\nCache-Control: max-age=31536000, immutable\r\n"), std::string::npos) << head;
    ASSERT_EQ(run("curl -sS -I " + url("/index.html"), &head), 0);
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
}

} // namespace
