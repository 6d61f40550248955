// Conditional requests and ranges of files over real sockets, each answer
// compared whole and byte for byte with one written out from the documented
// forms: the validators of a packed image's file (its content tag and time)
// and of a writable drive's file (a tag that every write renews), 304, 412,
// 206 and 416 in RFC 9110's order, one range through each send path (the
// pipe, the image's memory, the cursor, the staging buffer), clients that
// leave in the middle of a range, and the Cache-Control policy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "tests/support/http_pages.h"
#include "tests/support/leave.h"
#include "tests/support/test_server.h"
#include "tools/mkimage/mkimage.h"

namespace {

// 1798675200 is the Unix time of LM below, and the two must change together. The date rows of the
// tests also spell this moment, or one second to either side of it, by hand.
const int64_t STAMP = 1798675200; // the files' time: Thu, 31 Dec 2026 00:00:00 GMT
const char *const LM = "Thu, 31 Dec 2026 00:00:00 GMT";
const size_t BIG = 300000; // more than a pass sends: the cursor and the pipe

// Bytes run from '!' to 'z', so no NUL or line break occurs. As 13 and 90 share no factor, the
// text repeats only after 90 bytes, and a range cut at a slightly wrong offset compares unequal.
// Seed 'b' (98) starts with 98 % 90 = 8, which is ')', while seed 'w' (119) starts with 29, which
// is '>'. The two large files therefore differ at every offset.
std::string pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)('!' + (seed + i * 13) % 90);
    return s;
}

// The packer's entity tag of `body`: its size and FNV-1a, in hex.
std::string content_etag(const std::string &body) {
    // The 32-bit arithmetic wraps by design. Reading the body as unsigned char keeps bytes above
    // 127 from being sign-extended before the XOR.
    uint32_t h = 2166136261u;
    for (unsigned char ch : body) h = (h ^ ch) * 16777619u;
    char t[40];
    // The quotes are part of the tag. The size comes first in hex, so the 11 bytes of INDEX give a
    // tag that begins with "b-, and the hash follows without leading zeros.
    snprintf(t, sizeof t, "\"%zx-%x\"", body.size(), (unsigned)h);
    return t;
}

// 11 bytes, offsets 0 to 10. The range rows below are worked out from this length, so another text
// here means new numbers there.
const std::string INDEX = "<h1>hi</h1>";

// Atomic because the server sends while the test's thread waits for the answer, and both touch the
// counter.
std::atomic<int> pipe_sends{0};
// Counts before it sends, so a call is already counted when its bytes reach the client. It
// forwards to net_system_ops and not to net_sys, whose entry is this very function while a test
// runs and would call itself without end.
int counting_pipe_send(int pipe, net_socket s, uint32_t len, int more) {
    pipe_sends++;
    return net_system_ops.pipe_send(pipe, s, len, more);
}

// Every test gets a freshly packed image, a fresh drive and a running server from SetUp, and talks
// to it through ask and get. The hook in net_sys and the cache rules are global to the process, so
// TearDown has to put both back or they would leak into the next test.
class Conditional : public ::testing::Test {
  protected:
    static inline uint8_t *image = nullptr;
    static inline size_t image_size = 0;

