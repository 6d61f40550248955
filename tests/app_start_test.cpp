// The demo's start as a client meets it: polled from before its port opens,
// alone, with a folder and with an image, every answer is the one it gives
// once it is up, never a 404 of something not yet in place; and its icon,
// favicon.ico, byte for byte with its type, or the site's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/favicon.h"
#include "tests/support/http_pages.h"
#include "tests/support/demo_process.h"
#include "tests/support/test_server.h"
#include "tools/mkimage/mkimage.h"

namespace fsys = std::filesystem;

namespace {

using ts::get;

const std::string kPrompt = "HTTPD is running, stop now? <Y/N>: ";

// A port that was free a moment ago, on every address of both families.
int free_port() {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0) port = ntohs(a.sin6_port);
    close(s);
    return port;
}

std::string icon_bytes() {
    uint8_t icon[DEMO_FAVICON_SIZE];
    demo_favicon(icon);
    return std::string((const char *)icon, sizeof icon);
}

// A file's answer as ts::masked shows it (the demo reads the real clock).
std::string answer(const std::string &type, const std::string &body, bool modified = true) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " + type + "\r\n" +
           ts::masked_lines(modified) + "\r\n" + body;
}

void spit(const fsys::path &p, const std::string &data) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

class AppStart : public ::testing::Test {
  protected:
    fsys::path tmp;
    void SetUp() override {
        char pattern[] = "/tmp/app_start_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
    }
    void TearDown() override { fsys::remove_all(tmp); }
    fsys::path pack(const fsys::path &dir) {
        mkimage_tree t;
        mkimage_options opt;
        std::vector<uint8_t> img;
        std::string error;
        EXPECT_EQ(mkimage_read_dir(dir.string(), &t, &error), 0) << error;
        EXPECT_EQ(mkimage_pack(t, opt, &img, nullptr, &error), 0) << error;
        fsys::path file = tmp / (dir.filename().string() + ".img");
        std::ofstream(file, std::ios::binary).write((const char *)img.data(), (std::streamsize)img.size());
        return file;
    }
};

struct start_case {
    const char *name;
    std::vector<std::string> site;  // the options that give the demo its site
    std::vector<std::string> paths; // asked in turn while the demo starts
};

// Starts the demo on a free port and asks for `paths` in turn, each on a
// connection of its own, from before the port opens until 30 answers after
// the prompt (10 s at most).  Every answer must equal the one the running
// demo gives for its path, and the first connection must have come at once
// after the port opened: the poll saw it refused first.
void poll_from_start(const start_case &c) {
    int port = free_port();
    ASSERT_GT(port, 0);
    std::vector<std::string> args = {"--port", std::to_string(port)};
    args.insert(args.end(), c.site.begin(), c.site.end());
    ts::demo_process d;
    ASSERT_TRUE(d.start(args, true)) << c.name;
    std::vector<std::pair<size_t, std::string>> answers; // path index, answer
    int refused = 0, after_prompt = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; after_prompt < 30 && std::chrono::steady_clock::now() < end;) {
        std::string r = get(port, c.paths[i % c.paths.size()], 5000);
        if (r == "<connect failed>") {
            if (answers.empty()) refused++;
            ASSERT_TRUE(answers.empty()) << c.name << ": the port closed again";
            usleep(1000);
            continue;
        }
        answers.push_back({i % c.paths.size(), r});
        i++;
        if (d.seen_now(kPrompt)) after_prompt++;
    }
    ASSERT_TRUE(d.wait_text(kPrompt)) << c.name << "\n" << d.seen;
    ASSERT_GE(after_prompt, 30) << c.name;
    EXPECT_GT(refused, 0) << c.name << ": the poll began only after the port had opened";
    std::vector<std::string> ready;
    for (const std::string &p : c.paths) {
        ready.push_back(get(port, p));
        EXPECT_EQ(ready.back().substr(0, 17), "HTTP/1.0 200 OK\r\n") << c.name << " " << p;
    }
    size_t wrong = 0;
    for (const auto &[path, r] : answers)
        if (ts::masked(r) != ts::masked(ready[path]) && wrong++ < 3) // the Date may move on
            ADD_FAILURE() << c.name << ": " << c.paths[path] << " answered while starting:\n" << r.substr(0, 200);
    EXPECT_EQ(wrong, 0u) << c.name << ": of " << answers.size() << " answers";
    printf("%s: %d refused connects, then %zu answers, %d after the prompt\n", c.name, refused, answers.size(),
           after_prompt);
    d.say("y\n");
    EXPECT_EQ(d.wait_exit(), 0) << c.name;
}

