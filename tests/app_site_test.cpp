// The demo with a user's site: its options, the start line, a site's own
// index page or the demo's in its place, the servlets beside the site, and
// one message and a non-zero exit for each way a site can be bad.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ramdrive/fs.h"
#include "tests/support/http_pages.h"
#include "tests/support/demo_process.h"
#include "tests/raw/raw_socket.h"
#include "tests/support/test_server.h"
#include "tools/mkimage/mkimage.h"

namespace fsys = std::filesystem;

namespace {

// The demo with its stdout and stderr on one pipe.
struct demo : ts::demo_process {
    // Hides the base start so that every test here passes true as its second argument; the usage
    // text and the "httpd_demo: " errors can then be searched in the same `seen` as the progress
    // lines.
    bool start(const std::vector<std::string> &args) { return demo_process::start(args, true); }
    // Only for a demo that has reached its prompt, since the "y" answers it. Demos that end by
    // themselves are checked with wait_exit() directly, because their exit codes are 1 or 2. The
    // check is an EXPECT, so a bad exit is reported and the test goes on.
    void stop() {
        say("y\n");
        EXPECT_EQ(wait_exit(), 0) << seen;
    }
};

// Compared as a whole with the start of the demo's output, so a changed word, space or newline in
// the banner must be changed here too.
const std::string kBanner = "\nThis program demonstrates the ombrix HTTP demon with servlets.\n"
                            "I recommend to use a Mozilla web browser to test the servlets.\n";

using ts::get;

// Splits at the first blank line and skips its four bytes. A response whose header never ends
// gives an empty string, the same as one with an empty body.
std::string body_of(const std::string &response) {
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? "" : response.substr(p + 4);
}

// Makes the parent folders first, so a path such as "css/site.css" needs no preparation. The
// stream is a temporary that closes at the end of its statement: the data is in the file before a
// demo is started on it.
void spit(const fsys::path &p, const std::string &data) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// googletest builds a new fixture object for each test, so each has a folder of its own and no
// site or image is left over from another test.
class AppSite : public ::testing::Test {
  protected:
    fsys::path tmp;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/app_site_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
    }
    // Runs after a failed ASSERT in the test body too, so the folder goes away in either case.
    void TearDown() override { fsys::remove_all(tmp); }
    // Packs `dir` into an image file with the site packer.
    fsys::path pack(const fsys::path &dir, const std::string &root = "www") {
        // The packer is called in the test's own process. Its failures are reported with EXPECT
        // because an ASSERT returns without a value, which a function returning a path cannot do.
        mkimage_tree t;
        mkimage_options opt;
        opt.root = root;
        std::vector<uint8_t> img;
        std::string error;
        EXPECT_EQ(mkimage_read_dir(dir.string(), &t, &error), 0) << error;
        EXPECT_EQ(mkimage_pack(t, opt, &img, nullptr, &error), 0) << error;
        // Named after the last part of `dir`: tmp/site becomes tmp/site.img. A second folder with
        // the same last name would overwrite the first image.
        fsys::path file = tmp / (dir.filename().string() + ".img");
        std::ofstream(file, std::ios::binary).write((const char *)img.data(), (std::streamsize)img.size());
        return file;
    }
};

TEST_F(AppSite, HelpListsTheOptions) {
    demo d;
    ASSERT_TRUE(d.start({"--help"}));
    EXPECT_EQ(d.wait_exit(), 0);
    for (const char *word : {"usage: ", "--port N", "--image FILE", "--www DIR", "--help",
                             "exit status: ", "3 when the server cannot start"})
        EXPECT_NE(d.seen.find(word), std::string::npos) << word << "\n" << d.seen;
    // Mistakes on the command line: each ends with code 2 and its own message, followed by the
    // usage, unlike a bad site, which ends with 1.
    const struct {
        std::vector<std::string> args;
        const char *says;
    } rows[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port", "x"}, "bad value for --port: x"},
        {{"--image"}, "--image needs FILE"},
        {{"--image", "a.img", "--www", "dir"}, "--image and --www exclude each other"},
    };
    // A new process for each row, as each one ends over its arguments. No --port is given because
    // none of them gets as far as a server.
    for (const auto &row : rows) {
        demo e;
        ASSERT_TRUE(e.start(row.args));
        EXPECT_EQ(e.wait_exit(), 2) << row.says;
        EXPECT_NE(e.seen.find(row.says), std::string::npos) << e.seen;
        EXPECT_NE(e.seen.find("--www DIR"), std::string::npos) << "the usage follows";
    }
}