    // A site packed with one time for every file, mounted write-protected
    // at a page boundary (its large files go through pipes), beside a
    // writable drive with a large file of its own.
    void SetUp() override {
        mkimage_tree t;
        for (auto [path, body] : {std::pair<const char *, std::string>{"index.html", INDEX},
                                  {"big.bin", pattern(BIG, 'b')},
                                  {"assets/app.js", "var x;"},
                                  {"img/dot.png", "PNG"}}) {
            mkimage_node n;
            n.path = path;
            n.size = body.size();
            n.data.assign(body.begin(), body.end());
            t.nodes.push_back(n);
        }
        // Folders are nodes of their own in the tree, marked by the flag and without data. Here
        // they follow the files that lie in them.
        for (const char *folder : {"assets", "img"}) {
            mkimage_node n;
            n.path = folder;
            n.folder = true;
            t.nodes.push_back(n);
        }
        mkimage_options opt;
        opt.mtime = STAMP;
        std::vector<uint8_t> img;
        std::string error;
        ASSERT_EQ(mkimage_pack(t, opt, &img, nullptr, &error), 0) << error;
        image_size = img.size();
        // The packed bytes move out of the local vector, which is gone when SetUp returns, into
        // memory that lasts until TearDown frees it.
        image = (uint8_t *)plat_alloc_image(image_size);
        ASSERT_NE(image, nullptr);
        memcpy(image, img.data(), image_size);
        ASSERT_EQ(fs_init(1u << 20, 4096, 0), 0);
        ASSERT_EQ(fs_mount(image, 1), 0);
        // Written after the mount into the folder that is the server's root, so one server answers
        // for the image's files and for this one.
        ASSERT_TRUE(ts::write_file("www/w.bin", pattern(BIG, 'w')));
        // Hooked in before the server starts, so the entry does not change under a running server
        // and no pipe send escapes the count.
        net_sys.pipe_send = counting_pipe_send;
        ASSERT_GT(ts::start_server({.root = "www", .ram_drive = false}), 0);
    }
    // The order matters. The server stops first, since it uses the hook, the drives and the image;
    // the file system shuts down before the image's memory is freed; and the cache rules go last,
    // because a running server refuses changes to them.
    void TearDown() override {
        EXPECT_EQ(ts::stop_server(), 0);
        net_sys = net_system_ops;
        fs_shutdown();
        plat_free_image(image, image_size);
        httpd_set_cache_control(nullptr, nullptr);
    }

    // Opens a new connection for each request, so no state of an earlier request can colour the
    // answer.
    static std::string ask(const std::string &request) {
        int fd = ts::connect_to(ts::server_port());
        ts::send_all(fd, request);
        std::string r = ts::recv_response(fd, 5000);
        rs::close_socket(fd);
        return r;
    }
    // Each header line passed in must bring its own CRLF. The one added here is the empty line
    // that ends the head.
    static std::string get(const std::string &path, const std::string &lines = "") {
        return ask("GET " + path + " HTTP/1.1\r\n" + lines + "\r\n");
    }
};

// The lines every answer with the file's validators carries.
std::string validators(const std::string &etag, bool modified = true, const std::string &cache = "no-cache") {
    // Answers are compared whole, so the order of these lines is part of what is tested. An empty
    // `cache` drops the Cache-Control line, and `modified` is false for the writable drive's file,
    // which has no time. The Date can be compared because the test server's clock text is frozen.
    return "Accept-Ranges: bytes\r\n" + (cache.empty() ? "" : "Cache-Control: " + cache + "\r\n") +
           "Date: " + ts::FROZEN_DATE + "\r\nETag: " + etag + "\r\n" +
           (modified ? std::string("Last-Modified: ") + LM + "\r\n" : "");
}

std::string ok(const std::string &type, const std::string &body, const std::string &etag, bool modified = true) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " + type + "\r\n" +
           validators(etag, modified) + "\r\n" + body;
}

// Both ends are inclusive, as in the header. For INDEX with 4 and 6 this gives a length of 6 - 4 +
// 1 = 3, "bytes 4-6/11" and the body "hi<". Callers pass the range already cut to the file's size.
std::string partial(const std::string &type, const std::string &body, size_t first, size_t last,
                    const std::string &etag, bool modified = true) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(last - first + 1) +
           "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(body.size()) + "\r\n" + validators(etag, modified) + "\r\n" +
           body.substr(first, last - first + 1);
}

// Carries the validators but neither a Content-Length nor a Content-Type, and ends with the empty
// line.
std::string not_modified(const std::string &etag, bool modified = true) {
    return "HTTP/1.1 304 Not Modified\r\n" + validators(etag, modified) + "\r\n";
}

// Unlike 304, a failed precondition on a file brings an error page that names the path, and no
// validators or Cache-Control line.
std::string failed(const std::string &path) {
    std::string page = ts::error_page("412 Precondition Failed", path);
    return "HTTP/1.1 412 Precondition Failed\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nContent-Type: text/html\r\nDate: " + ts::FROZEN_DATE + "\r\n\r\n" + page;
}