TEST_F(AppStart, NoAnswerBeforeEverythingIsInPlace) {
    fsys::path site = tmp / "site";
    spit(site / "index.html", "<h1>my device</h1>");
    spit(site / "css/site.css", "h1 { color: red }");
    fsys::path img = pack(site);
    const start_case cases[] = {
        {"the demo alone", {}, {"/", "/index.html", "/favicon.ico", "/chargen1"}},
        {"--www", {"--www", site.string()}, {"/", "/css/site.css", "/favicon.ico", "/api/status", "/chargen1"}},
        {"--image", {"--image", img.string()}, {"/", "/css/site.css", "/favicon.ico", "/api/status", "/chargen1"}},
    };
    for (const start_case &c : cases) poll_from_start(c);
}

// The icon as browsers read it: one 16x16 image of 32 bits per pixel in
// the icon directory, its bitmap header (the height counts the mask too),
// opaque pixels inside and a mask that marks exactly the transparent ones.
TEST(AppFavicon, TheIconIsAValidIcon) {
    std::string ico = icon_bytes();
    auto u16 = [&](size_t at) { return (uint32_t)(uint8_t)ico[at] | (uint32_t)(uint8_t)ico[at + 1] << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    ASSERT_EQ(ico.size(), 1150u);
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u) << "an icon, not a cursor";
    EXPECT_EQ(u16(4), 1u) << "one image";
    EXPECT_EQ((uint8_t)ico[6], 16);
    EXPECT_EQ((uint8_t)ico[7], 16);
    EXPECT_EQ(u16(12), 32u);
    uint32_t size = u32(14), offset = u32(18);
    EXPECT_EQ(offset, 22u);
    ASSERT_EQ(offset + size, ico.size());
    EXPECT_EQ(u32(offset), 40u);
    EXPECT_EQ(u32(offset + 4), 16u);
    EXPECT_EQ(u32(offset + 8), 32u);
    EXPECT_EQ(u16(offset + 12), 1u);
    EXPECT_EQ(u16(offset + 14), 32u);
    EXPECT_EQ(u32(offset + 16), 0u) << "uncompressed";
    size_t pixels = offset + 40, mask = pixels + 16 * 16 * 4;
    ASSERT_EQ(mask + 16 * 4, ico.size());
    int opaque = 0, white = 0;
    for (int row = 0; row < 16; row++)
        for (int x = 0; x < 16; x++) {
            const uint8_t *p = (const uint8_t *)ico.data() + pixels + (row * 16 + x) * 4;
            bool masked = ((uint8_t)ico[mask + row * 4 + x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(masked, p[3] == 0) << row << "," << x;
            EXPECT_TRUE(p[3] == 0 || p[3] == 255) << row << "," << x;
            opaque += p[3] == 255;
            white += p[0] == 255 && p[1] == 255 && p[2] == 255;
        }
    EXPECT_GT(opaque, 150) << "a disc fills most of the square";
    EXPECT_LT(opaque, 256) << "its corners are transparent";
    EXPECT_GT(white, 20) << "a ring on the disc";
    EXPECT_EQ(icon_bytes(), ico) << "the same bytes every time";
}

// Served by the demo alone and beside a site without one, byte for byte as
// image/x-icon; a site's own favicon.ico wins.
TEST_F(AppStart, TheDemoServesItsIconUnlessTheSiteHasOne) {
    fsys::path plain = tmp / "plain", own = tmp / "own";
    spit(plain / "notes.txt", "notes");
    spit(own / "index.html", "<h1>mine</h1>");
    spit(own / "favicon.ico", "not really an icon");
    fsys::path img = pack(own);
    const struct {
        std::vector<std::string> site;
        std::string body;
    } rows[] = {
        {{}, icon_bytes()},
        {{"--www", plain.string()}, icon_bytes()},
        {{"--image", img.string()}, "not really an icon"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {"--port", "0"};
        args.insert(args.end(), row.site.begin(), row.site.end());
        ts::demo_process d;
        ASSERT_TRUE(d.start(args, true));
        ASSERT_TRUE(d.wait_text(kPrompt)) << d.seen;
        // The demo's own icon is a file of its writable drive: no time.
        EXPECT_EQ(ts::masked(get(d.port(), "/favicon.ico")), answer("image/x-icon", row.body, row.body != icon_bytes()))
            << args.back();
        d.say("y\n");
        EXPECT_EQ(d.wait_exit(), 0);
    }
}

} // namespace