// The root is "pages" and not pack()'s default "www", so the test also shows that the demo takes
// the folder's name from the image.
TEST_F(AppSite, ImageWithItsOwnIndexBesideTheServlets) {
    fsys::path site = tmp / "site";
    spit(site / "index.html", "<h1>my device</h1>");
    spit(site / "css/site.css", "h1 { color: red }");
    fsys::path img = pack(site, "pages");
    demo d;
    ASSERT_TRUE(d.start({"--port", "0", "--image", img.string()}));
    ASSERT_TRUE(d.wait_text("<Y/N>: ")) << d.seen;
    // Everything printed before "Now open" must match, in order and with nothing between. The sum
    // is 18 bytes of index.html and 17 of site.css, 35 in all; the one folder is css, the root
    // itself is not counted. Were "Now open" missing, find would give npos and the whole output
    // would be compared and shown.
    EXPECT_EQ(d.seen.substr(0, d.seen.find("Now open")),
              kBanner + "\nStarting the RAM drive... ok.\nMounting the site image " + img.string() +
                  "... ok: 2 files and 1 folder (35 bytes) under pages/.\nStarting HTTP Demon... ok.\n"
                  "Installing Servlets... ok.\n\n");
    // Port 0 lets the system choose a free port, so the number has to be asked of the demo once it
    // is up.
    int port = d.port();
    EXPECT_EQ(ts::masked(get(port, "/")), "HTTP/1.0 200 OK\r\nContent-Length: 18\r\nContent-Type: text/html\r\n" +
                                              ts::masked_lines() + "\r\n<h1>my device</h1>");
    EXPECT_EQ(ts::masked(get(port, "/css/site.css")),
              "HTTP/1.0 200 OK\r\nContent-Length: 17\r\nContent-Type: text/css\r\n" + ts::masked_lines() +
                  "\r\nh1 { color: red }");
    // Zero because this is the first request for the counter in a new process.
    EXPECT_NE(get(port, "/counter").find("Counter = 0"), std::string::npos) << "the servlets stay";
    std::string status = get(port, "/api/status");
    EXPECT_NE(status.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << status;
    // The literal is split after \x9f because a hex escape takes in every hex digit that follows:
    // the "e" of the text would otherwise become part of the escape.
    EXPECT_NE(status.find("\"greeting\": \"Gr\xc3\xbc\xc3\x9f"
                          "e, \xe4\xb8\x96\xe7\x95\x8c\""),
              std::string::npos);
    d.stop();
}

// An image made by a program of its own (fs_get_image) with its files at
// the top level is served from there.
TEST_F(AppSite, ImageWithFilesAtTheTopLevel) {
    // This drive lives in the test's process and is shut down before the demo starts; the two
    // share nothing but the image file.
    ASSERT_EQ(fs_init(4096, 256, 20), 0);
    int32_t h = fs_open("hello.txt", FS_CREATE | FS_TRUNCATE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(fs_write(h, "hello", 5), 5);
    fs_close(h);
    // An empty folder, there to be counted: the start line below must say 1 folder although the
    // only file lies outside it.
    ASSERT_EQ(fs_mkdir("sub"), 0);
    uint32_t size = 0;
    const char *img = (const char *)fs_get_image(&size);
    ASSERT_NE(img, nullptr);
    // Written out before fs_release_image and fs_shutdown, so nothing reads through `img` after
    // those calls.
    std::ofstream(tmp / "top.img", std::ios::binary).write(img, size);
    fs_release_image();
    fs_shutdown();
    demo d;
    ASSERT_TRUE(d.start({"--port", "0", "--image", (tmp / "top.img").string()}));
    ASSERT_TRUE(d.wait_text("<Y/N>: ")) << d.seen;
    EXPECT_NE(d.seen.find("... ok: 1 file and 1 folder (5 bytes) under /.\n"), std::string::npos) << d.seen;
    int port = d.port();
    EXPECT_EQ(ts::masked(get(port, "/hello.txt")),
              "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n" + ts::masked_lines() +
                  "\r\nhello");
    EXPECT_NE(body_of(get(port, "/")).find("Servlet Demos"), std::string::npos) << "the demo's index at the top";
    d.stop();
}

TEST_F(AppSite, DirectoryWithoutIndexGetsTheDemosIndex) {
    fsys::path site = tmp / "plain";
    spit(site / "notes.txt", "notes");
    demo d;
    ASSERT_TRUE(d.start({"--port", "0", "--www", site.string()}));
    ASSERT_TRUE(d.wait_text("<Y/N>: ")) << d.seen;
    EXPECT_NE(d.seen.find("\nStarting the RAM drive... ok.\nMounting the site packed from " + site.string() +
                          "... ok: 1 file and 0 folders (5 bytes) under www/.\nStarting HTTP Demon... ok.\n"),
              std::string::npos)
        << d.seen;
    int port = d.port();
    // Kept whole, so that the same page asked for by name below can be compared with it byte for
    // byte.
    std::string index = body_of(get(port, "/"));
    const std::string head = "<html><head><title>Servlet Demos</title></head>\r\n";
    EXPECT_EQ(index.substr(0, head.size()), head);
    EXPECT_NE(index.find("<a href=\"counter\">counter</a>"), std::string::npos);
    EXPECT_EQ(body_of(get(port, "/notes.txt")), "notes");
    EXPECT_EQ(body_of(get(port, "/index.html")), index) << "written into the site's root";
    d.stop();
}

TEST_F(AppSite, EachBadSiteHasItsOwnMessage) {
    fsys::path good = tmp / "good";
    spit(good / "index.html", "x");
    fsys::path img = pack(good);
    // One good image in memory is the source of both broken ones, so each differs from it in one
    // way only.
    std::string bytes;
    {
        std::ifstream in(img, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The first 100 bytes still hold the beginning and the size the header gives, so the refusal
    // is about the length and can name both numbers.
    spit(tmp / "short.img", bytes.substr(0, 100));
    std::string damaged = bytes;
    // The length stays right, so this image passes the checks made while reading the file and is
    // refused only at the mount. That is why its row alone expects "Starting the RAM drive... ok."
    // first.
    damaged[12] = (char)200; // the free-block list points outside the image
    spit(tmp / "damaged.img", damaged);
    spit(tmp / "text.img", "this is not an image at all, just some text");
    // The host's file system takes a question mark in a name, the drive does not, so the packing
    // fails and not the writing here.
    spit(tmp / "refused/a?b.txt", "x");
    const struct {
        std::vector<std::string> args;
        std::string progress, says;
    } rows[] = {
        {{"--www", (tmp / "missing").string()},
         "Packing the site in " + (tmp / "missing").string() + "... failed!\n",
         (tmp / "missing").string() + ": no such folder"},
        {{"--www", (tmp / "short.img").string()},
         "Packing the site in",
         (tmp / "short.img").string() + ": is not a folder"},
        {{"--www", (tmp / "refused").string()}, "Packing the site in", "a?b.txt: the drive cannot hold a name"},
        {{"--image", (tmp / "missing.img").string()},
         "Reading the site image " + (tmp / "missing.img").string() + "... failed!\n",
         "missing.img: cannot be read: No such file or directory"},
        {{"--image", (tmp / "text.img").string()},
         "Reading the site image",
         "text.img: is not a RAM drive image (it does not begin with \"RamDrive\")"},
        {{"--image", (tmp / "short.img").string()},
         "Reading the site image",
         "short.img: is cut short: its header gives " + std::to_string(bytes.size()) + " bytes, the file has 100"},
        {{"--image", (tmp / "damaged.img").string()},
         "Starting the RAM drive... ok.\nMounting the site image " + (tmp / "damaged.img").string() + "... failed!\n",
         "damaged.img: is not a RAM drive image, or a damaged one (the mount check refused it)"},
    };
    // `progress` shows the step at which the demo gave up, `says` the reason. Both are searched
    // for as parts of the output, so a row may give just the piece that matters.
    for (const auto &row : rows) {
        demo d;
        std::vector<std::string> args{"--port", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ASSERT_TRUE(d.start(args));
        EXPECT_EQ(d.wait_exit(), 1) << row.says << "\n" << d.seen;
        EXPECT_NE(d.seen.find(row.progress), std::string::npos) << row.progress << "\n" << d.seen;
        EXPECT_NE(d.seen.find("httpd_demo: "), std::string::npos) << d.seen;
        EXPECT_NE(d.seen.find(row.says), std::string::npos) << row.says << "\n" << d.seen;
        // A bad site must end the program before the server is started, so no client can connect
        // to a demo without its site.
        EXPECT_EQ(d.seen.find("Starting HTTP Demon"), std::string::npos) << "nothing more starts";
    }
}

// What is no image file is refused at once, without waiting for a writer or
// reading a device, and before memory is taken for it: each with its own
// message and exit code 1.
TEST_F(AppSite, SpecialFilesAreRefusedAtOnce) {
    // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here:
    // a demo that simply opened it would hang.
    fsys::path fifo = tmp / "site.fifo", huge = tmp / "huge.img";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Begins like a real image, so that only the size can be the reason for the refusal.
    std::ofstream(huge, std::ios::binary) << "RamDrive";
    // 4294967297 bytes, two more than the largest image. Cut to 32 bits the size would be 1, so a
    // check made after such a cut would let the file through.
    fsys::resize_file(huge, (1ull << 32) + 1); // sparse: no disk space taken
    fsys::create_directories(tmp / "www");
    // A second name for the same sparse file, which puts it into a site without writing it again.
    // Hard links need both names on one file system, and both are under tmp.
    fsys::create_hard_link(huge, tmp / "www/huge.bin");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"--image", fifo.string()}, fifo.string() + ": is a FIFO, not an image file"},
        {{"--image", "/dev/zero"}, "/dev/zero: is a device, not an image file"},
        {{"--image", tmp.string()}, tmp.string() + ": is a folder, not an image file"},
        {{"--image", huge.string()},
         huge.string() + ": is too large for a RAM drive image: 4294967297 bytes, an image has at most 4294967295"},
        {{"--www", fifo.string()}, fifo.string() + ": is not a folder"},
        {{"--www", (tmp / "www").string()},
         (tmp / "www/huge.bin").string() + ": a file of 4294967297 bytes is too large (at most 2 GiB - 1)"},
    };
    for (const auto &row : rows) {
        demo d;
        std::vector<std::string> args{"--port", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // Taken before the start, so the time to launch the process counts towards the 3 seconds
        // as well.
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(d.start(args));
        EXPECT_EQ(d.wait_exit(3000), 1) << row.says << "\n" << d.seen;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << row.says;
        // The message is matched with its prefix and its newline, so nothing may follow the reason
        // on that line.
        EXPECT_NE(d.seen.find("httpd_demo: " + row.says + "\n"), std::string::npos) << row.says << "\n" << d.seen;
        EXPECT_NE(d.seen.find("... failed!\n"), std::string::npos) << d.seen;
        EXPECT_EQ(d.seen.find("Starting the RAM drive"), std::string::npos) << "nothing more starts";
    }
}

// An interrupt (SIGINT, SIGTERM) ends the demo at every moment of its
// start: while a site of 32 MB is packed the program ends at once by the
// signal, from the console driver's start on it shuts down in order.
TEST_F(AppSite, AnInterruptEndsTheDemoAtEveryMomentOfItsStart) {
    spit(tmp / "large/big.bin", std::string(32u << 20, 'x'));
    const int delays_ms[] = {0, 2, 10, 40, 150, 500, 1200, 2500};
    for (int delay : delays_ms) {
        // Mixes the two signals over the delays: 0, 40, 500, 1200 and 2500 are multiples of 20 and
        // send SIGINT, while 2, 10 and 150 send SIGTERM.
        int sig = delay % 20 ? SIGTERM : SIGINT;
        SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay) + " ms");
        demo d;
        ASSERT_TRUE(d.start({"--port", "0", "--www", (tmp / "large").string()}));
        rs::sleep_ms(delay);
        auto sent = std::chrono::steady_clock::now();
        kill(d.pid, sig);
        int st = 0;
        bool ended = false;
        // Polls with waitpid itself because the raw status is needed to tell a death by signal
        // from an exit. WNOHANG returns 0 while the demo runs, and 5000 rounds of at least 1 ms
        // give it 5 seconds.
        for (int i = 0; i < 5000 && !ended; i++) {
            ended = waitpid(d.pid, &st, WNOHANG) == d.pid;
            if (!ended) usleep(1000);
        }
        ASSERT_TRUE(ended) << "still running 5 s after the signal";
        // The process has been reaped above and its number may be given to another one, so `d`
        // must not keep it.
        d.pid = -1;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
        // Either end is right, since how far the start has come after a given delay depends on the
        // machine. The signal must be the one sent, and an exit must have code 0.
        bool by_signal = WIFSIGNALED(st) && WTERMSIG(st) == sig;
        bool in_order = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        EXPECT_TRUE(by_signal || in_order) << "status " << st;
        if (in_order) {
            // The loop above read none of the demo's output, so this collects what is still in the
            // pipe. Its result is not used: the search that follows reports a missing line
            // together with the text.
            d.wait_text("Quit.\n", 1000);
            EXPECT_NE(d.seen.find("Quit.\n"), std::string::npos) << d.seen;
        }
    }
}

// --error-page CODE=PATH answers that status with the site's page, one
// option per status; a value that names no such status is refused.
TEST_F(AppSite, ErrorPageOption) {
    fsys::path site = tmp / "site";
    spit(site / "index.html", "<h1>my device</h1>");
    spit(site / "errors/404.html", "<h1>not on this device</h1>");
    demo d;
    // The site has no errors/500.html, and the demo is still expected to start with the option.
    ASSERT_TRUE(d.start({"--port", "0", "--www", site.string(), "--error-page", "404=/errors/404.html", "--error-page",
                         "500=/errors/500.html"}));
    ASSERT_TRUE(d.wait_text("<Y/N>: ")) << d.seen;
    // Compared without ts::masked: this answer has just the two header lines shown, and 27 is the
    // length of the site's page.
    EXPECT_EQ(get(d.port(), "/missing"),
              "HTTP/1.0 404 File Not Found\r\nContent-Length: 27\r\nContent-Type: text/html\r\n\r\n"
              "<h1>not on this device</h1>");
    d.stop();
    // In turn: no equals sign, no path, a status that is no error, a code that is no number, and
    // no code at all.
    for (const char *bad : {"404", "404=", "302=/x.html", "abc=/x.html", "=/x.html"}) {
        demo e;
        ASSERT_TRUE(e.start({"--error-page", bad}));
        EXPECT_EQ(e.wait_exit(), 2) << bad;
        EXPECT_NE(e.seen.find(std::string("bad value for --error-page: ") + bad), std::string::npos) << e.seen;
    }
}

} // namespace