// The "*" stands where the range would be, followed by the file's full size, so a client learns
// the length it overshot. Accept-Ranges comes after Content-Range here, not at the head of the
// validators.
std::string unsatisfiable(const std::string &path, size_t size) {
    std::string page = ts::error_page("416 Range Not Satisfiable", path);
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nContent-Type: text/html\r\nContent-Range: bytes */" + std::to_string(size) +
           "\r\nAccept-Ranges: bytes\r\nDate: " + ts::FROZEN_DATE + "\r\n\r\n" + page;
}

// For "/" the server judges the index page, so both paths must give the same 304.
TEST_F(Conditional, ConditionsOnAFileOfAnImage) {
    const std::string e = content_etag(INDEX);
    const std::string whole = ok("text/html", INDEX, e);
    // Each row is a request's extra lines and the whole answer due. With 11 bytes, "-3" starts at
    // 11 - 3 = 8 and gives 8-10, "-30" is longer than the file and gives 0-10, and "5-100" is cut
    // to 5-10. "11-" starts just past the last byte and "-0" asks for none, so both get 416. Rows
    // with two conditions fix the precedence: a failed If-Match wins over a matching
    // If-None-Match, and a failed If-Range drops the range before it can be found unsatisfiable.
    struct row {
        std::string lines, want;
        const char *note;
    } rows[] = {
        {"", whole, "no condition"},
        {"If-None-Match: " + e + "\r\n", not_modified(e), "the current tag"},
        {"If-None-Match: \"other\", " + e + "\r\n", not_modified(e), "in a list"},
        {"If-None-Match: W/" + e + "\r\n", not_modified(e), "weak comparison"},
        {"If-None-Match: *\r\n", not_modified(e), "any"},
        {"If-None-Match: \"other\"\r\n", whole, "another tag"},
        {"If-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT\r\n", not_modified(e), "its time"},
        {"If-Modified-Since: Wed, 30 Dec 2026 23:59:59 GMT\r\n", whole, "a second before"},
        {"If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT\r\n", not_modified(e), "in the future"},
        {"If-Modified-Since: Thursday, 31-Dec-26 00:00:00 GMT\r\n", not_modified(e), "RFC 850"},
        {"If-Modified-Since: Thu Dec 31 00:00:00 2026\r\n", not_modified(e), "asctime"},
        {"If-Modified-Since: yesterday\r\n", whole, "no date"},
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT\r\n", whole,
         "If-None-Match decides"},
        {"If-Match: " + e + "\r\n", whole, "If-Match holds"},
        {"If-Match: *\r\n", whole, "If-Match any"},
        {"If-Match: \"other\"\r\n", failed("/index.html"), "If-Match fails"},
        {"If-Match: W/" + e + "\r\n", failed("/index.html"), "If-Match compares strongly"},
        {"If-Unmodified-Since: Thu, 31 Dec 2026 00:00:00 GMT\r\n", whole, "unmodified"},
        {"If-Unmodified-Since: Wed, 30 Dec 2026 23:59:59 GMT\r\n", failed("/index.html"), "modified since"},
        {"If-Match: \"other\"\r\nIf-None-Match: " + e + "\r\n", failed("/index.html"), "412 before 304"},
        {"Range: bytes=0-3\r\n", partial("text/html", INDEX, 0, 3, e), "the first bytes"},
        {"Range: bytes=4-6\r\n", partial("text/html", INDEX, 4, 6, e), "the middle"},
        {"Range: bytes=-3\r\n", partial("text/html", INDEX, 8, 10, e), "a suffix"},
        {"Range: bytes=-30\r\n", partial("text/html", INDEX, 0, 10, e), "a suffix beyond the start"},
        {"Range: bytes=5-\r\n", partial("text/html", INDEX, 5, 10, e), "open"},
        {"Range: bytes=5-100\r\n", partial("text/html", INDEX, 5, 10, e), "past the end"},
        {"Range: bytes=11-\r\n", unsatisfiable("/index.html", 11), "at the end"},
        {"Range: bytes=-0\r\n", unsatisfiable("/index.html", 11), "an empty suffix"},
        {"Range: bytes=0-1,3-4\r\n", whole, "several: the whole file"},
        {"Range: bytes=3-1\r\n", whole, "malformed: ignored"},
        {"Range: pages=1-2\r\n", whole, "another unit"},
        {"Range: bytes=0-3\r\nIf-Range: " + e + "\r\n", partial("text/html", INDEX, 0, 3, e), "If-Range tag holds"},
        {"Range: bytes=0-3\r\nIf-Range: \"old\"\r\n", whole, "If-Range of an old tag"},
        {"Range: bytes=0-3\r\nIf-Range: W/" + e + "\r\n", whole, "a weak If-Range"},
        {"Range: bytes=0-3\r\nIf-Range: Thu, 31 Dec 2026 00:00:00 GMT\r\n", partial("text/html", INDEX, 0, 3, e),
         "If-Range of its time"},
        {"Range: bytes=0-3\r\nIf-Range: Thu, 31 Dec 2026 00:00:01 GMT\r\n", whole, "If-Range of another time"},
        {"Range: bytes=99-\r\nIf-Range: \"old\"\r\n", whole, "no 416 when If-Range fails"},
        {"Range: bytes=0-3\r\nIf-None-Match: " + e + "\r\n", not_modified(e), "304 before a range"},
    };
    for (const row &r : rows) EXPECT_EQ(get("/index.html", r.lines), r.want) << r.note;
    // HEAD: the same validators; a range is for GET alone.
    EXPECT_EQ(ask("HEAD /index.html HTTP/1.1\r\nIf-None-Match: " + e + "\r\n\r\n"), not_modified(e));
    // The head of the full answer, still with Content-Length: 11, which is what HEAD must return
    // despite its Range line.
    std::string head = whole.substr(0, whole.size() - INDEX.size());
    int fd = ts::connect_to(ts::server_port());
    // Both requests go out at once on one connection. If HEAD sent any body bytes, they would
    // stand before the second answer and the comparison would fail.
    ts::send_all(fd, "HEAD /index.html HTTP/1.1\r\nRange: bytes=0-3\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ts::recv_exact(fd, head.size() + whole.size()), head + whole) << "a kept connection after both";
    rs::close_socket(fd);
    // A folder's index page has the validators of the page.
    EXPECT_EQ(get("/", "If-None-Match: " + e + "\r\n"), not_modified(e));
}

