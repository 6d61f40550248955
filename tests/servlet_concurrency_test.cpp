// Registration from another thread while the server thread looks servlets
// up and runs them, and a file rewritten at the same time; meant to run
// under ThreadSanitizer as well.  Bounded in rounds and requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"
#include "servlet/servlet.h"
#include "tests/support/test_server.h"

namespace {

int32_t alpha_servlet(httpd_conn *c) {
    httpd_printf(c, "alpha:%s", httpd_servlet_path(c));
    return HTTPD_OK;
}
int32_t beta_servlet(httpd_conn *c) {
    httpd_printf(c, "beta:%s", httpd_servlet_path(c));
    return HTTPD_OK;
}

// Version i of the file: copies of one letter, its length told by the
// letter, so that a body of one version under another's length shows.
std::string version(int i) {
    int k = i % 26;
    return std::string(20 + 7 * k, (char)('a' + k));
}

bool rewrite(int i) {
    char tmp[16];
    int32_t h = fs_open_temp(tmp, FS_WRITE_ONLY);
    if (h < 0) return false;
    std::string v = version(i);
    bool ok = fs_write(h, v.data(), (int32_t)v.size()) == (int32_t)v.size();
    fs_close(h);
    return ok && fs_replace("f.html", tmp) == 0;
}

std::string servlet_ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + body;
}

// `servlet`: the entry was found and then unregistered before it ran.
std::string not_found(const std::string &path, bool servlet) {
    std::string page = "<html><head>\r\n<title>404 File Not Found</title>\r\n</head><body>\r\n<h1>"
                       "404 File Not Found</h1>\r\n<hr><br>\r\n<code><b>File:  " +
                       path + "</b></code>\r\n</body></html>\r\n";
    return std::string("HTTP/1.1 404 File Not Found\r\n") + (servlet ? "Cache-Control: no-cache\r\n" : "") +
           "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// True when `r` is the file response of one whole version.
bool is_file_version(const std::string &r) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    if (r.compare(0, head.size(), head) != 0) return false;
    size_t len = strtoul(r.c_str() + head.size(), nullptr, 10);
    size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // The file's lines: its tag changes with every rewrite, its size is the
    // version's.
    const std::string lines = std::to_string(len) +
                              "\r\nContent-Type: text/html\r\nAccept-Ranges: bytes\r\nCache-Control: "
                              "no-cache\r\nDate: " +
                              ts::FROZEN_DATE + "\r\nETag: \"w";
    std::string got = r.substr(head.size(), end - head.size());
    char size_hex[16];
    snprintf(size_hex, sizeof size_hex, "-%zx\"", len);
    if (got.compare(0, lines.size(), lines) != 0 || got.size() < lines.size() + strlen(size_hex) + 1 ||
        got.compare(got.size() - strlen(size_hex), std::string::npos, size_hex) != 0 ||
        got.find_first_not_of("0123456789abcdef", lines.size()) != got.size() - strlen(size_hex))
        return false;
    std::string body = r.substr(end + 4);
    if (body.empty()) return false;
    int k = body[0] - 'a';
    return k >= 0 && k < 26 && body == version(k) && len == body.size();
}

TEST(ServletConcurrency, RegistrationAndFileRewritesWhileServing) {
    ASSERT_GT(ts::start_server(), 0);
    ASSERT_TRUE(ts::write_file("f.html", version(0)));

    std::atomic<bool> done{false};
    std::atomic<int> rounds{0}, failures{0};
    std::thread registrar([&] {
        for (int i = 1; i <= 300 && !done.load(); i++) {
            if (httpd_add_servlet(alpha_servlet, "a") != 0) failures++;
            if (httpd_add_servlet(beta_servlet, i % 2 ? "b" : "a") != 0) failures++;
            if (!rewrite(i)) failures++;
            std::this_thread::yield();
            if (httpd_remove_servlet(alpha_servlet) != 0) failures++;
            if (i % 3 == 0 && httpd_remove_servlet(beta_servlet) != 0) failures++;
            rounds++;
        }
    });

    const char *paths[] = {"/a", "/b", "/f.html"};
    int fd = ts::connect_to(ts::server_port());
    EXPECT_GE(fd, 0);
    for (int i = 0; i < 300; i++) {
        std::string path = paths[i % 3];
        if (!ts::send_all(fd, "GET " + path + " HTTP/1.1\r\n\r\n")) {
            ADD_FAILURE() << "connection lost at request " << i;
            break;
        }
        std::string r = ts::recv_response(fd);
        if (path == "/f.html") {
            EXPECT_TRUE(is_file_version(r)) << r;
        } else {
            std::string name = path.substr(1);
            EXPECT_TRUE(r == servlet_ok("alpha:" + name) || r == servlet_ok("beta:" + name) ||
                        r == not_found(path, false) || r == not_found(path, true))
                << r;
        }
    }
    close(fd);
    done = true;
    registrar.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(ts::stop_server(), 0);
    EXPECT_EQ(httpd_get_counts().servlets, 0u);
}

} // namespace
