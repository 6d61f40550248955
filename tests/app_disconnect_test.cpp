// The demo program against clients that go away at any byte: one request
// and then a close, a half-close or a reset, on every send path of a site
// (a large file of its image through a pipe, a small one from the image's
// memory, the demo's own index from the writable drive through the staging
// buffer, a servlet page, answers that are a header alone).  The demo lives
// on, every later answer is whole and its descriptors are back to their
// count.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/http_pages.h"
#include "tests/support/demo_process.h"
#include "tests/support/leave.h"
#include "tests/support/test_server.h"
#include "tools/mkimage/mkimage.h"

namespace fsys = std::filesystem;

namespace {

// Bytes that no two files share, so that a mixed-up answer shows.
std::string bytes_of(size_t n, unsigned seed) {
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

const size_t BIG = 1u << 20, SMALL = 20000; // through a pipe; from the image's memory

class AppDisconnect : public ::testing::Test {
  protected:
    fsys::path tmp;
    void SetUp() override {
        char pattern[] = "/tmp/app_disconnect_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
        fsys::create_directories(tmp / "site");
        std::ofstream(tmp / "site/big.bin", std::ios::binary) << bytes_of(BIG, 1);
        std::ofstream(tmp / "site/small.bin", std::ios::binary) << bytes_of(SMALL, 2);
    }
    void TearDown() override { fsys::remove_all(tmp); }

    // The site packed into an image file (no index: the demo writes its own
    // on the writable drive).
    fsys::path image() {
        mkimage_tree t;
        mkimage_options opt;
        std::vector<uint8_t> img;
        std::string error;
        EXPECT_EQ(mkimage_read_dir((tmp / "site").string(), &t, &error), 0) << error;
        EXPECT_EQ(mkimage_pack(t, opt, &img, nullptr, &error), 0) << error;
        fsys::path file = tmp / "site.img";
        std::ofstream(file, std::ios::binary).write((const char *)img.data(), (std::streamsize)img.size());
        return file;
    }

    static bool alive(ts::demo_process &d) {
        int st;
        return d.pid > 0 && waitpid(d.pid, &st, WNOHANG) == 0;
    }

    // One whole answer to `request` on a new connection.
    static std::string fetch(int port, const std::string &request) {
        int fd = ts::connect_to(port);
        if (fd < 0) return "<connect failed>";
        ts::send_all(fd, request);
        std::string r = ts::recv_response(fd, 5000);
        rs::close_socket(fd);
        return r;
    }
};

std::string body_of(const std::string &r) {
    size_t p = r.find("\r\n\r\n");
    return p == std::string::npos ? "" : r.substr(p + 4);
}

TEST_F(AppDisconnect, OneRequestThenGoneOnEverySendPath) {
    ts::demo_process d;
    ASSERT_TRUE(d.start({"--port", "0", "--image", image().string()}));
    ASSERT_TRUE(d.wait_text("<Y/N>: ")) << d.seen;
    int port = d.port();
    const struct {
        const char *what;
        std::string request;
        const char *status;
        std::string body; // "" when only the status is known
    } paths[] = {
        {"a large file of the image, through a pipe", "GET /big.bin HTTP/1.1\r\n\r\n", " 200 ", bytes_of(BIG, 1)},
        {"a small file of the image, from its memory", "GET /small.bin HTTP/1.1\r\n\r\n", " 200 ", bytes_of(SMALL, 2)},
        {"the demo's index, through the staging buffer", "GET / HTTP/1.1\r\nHost: dev\r\n\r\n", " 200 ", ""},
        {"a servlet page", "GET /chargen1?sc=3&ln=300 HTTP/1.1\r\n\r\n", " 200 ", ""},
        {"a header alone: 404", "GET /missing.bin HTTP/1.1\r\n\r\n", " 404 ", ""},
        {"a header alone: 501", "BREW /pot HTTP/1.1\r\n\r\n", " 501 ", ""},
    };
    std::vector<std::string> wants;
    for (const auto &p : paths) {
        std::string r = fetch(port, p.request);
        EXPECT_EQ(r.compare(8, 5, p.status), 0) << p.what << ": " << r.substr(0, 200);
        EXPECT_TRUE(p.body.empty() || body_of(r) == p.body) << p.what;
        wants.push_back(r);
    }
    EXPECT_GT(body_of(wants[3]).size(), 20000u) << "a page of many sends";
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(ts::wait_for([&] { return ts::open_descriptors(d.pid) > 0; }));
    rs::sleep_ms(100); // the demo has closed the fetches' connections
    const int descriptors = ts::open_descriptors(d.pid);
    auto settled = [&] { return ts::open_descriptors(d.pid) == descriptors; };
    uint32_t seed = 100;
    for (size_t i = 0; i < wants.size(); i++) {
        SCOPED_TRACE(paths[i].what);
        ts::expect_every_leave_is_ordinary(port, paths[i].request, wants[i], settled, 4, seed++);
        ASSERT_TRUE(alive(d)) << "the demo has gone";
        if (HasFailure()) break;
    }
    for (size_t i = 0; i < wants.size(); i++)
        EXPECT_TRUE(ts::masked(fetch(port, paths[i].request)) == ts::masked(wants[i])) << paths[i].what;
    d.say("y\n");
    EXPECT_EQ(d.wait_exit(), 0) << d.seen;
}

// The way a device was stopped: a large file of a site, asked for and left
// at once, again and again, with the site from an image and from a folder.
TEST_F(AppDisconnect, ALargeFileAskedForAndLeftAtOnce) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "--www" : "--image");
        ts::demo_process d;
        ASSERT_TRUE(d.start(
            {"--port", "0", packed ? "--www" : "--image", packed ? (tmp / "site").string() : image().string()}));
        ASSERT_TRUE(d.wait_text("<Y/N>: ")) << d.seen;
        int port = d.port();
        const std::string request = "GET /big.bin HTTP/1.1\r\n\r\n";
        for (int i = 0; i < 100 && alive(d); i++) {
            ts::leave_how how = i % 2 ? ts::LEAVE_RESET : ts::LEAVE_CLOSE;
            ts::visit_and_leave(port, request, {how, request.size(), 0});
        }
        ASSERT_TRUE(alive(d)) << "the demo has gone";
        EXPECT_TRUE(body_of(fetch(port, request)) == bytes_of(BIG, 1));
        d.say("y\n");
        EXPECT_EQ(d.wait_exit(), 0) << d.seen;
    }
}

} // namespace