// The writable drive's file: a strong tag that every write renews, no time
// (dates in conditions are ignored), ranges through the staging buffer.
TEST_F(Conditional, AFileOfTheWritableDriveChangesItsTagWithEveryWrite) {
    std::string body = pattern(BIG, 'w');
    std::string first = get("/w.bin");
    // This tag cannot be computed from the body as the image's can, so it is cut out of a first
    // answer: the text after the 6 characters of "ETag: " up to the line's end. The whole answer
    // is then checked with that tag put back in.
    size_t at = first.find("ETag: ");
    ASSERT_NE(at, std::string::npos) << first.substr(0, 300);
    std::string e1 = first.substr(at + 6, first.find("\r\n", at) - at - 6);
    EXPECT_EQ(e1[0], '"') << "a strong tag";
    EXPECT_EQ(first, ok("application/octet-stream", body, e1, false));
    EXPECT_EQ(get("/w.bin", "If-None-Match: " + e1 + "\r\n"), not_modified(e1, false));
    EXPECT_EQ(get("/w.bin", "If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT\r\n"), first) << "no time to compare";
    EXPECT_EQ(get("/w.bin", "Range: bytes=1000-1999\r\n"),
              partial("application/octet-stream", body, 1000, 1999, e1, false));
    // A suffix of 70000 in 300000 bytes is the range 230000-299999.
    EXPECT_EQ(get("/w.bin", "Range: bytes=-70000\r\n"),
              partial("application/octet-stream", body, BIG - 70000, BIG - 1, e1, false));
    // The same bytes written again: a new tag all the same.
    ASSERT_TRUE(ts::write_file("www/w.bin", body));
    // Asking with the old tag and getting the full body shows that the old tag no longer matches,
    // and the same answer supplies the new one.
    std::string second = get("/w.bin", "If-None-Match: " + e1 + "\r\n");
    at = second.find("ETag: ");
    ASSERT_NE(at, std::string::npos);
    std::string e2 = second.substr(at + 6, second.find("\r\n", at) - at - 6);
    EXPECT_NE(e2, e1);
    EXPECT_EQ(second, ok("application/octet-stream", body, e2, false));
    // The old tag now fails both ways: If-Match turns into 412, and If-Range falls back to the
    // whole file with the new tag.
    EXPECT_EQ(get("/w.bin", "If-Match: " + e1 + "\r\n"), failed("/w.bin"));
    EXPECT_EQ(get("/w.bin", "Range: bytes=0-9\r\nIf-Range: " + e1 + "\r\n"), second) << "If-Range of the old tag";
}

