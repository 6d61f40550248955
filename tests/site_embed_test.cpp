// A program that links a site in with the CMake function ombrix_add_site and
// serves it with no file at run time: the image is a const array of the
// program, mounted write-protected where it lies, and every file of the
// site answers byte for byte with its content type.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "ombrix_site.h"
#include "ramdrive/fs.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

namespace {

std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string type_of(const std::string &name) {
    const struct {
        const char *ext, *type;
    } rows[] = {{".html", "text/html"},        {".css", "text/css"},      {".js", "text/javascript"},
                {".mjs", "text/javascript"},   {".svg", "image/svg+xml"}, {".png", "image/png"},
                {".json", "application/json"}, {".txt", "text/plain"}};
    for (const auto &r : rows)
        if (name.size() > strlen(r.ext) && name.compare(name.size() - strlen(r.ext), std::string::npos, r.ext) == 0)
            return r.type;
    return "application/octet-stream";
}

// True when [p, p + n) lies in a mapping of this process that cannot be
// written: the linker put the array into read-only data.
bool in_read_only_memory(const void *p, size_t n) {
    std::ifstream maps("/proc/self/maps");
    uintptr_t a = (uintptr_t)p;
    for (std::string line; std::getline(maps, line);) {
        unsigned long lo, hi;
        char perms[8] = {0};
        if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (a >= lo && a + n <= hi) return perms[1] == '-';
    }
    return false;
}

TEST(SiteEmbed, ServesTheLinkedSiteWithNoFile) {
    EXPECT_TRUE(in_read_only_memory(ombrix_site, ombrix_site_size));
    EXPECT_STREQ(ombrix_site_root, "www");
    ASSERT_GT(ts::start_server({.root = ombrix_site_root, .auto_tick = false}), 0);
    ASSERT_EQ(fs_mount(ombrix_site, 1), 0);
    int files = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(TEST_SITE_DIR)) {
        if (!e.is_regular_file()) continue;
        std::string rel = std::filesystem::relative(e.path(), TEST_SITE_DIR).generic_string();
        std::string body = slurp(e.path());
        std::string lines = ts::file_lines("www/" + rel);
        // The packer's content tag: FNV-1a of the file's bytes, with the size.
        uint32_t h = 2166136261u;
        for (unsigned char ch : body) h = (h ^ ch) * 16777619u;
        char etag[64];
        snprintf(etag, sizeof etag, "ETag: \"%zx-%x\"\r\n", body.size(), (unsigned)h);
        EXPECT_NE(lines.find(etag), std::string::npos) << rel << ": " << lines;
        EXPECT_NE(lines.find("Last-Modified: "), std::string::npos) << rel;
        std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Type: " + type_of(rel) + "\r\n" + lines + "\r\n" + body;
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, "GET /" + rel + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(ts::recv_exact(fd, want.size()), want) << rel;
        close(fd);
        files++;
    }
    EXPECT_EQ(files, 10) << "the committed files of tests/site";
    // The nested folder's own index page answers for the folder.
    std::string index = slurp(std::filesystem::path(TEST_SITE_DIR) / "docs/index.html");
    std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(index.size()) +
                       "\r\nContent-Type: text/html\r\n" + ts::file_lines("www/docs/index.html") + "\r\n" + index;
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, "GET /docs/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ts::recv_exact(fd, want.size()), want);
    close(fd);
    EXPECT_EQ(ts::stop_server(), 0);
}

} // namespace