// One range through every send path, byte for byte: from the image's memory
// (small), through a pipe (from 32 KB on, where the host lends pages), on
// through the cursor once the first pass could not send it all, and the
// writable drive's staging buffer.
TEST_F(Conditional, RangesThroughEverySendPath) {
    const std::string body = pattern(BIG, 'b'), e = content_etag(body);
    const std::string wbody = pattern(BIG, 'w');
    std::string first = get("/w.bin");
    size_t at = first.find("ETag: ");
    ASSERT_NE(at, std::string::npos);
    std::string we = first.substr(at + 6, first.find("\r\n", at) - at - 6);
    // The sizes choose the path. 4091-4100 takes five bytes on either side of offset 4096;
    // 123457-160000 is 36544 bytes, just over the 32 KB from which a pipe may be used; 1 to BIG -
    // 2 is 299998 bytes, too many for one pass.
    struct row {
        size_t first, last;
        const char *note;
    } rows[] = {
        {0, 0, "the first byte"},
        {0, 99, "the first hundred"},
        {4091, 4100, "across a block's end"},
        {123457, 160000, "the middle, by pipe"},
        {1, BIG - 2, "all but two, in passes"},
        {BIG - 1000, BIG - 1, "the last thousand"},
        {BIG - 1, BIG - 1, "the last byte"},
    };
    for (const row &r : rows) {
        std::string range = "Range: bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last) + "\r\n";
        pipe_sends = 0;
        // Compared inside EXPECT_TRUE, so a mismatch reports the note and does not print two texts
        // of up to 300,000 bytes.
        EXPECT_TRUE(get("/big.bin", range) == partial("application/octet-stream", body, r.first, r.last, e)) << r.note;
        // Only the lower side is firm: a short range must not touch a pipe. A longer one may still
        // go without, on a host that does not lend pages, so nothing is demanded of it here.
        if (r.last - r.first + 1 < HTTPD_PIPE_MIN_BODY) {
            EXPECT_EQ(pipe_sends.load(), 0) << r.note;
        }
        EXPECT_TRUE(get("/w.bin", range) == partial("application/octet-stream", wbody, r.first, r.last, we, false))
            << r.note << " (writable)";
    }
    pipe_sends = 0;
    EXPECT_TRUE(get("/big.bin", "Range: bytes=1000-\r\n") ==
                partial("application/octet-stream", body, 1000, BIG - 1, e));
    // Read before the next requests, so the number belongs to the range of 300000 - 1000 = 299000
    // bytes alone.
    int piped = pipe_sends.load();
    // Offsets end at 299999, so a start equal to the size is already outside.
    EXPECT_EQ(get("/big.bin", "Range: bytes=300000-\r\n"), unsatisfiable("/big.bin", BIG));
    EXPECT_TRUE(get("/big.bin", "Range: bytes=-1\r\n") ==
                partial("application/octet-stream", body, BIG - 1, BIG - 1, e));
    // Where the host lends pages, the large range went by reference.
    int p = net_pipe_take();
    // Taking a pipe serves as a probe of the host. A negative result means there is none to be
    // had, and the check is left out; otherwise the pipe goes straight back and at least one pipe
    // send must have been counted.
    if (p >= 0) {
        net_pipe_give_back(p, 0);
        EXPECT_GT(piped, 0) << "a range of 299,000 bytes through the pipe";
    }
}

// Clients that close, half-close or reset at any point of a range's answer:
// the next client gets the same range byte for byte, nothing is left open.
TEST_F(Conditional, PeersThatLeaveInTheMiddleOfARange) {
    // True once the server holds no active connection. The leave helper gets it as its test that
    // an abandoned connection was really closed.
    auto idle = [] { return httpd_get_counts().conns_active == 0; };
    const std::string body = pattern(BIG, 'b');
    const std::string request = "GET /big.bin HTTP/1.1\r\nRange: bytes=5000-205000\r\n\r\n";
    // 5000-205000 counts both ends, which makes 200001 bytes, long enough for a peer to leave
    // while the answer is under way.
    const std::string want = partial("application/octet-stream", body, 5000, 205000, content_etag(body));
    ts::expect_every_leave_is_ordinary(ts::server_port(), request, want, idle, 4, 7);
    std::string first = get("/w.bin");
    size_t at = first.find("ETag: ");
    std::string we = first.substr(at + 6, first.find("\r\n", at) - at - 6);
    // The same departures against the writable drive's file, whose ranges take the staging buffer.
    // The last 150000 bytes are 150000-299999.
    ts::expect_every_leave_is_ordinary(
        ts::server_port(), "GET /w.bin HTTP/1.1\r\nRange: bytes=-150000\r\n\r\n",
        partial("application/octet-stream", pattern(BIG, 'w'), BIG - 150000, BIG - 1, we, false), idle, 4, 8);
    EXPECT_TRUE(ts::wait_for(idle));
}

// The policy by path prefix and by content type, first match first, and
// its refusals.
TEST_F(Conditional, CacheControlByPathOrType) {
    // Rules can change only while the server is stopped, so every change below sits between a stop
    // and a start.
    EXPECT_EQ(httpd_set_cache_control("/assets/", "max-age=1"), -1) << "the server runs";
    ASSERT_EQ(ts::stop_server(), 0);
    EXPECT_EQ(httpd_set_cache_control("/assets/", "max-age=31536000, immutable"), 0);
    // The rules here that begin with a slash match the request's path; "image/" and "text/html"
    // match the content type.
    EXPECT_EQ(httpd_set_cache_control("image/", "max-age=3600"), 0);
    // An empty value is a rule of its own: it leaves the Cache-Control line out, where a file
    // without a rule gets "no-cache".
    EXPECT_EQ(httpd_set_cache_control("text/html", ""), 0);
    // Setting a known prefix again replaces its value and takes no second place in the table. The
    // count further down relies on this.
    EXPECT_EQ(httpd_set_cache_control("/assets/", "max-age=31536000, immutable"), 0) << "set again";
    EXPECT_EQ(httpd_set_cache_control("", "x"), -1);
    // The value goes into the answer's head, so a line break in it would start another header
    // line; it is refused. So are an empty prefix and, below, a prefix or value of 128 characters.
    EXPECT_EQ(httpd_set_cache_control("/a", "max-age=1\r\nX-Evil: 1"), -1);
    EXPECT_EQ(httpd_set_cache_control("/a", std::string(128, 'x').c_str()), -1);
    EXPECT_EQ(httpd_set_cache_control(std::string(128, '/').c_str(), "x"), -1);
    ASSERT_GT(ts::start_server({.root = "www", .ram_drive = false}), 0);
    auto cache_line = [](const std::string &r) {
        // Searching with the CRLF in front finds the name only at a line's start, and a hit beyond
        // the head's end is ignored as body text. The 17 skipped are the CRLF and "Cache-Control:
        // "; the search for the line's end begins at + 2 to step over that first CRLF.
        size_t at = r.find("\r\nCache-Control: "), end = r.find("\r\n\r\n");
        return at == std::string::npos || at > end ? std::string("<none>")
                                                   : r.substr(at + 17, r.find("\r\n", at + 2) - at - 17);
    };
    EXPECT_EQ(cache_line(get("/assets/app.js")), "max-age=31536000, immutable");
    EXPECT_EQ(cache_line(get("/ASSETS/app.js")), "max-age=31536000, immutable") << "letter case of the path ignored";
    EXPECT_EQ(cache_line(get("/img/dot.png")), "max-age=3600");
    EXPECT_EQ(cache_line(get("/index.html")), "<none>") << "a rule without a value";
    EXPECT_EQ(cache_line(get("/big.bin")), "no-cache") << "no rule";
    std::string e = content_etag("var x;");
    // A 304 has to carry the same policy as the full answer, not the default.
    EXPECT_EQ(get("/assets/app.js", "If-None-Match: " + e + "\r\n"),
              "HTTP/1.1 304 Not Modified\r\n" + validators(e, true, "max-age=31536000, immutable") + "\r\n");
    // A value changed between two runs (most likely within one second, for
    // which the lines are made once) is the one sent.
    ASSERT_EQ(ts::stop_server(), 0);
    EXPECT_EQ(httpd_set_cache_control("/assets/", "max-age=60"), 0);
    ASSERT_GT(ts::start_server({.root = "www", .ram_drive = false}), 0);
    EXPECT_EQ(cache_line(get("/assets/app.js")), "max-age=60");
    EXPECT_EQ(cache_line(get("/big.bin")), "no-cache");
    // Asked again after a file without a rule, to show that one answer's line does not stick to
    // the next.
    EXPECT_EQ(cache_line(get("/assets/app.js")), "max-age=60");
    ASSERT_EQ(ts::stop_server(), 0);
    // Three rules are held by now: "/assets/", "image/" and "text/html". With 16 places, 13 more
    // ("/r0" to "/r12") fill the table, and the next new prefix is refused.
    for (int i = 0; i < HTTPD_CACHE_RULES - 3; i++)
        EXPECT_EQ(httpd_set_cache_control(("/r" + std::to_string(i)).c_str(), "x"), 0) << i;
    EXPECT_EQ(httpd_set_cache_control("/one-more", "x"), -1) << "16 rules";
    EXPECT_EQ(httpd_set_cache_control(nullptr, nullptr), 0);
    EXPECT_EQ(httpd_set_cache_control("/one-more", "x"), 0) << "all removed";
    // TearDown expects to stop a running server, so one is started again.
    ASSERT_GT(ts::start_server({.root = "www", .ram_drive = false}), 0);
}

// A servlet's page with validators of its own: the same judging, its
// lines in its answer, 304 and 412 without a body.
int32_t versioned_servlet(httpd_conn *c) {
    // The check returns the status it settled on. The page is printed for 200 alone; 304 and 412
    // are still HTTPD_OK, since the answer is then complete without a body, and only a negative
    // result is an error.
    int32_t r = httpd_check_conditions(c, "\"v7\"", STAMP);
    if (r == 200) httpd_printf(c, "page v7");
    return r < 0 ? HTTPD_ERROR : HTTPD_OK;
}
// A tag without its quotes and a null connection must both be refused with -1. HTTPD_OK, seen by
// the client as 204, therefore means that both were.
int32_t bad_tag_servlet(httpd_conn *c) {
    return httpd_check_conditions(c, "v7", -1) == -1 && httpd_check_conditions(nullptr, nullptr, -1) == -1
               ? HTTPD_OK
               : HTTPD_ERROR;
}

TEST_F(Conditional, AServletJudgesItsOwnValidators) {
    ASSERT_EQ(httpd_add_servlet(versioned_servlet, "versioned"), 0);
    ASSERT_EQ(httpd_add_servlet(bad_tag_servlet, "bad"), 0);
    // A servlet's answers have their own set of lines: Cache-Control comes first, the validators
    // come last, and there is no Date or Accept-Ranges.
    const std::string lines = std::string("ETag: \"v7\"\r\nLast-Modified: ") + LM + "\r\n";
    EXPECT_EQ(get("/versioned"), "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Length: 7\r\nContent-Type: "
                                 "text/html\r\n" +
                                     lines + "\r\npage v7");
    EXPECT_EQ(get("/versioned", "If-None-Match: \"v7\"\r\n"),
              "HTTP/1.1 304 Not Modified\r\nCache-Control: no-cache\r\n" + lines + "\r\n");
    EXPECT_EQ(get("/versioned", "If-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT\r\n"),
              "HTTP/1.1 304 Not Modified\r\nCache-Control: no-cache\r\n" + lines + "\r\n");
    // Unlike a file's 412, a servlet's has no error page: Content-Length is 0 and the validators
    // stay in the head.
    EXPECT_EQ(get("/versioned", "If-Match: \"v6\"\r\n"),
              "HTTP/1.1 412 Precondition Failed\r\nCache-Control: no-cache\r\nContent-Length: 0\r\n" + lines + "\r\n");
    EXPECT_EQ(get("/bad"), "HTTP/1.1 204 No Content\r\nCache-Control: no-cache\r\n\r\n") << "refused: no lines";
    // The tag is well formed here, so the null connection alone causes the refusal.
    EXPECT_EQ(httpd_check_conditions(nullptr, "\"x\"", 0), -1);
}

} // namespace
