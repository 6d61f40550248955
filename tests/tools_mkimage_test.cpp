// ombrix-mkimage as its users run it: trees built on the host, the real tool
// run on them, and its images mounted and read back.  Tables of refused
// names and sizes, determinism and time stamps (--mtime, SOURCE_DATE_EPOCH),
// --root, --size, --list, the C source, an
// empty directory, symbolic links (followed, refused with --no-follow, loops),
// every refusal named in one run, files too large refused from their size,
// the memory of a 100 MB file, the time of 10,000 files, --gzip, and a file
// that vanishes while the site is read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ramdrive/fs_internal.h"
#include "tools/mkimage/mkimage.h"
#if MKIMAGE_GZIP
#include <zlib.h>
#endif

namespace fsys = std::filesystem;

namespace {

// Builds site trees in a scratch directory, runs the packing tool on them as a child process, and
// checks its exit status, its messages and the image it wrote, mounted in the test process's own
// RAM drive. run_tool goes through a shell; run_measured forks directly where arguments, memory or
// time matter. The drive module and the hook in mkimage_test are state of the whole process, so
// with_mounted shuts the drive down after its check and TearDown clears the hook. The last test
// calls mkimage_read_dir in this process, because a hook set here cannot reach a child.
struct run_result {
    int status = -1;    // exit status
    std::string output; // stdout and stderr
};

// Wraps a string in single quotes, inside which the shell expands nothing, so names with spaces,
// '?' or '*' reach the tool as they are. A quote in the string closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty string becomes '', which is still an
// argument.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

run_result run_tool(const std::string &args) {
    run_result r;
    // The arguments go to the shell as they stand, so callers pass paths through quote. Both
    // output streams share one pipe, which lets a test look for a message without knowing the
    // stream it was written to.
    std::string cmd = std::string(MKIMAGE_BINARY) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    // A shell that did not exit by itself gives -1, the same as one that could not be started. The
    // tests expect 0, 1 or 2 from the tool, so neither case can pass for a refusal.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Reads a whole file as bytes. A file that cannot be opened gives an empty string and no error, so
// a test that compares two results must also know that one of them is not empty.
std::string slurp(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fsys::path &p, const std::string &data) {
    // Missing parent folders are made here, which lets a tree name docs/deep/er/x.txt without
    // entries for the folders above it. The stream below is a temporary and closes at the end of
    // its statement, so the data is in the file when spit returns.
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The tool run directly, with its peak memory (the child's own, from
// wait4) and its wall time.
struct measured_run {
    int status = -1;
    std::string output;
    // Taken from ru_maxrss, which Linux gives in kilobytes; the bounds in the tests are written in
    // the same unit.
    long max_rss_kb = 0;
    double seconds = 0;
};

// Runs the tool without a shell, so arguments need no quoting and the resource use from wait4 is
// the tool's alone. The time runs from just before the fork until the child has been waited for,
// with the reading of its output included.
measured_run run_measured(const std::vector<std::string> &args) {
    measured_run r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // The pipe takes the place of standard output and standard error. The two original
        // descriptors are closed after that, so the tool starts without spare copies of the pipe.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // execv wants an array of plain char pointers that ends with a null pointer. The pointers
        // lead into args, which stays alive because the child has its own copy of the caller's
        // memory.
        std::vector<char *> argv{(char *)MKIMAGE_BINARY};
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(MKIMAGE_BINARY, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the test process, which would otherwise be written a second time. 127 is
        // also what a shell gives for a command it cannot find.
        _exit(127);
    }
    // The parent has to give up its write end: while it is open, read finds no end of file and the
    // loop below would wait for ever after the child has gone.
    close(fds[1]);
    char buf[4096];
    // The output is read to its end before the child is waited for. In the other order, a tool
    // that writes more than the pipe holds would block in its write and not exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    struct rusage ru {};
    // After a failed fork pid is -1, which wait4 would take to mean any child; the check leaves
    // status at -1 instead.
    if (pid > 0 && wait4(pid, &st, 0, &ru) == pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.max_rss_kb = ru.ru_maxrss;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// Sanitizers multiply a program's memory and time; the bounds below are
// for plain builds and widen by this factor under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SLOWER = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The question to __has_feature stands in an #if of its own, because a preprocessor that does not
// know it cannot parse the call even behind a defined() that is false.
constexpr int SLOWER = 8;
#else
constexpr int SLOWER = 1;
#endif
#else
constexpr int SLOWER = 1;
#endif

// A scratch directory of its own for each test.
class Mkimage : public ::testing::Test {
  protected:
    fsys::path tmp;
    void SetUp() override {
        unsetenv("SOURCE_DATE_EPOCH"); // as a build environment may set it
        // mkdtemp writes the directory's real name over the X's, so the pattern must be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/mkimage_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion, so a hook left set by one test cannot
        // remove files in a later test of the same process.
        mkimage_test.before_read = nullptr;
        fsys::remove_all(tmp);
    }
    // Builds a tree: names ending in '/' are folders, the others files.
    fsys::path tree(const std::string &name, const std::map<std::string, std::string> &entries) {
        // An existing folder is accepted, so a second tree of the same name adds to the first.
        // Loops that reuse one name for different contents remove the folder before they call
        // this.
        fsys::path root = tmp / name;
        fsys::create_directories(root);
        for (const auto &[path, data] : entries) {
            if (!path.empty() && path.back() == '/')
                fsys::create_directories(root / path);
            else
                spit(root / path, data);
        }
        return root;
    }
    fsys::path out(const std::string &name) { return tmp / name; }
};

// A small site with nested folders and binary content.
std::map<std::string, std::string> sample_site() {
    std::string binary;
    // 131 and 251 have no common factor, so the values run through 0 to 250 before they repeat: 0,
    // 131, 11 and so on. A period of 251 does not line up with blocks of 256 bytes, so a block
    // lost or put in the wrong place changes the content.
    for (int i = 0; i < 70000; i++) binary.push_back((char)(i * 131 % 251));
    // The packing test states the sums of this table: 7 files, 5 folders (css, img, docs,
    // docs/deep, docs/deep/er) and 12 + 20 + 70000 + 4 + 0 + 22 + 12 = 70070 bytes. The last name
    // is written as two literals because the 'e' would otherwise be read as one more digit of
    // \x9f.
    return {{"index.html", "<h1>hi</h1>\n"},
            {"css/site.css", "body { color: red }\n"},
            {"img/", ""},
            {"img/logo.bin", binary},
            {"docs/deep/er/x.txt", "deep"},
            {"empty.txt", ""},
            {"my file.txt", "spaces inside are fine"},
            {"gr\xc3\xbc\xc3\x9f"
             "e.txt",
             "a UTF-8 name"}};
}

// Mounts `image` write-protected on a module without drives and hands it to
// `check`; the module is shut down afterwards.
template <class F> void with_mounted(const std::string &image, F check) {
    // A failed ASSERT leaves only this function: check is not called, and the test that called
    // goes on. Callers may pass a temporary string, since it lives until with_mounted returns and
    // so outlasts the mount.
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    check();
    fs_shutdown();
}

// The stamp words the packer gives `p`'s modification time.
std::pair<uint32_t, uint32_t> stamp_of(const fsys::path &p) {
    // The conversion goes through the same mkimage_stamp as the packer, so a comparison with this
    // value shows which time was packed and not that the calendar is right;
    // StampsAreModificationTimes checks that with written-out dates. floor drops the fraction of a
    // second downwards, also for times before 1970.
    auto sys = fsys::file_time_type::clock::to_sys(fsys::last_write_time(p));
    uint32_t date = 0, time = 0;
    mkimage_stamp(std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count(), &date, &time);
    return {date, time};
}

void set_mtime(const fsys::path &p, int64_t seconds) {
    // The file clock may count from another epoch than the system clock, so the seconds since 1970
    // are converted and not stored directly.
    auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    fsys::last_write_time(p, fsys::file_time_type::clock::from_sys(sys));
}

std::string read_back(const std::string &name) {
    int32_t h = fs_open(name.c_str(), FS_READ_ONLY);
    if (h < 0) return "<none>";
    std::string s;
    char buf[4096];
    for (int32_t n; (n = fs_read(h, buf, sizeof buf)) > 0;) s.append(buf, (size_t)n);
    fs_close(h);
    return s;
}

// ------------------------------------------------------------- packing ----

TEST_F(Mkimage, PacksEveryFileAndFolderIntoTheSmallestImage) {
    auto site = sample_site();
    fsys::path dir = tree("site", site);
    run_result r = run_tool("-o " + quote(out("site.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string img = slurp(out("site.img"));
    // The whole message is compared. Its size and block count come from the image just read, while
    // the counts and the block size of 256 are fixed, so another choice of block size for this
    // site fails here.
    EXPECT_EQ(r.output, "ombrix-mkimage: 7 files, 5 folders, 70070 bytes under www/ -> " + out("site.img").string() +
                            ": image of " + std::to_string(img.size()) + " bytes (" + std::to_string(img.size() / 256) +
                            " blocks of 256)\n");
    const uint8_t *p = (const uint8_t *)img.data();
    EXPECT_EQ(hdr_image_size(p), img.size());
    EXPECT_EQ(get32(p + HDR_FREE_BLOCKS), 0u) << "not one block to spare";
    with_mounted(img, [&] {
        for (const auto &[path, data] : site) {
            std::string name = "www/" + path;
            fs_info info;
            if (path.back() == '/') {
                // The slash at the end is only this table's mark for a folder; the drive is asked
                // for the name without it.
                name.pop_back();
                ASSERT_EQ(fs_stat(name.c_str(), &info), 0) << name;
                EXPECT_EQ(info.attributes, FS_ATTR_DIRECTORY) << name;
            } else {
                EXPECT_EQ(read_back(name), data) << name;
                ASSERT_EQ(fs_stat(name.c_str(), &info), 0) << name;
                EXPECT_EQ(info.attributes, FS_ATTR_FILE_READ_ONLY);
                // The expected stamp is read from the host file after packing, which works because
                // nothing has written to the tree since it was built.
                auto [date, time] = stamp_of(dir / path);
                EXPECT_EQ(info.date, date) << "the file's modification time: " << name;
                EXPECT_EQ(info.time, time) << name;
            }
        }
        fs_info info;
        EXPECT_EQ(fs_stat("www/docs/deep", &info), 0) << "folders that hold only folders are there too";
        mkimage_stats counted;
        // Counts on the mounted drive what the tool reported on its own while packing. The folder
        // www itself is not among the 5.
        ASSERT_EQ(mkimage_count("www", &counted), 0);
        EXPECT_EQ(counted.files, 7u);
        EXPECT_EQ(counted.folders, 5u);
        EXPECT_EQ(counted.bytes, 70070u);
    });
    // One byte less than the smallest image is refused, naming that size.
    r = run_tool("--size " + std::to_string(img.size() - 1) + " -o " + quote(out("small.img")) + " " + quote(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("is too small: the site needs " + std::to_string(img.size()) + " bytes"), std::string::npos)
        << r.output;
    // The refusal must come without leaving a partly written or empty output file behind.
    EXPECT_FALSE(fsys::exists(out("small.img")));
}

// With one time for every stamp (--mtime or SOURCE_DATE_EPOCH) the same
// tree gives the same bytes at other times and in another place; without
// it, a changed modification time changes them.
TEST_F(Mkimage, SameTreeSameBytes) {
    fsys::path a = tree("a", sample_site());
    // Stamps hold whole seconds, so after a pause of one second the second tree has other times
    // than the first. Without it the two might agree by chance, and the fixed time would prove
    // nothing.
    sleep(1);
    fsys::path b = tree("elsewhere/b", sample_site());
    const std::string fixed = "--mtime 1700000000 ";
    ASSERT_EQ(run_tool(fixed + "-o " + quote(out("1.img")) + " " + quote(a)).status, 0);
    // Other times, another place, the same content.
    fsys::last_write_time(a / "index.html", fsys::file_time_type::clock::now() - std::chrono::hours(100));
    ASSERT_EQ(run_tool(fixed + "-o " + quote(out("2.img")) + " " + quote(a)).status, 0);
    ASSERT_EQ(run_tool(fixed + "-o " + quote(out("3.img")) + " " + quote(b)).status, 0);
    // Set without --mtime on the command line below, so that the variable alone has to supply the
    // time.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    ASSERT_EQ(run_tool("-o " + quote(out("5.img")) + " " + quote(b)).status, 0);
    unsetenv("SOURCE_DATE_EPOCH");
    std::string one = slurp(out("1.img"));
    // slurp gives an empty string for a missing file, and empty strings are equal too; this check
    // keeps the comparisons below from passing on nothing.
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(slurp(out("2.img")), one);
    EXPECT_EQ(slurp(out("3.img")), one);
    EXPECT_EQ(slurp(out("5.img")), one);
    // The C source is text of its own around the image, so it is compared as well: two trees in
    // different places and two output names must leave no trace in it.
    ASSERT_EQ(run_tool(fixed + "--c-source site -o " + quote(out("1.c")) + " " + quote(a)).status, 0);
    ASSERT_EQ(run_tool(fixed + "--c-source site -o " + quote(out("2.c")) + " " + quote(b)).status, 0);
    EXPECT_EQ(slurp(out("1.c")), slurp(out("2.c")));
    // A changed byte changes the image.
    spit(b / "css/site.css", "body { color: blue }\n");
    ASSERT_EQ(run_tool(fixed + "-o " + quote(out("4.img")) + " " + quote(b)).status, 0);
    EXPECT_NE(slurp(out("4.img")), one);
    // So does a changed time without --mtime.
    ASSERT_EQ(run_tool("-o " + quote(out("6.img")) + " " + quote(a)).status, 0);
    // The content and the other times of the tree are the same for images 6 and 7, so only this
    // one stamp can make them differ.
    set_mtime(a / "index.html", 1000000000);
    ASSERT_EQ(run_tool("-o " + quote(out("7.img")) + " " + quote(a)).status, 0);
    EXPECT_NE(slurp(out("6.img")), slurp(out("7.img")));
}

// Each entry's stamp is its modification time in UTC (a folder's its own,
// the root's folder DIR's), or the one time given; times outside what a
// stamp holds are refused on the command line.
TEST_F(Mkimage, StampsAreModificationTimes) {
    fsys::path dir = tree("site", {{"a.txt", "a"}, {"sub/b.txt", "b"}});
    // Times are set once the tree is complete, because adding an entry to a folder moves that
    // folder's own modification time. The images are written outside the tree and so leave these
    // times alone.
    set_mtime(dir / "a.txt", 981173106);     // 2001-02-03 04:05:06
    set_mtime(dir / "sub/b.txt", 951825599); // 2000-02-29 11:59:59
    set_mtime(dir / "sub", 4107542399);      // 2100-02-28 23:59:59
    set_mtime(dir, 0);
    // A date keeps the year in the low 16 bits, the month from bit 16 and the day from bit 24:
    // 2001-02-03 is 2001 + 131072 + 50331648 = 50464721. A time keeps hours, minutes and seconds
    // in its three low bytes, hours lowest. The last row gives both the option and the variable,
    // and the option must win.
    const struct {
        std::string options, env;
        const char *name;
        uint32_t date, time;
    } rows[] = {
        {"", "", "www/a.txt", 2001 | 2 << 16 | 3 << 24, 4 | 5 << 8 | 6 << 16},
        {"", "", "www/sub/b.txt", 2000 | 2 << 16 | 29 << 24, 11 | 59 << 8 | 59 << 16},
        {"", "", "www/sub", 2100 | 2 << 16 | 28 << 24, 23 | 59 << 8 | 59 << 16},
        {"", "", "www", 1970 | 1 << 16 | 1 << 24, 0},
        {"--mtime 0", "", "www/a.txt", 1970 | 1 << 16 | 1 << 24, 0},
        {"--mtime 253402300799", "", "www/sub", 9999 | 12 << 16 | 31 << 24, 23 | 59 << 8 | 59 << 16},
        {"", "1700000000", "www/sub/b.txt", 2023 | 11 << 16 | 14 << 24, 22 | 13 << 8 | 20 << 16},
        {"--mtime 981173106", "1700000000", "www", 2001 | 2 << 16 | 3 << 24, 4 | 5 << 8 | 6 << 16},
    };
    for (const auto &row : rows) {
        if (!row.env.empty()) setenv("SOURCE_DATE_EPOCH", row.env.c_str(), 1);
        run_result r = run_tool(row.options + " -o " + quote(out("s.img")) + " " + quote(dir));
        // Cleared before the assertion, which may leave the test, and before the next row, which
        // may have to run without the variable.
        unsetenv("SOURCE_DATE_EPOCH");
        ASSERT_EQ(r.status, 0) << r.output;
        with_mounted(slurp(out("s.img")), [&] {
            fs_info info;
            ASSERT_EQ(fs_stat(row.name, &info), 0) << row.name;
            EXPECT_EQ(info.date, row.date) << row.options << " " << row.name;
            EXPECT_EQ(info.time, row.time) << row.options << " " << row.name;
        });
    }
    // 253402300800 is one second past the last row that --mtime accepts above, the end of the year
    // 9999. The other values are below zero or are not plain decimal digits, so a parser that
    // takes a sign or an exponent fails here.
    for (const char *bad : {"-1", "253402300800", "x", "", "1e9", "+5"}) {
        run_result r = run_tool(std::string("--mtime ") + quote(bad) + " -o " + quote(out("b.img")) + " " + quote(dir));
        EXPECT_EQ(r.status, 2) << bad << ": " << r.output;
        setenv("SOURCE_DATE_EPOCH", bad, 1);
        r = run_tool("-o " + quote(out("b.img")) + " " + quote(dir));
        unsetenv("SOURCE_DATE_EPOCH");
        // The two ways to give a time differ in one case: a variable that is set but empty counts
        // as not given and the run succeeds, while an empty --mtime is an error.
        EXPECT_EQ(r.status, *bad ? 2 : 0) << "SOURCE_DATE_EPOCH=" << bad << ": " << r.output;
    }
}

// Turns the bytes of the C text back into an image and compares it with the one a plain run makes
// from the same tree. No fixed time is needed, because the tree is not touched between the two
// runs.
TEST_F(Mkimage, CSourceHoldsTheSameImage) {
    fsys::path dir = tree("site", sample_site());
    ASSERT_EQ(run_tool("-o " + quote(out("site.img")) + " " + quote(dir)).status, 0);
    run_result r = run_tool("--c-source my_pages -o " + quote(out("site.c")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("C source of an image of"), std::string::npos);
    std::string img = slurp(out("site.img")), text = slurp(out("site.c"));
    EXPECT_NE(text.find("extern const unsigned char my_pages[];"), std::string::npos);
    EXPECT_NE(text.find("const unsigned char my_pages[" + std::to_string(img.size()) + "] = {"), std::string::npos);
    EXPECT_NE(text.find("const unsigned long my_pages_size = " + std::to_string(img.size()) + "u;"), std::string::npos);
    std::string bytes;
    // The search starts at the array's initializer, behind the extern declaration, whose brackets
    // are followed by a semicolon and so do not match.
    size_t at = text.find("] = {");
    // Moving on by 4 steps over 0x and two digits, so the loop relies on two digits for each byte.
    // It stops at the closing brace and does not run on into the line with the size.
    for (size_t p = text.find("0x", at); p != std::string::npos && p < text.find("};", at); p = text.find("0x", p + 4))
        bytes.push_back((char)std::stoi(text.substr(p + 2, 2), nullptr, 16));
    EXPECT_EQ(bytes, img);
    // None of these can be the name of a C array. They are refused as wrong usage with status 2,
    // before the tree matters.
    for (const char *bad : {"1abc", "a-b", "a b", ""}) {
        r = run_tool(std::string("--c-source ") + quote(bad) + " -o " + quote(out("bad.c")) + " " + quote(dir));
        EXPECT_EQ(r.status, 2) << bad;
    }
}

TEST_F(Mkimage, RootOption) {
    fsys::path dir = tree("site", {{"index.html", "x"}, {"sub/a.txt", "a"}});
    // A slash at either end of a root is dropped, so /abs/ packs under abs, and a root of two
    // parts makes both folders. An empty part in the middle, as in a//b, is refused. Refused roots
    // end with 1, the status of a name the drive cannot hold, and not with the 2 of wrong usage.
    const struct {
        const char *root;
        const char *file; // a packed name that must be found
        int status;
    } rows[] = {
        {"site", "site/sub/a.txt", 0},
        {"device/pages", "device/pages/index.html", 0},
        {"pages/", "pages/index.html", 0},
        {"/abs/", "abs/index.html", 0},
        {"bad?root", nullptr, 1},
        {"", nullptr, 1},
        {"a//b", nullptr, 1},
    };
    for (const auto &row : rows) {
        run_result r = run_tool("--root " + quote(row.root) + " -o " + quote(out("r.img")) + " " + quote(dir));
        EXPECT_EQ(r.status, row.status) << row.root << ": " << r.output;
        // Refused rows have no image to mount and a null file name, so they must not reach
        // fs_stat.
        if (row.status != 0) continue;
        with_mounted(slurp(out("r.img")), [&] {
            fs_info info;
            EXPECT_EQ(fs_stat(row.file, &info), 0) << row.root;
            // The given root takes the place of the default one and is not added beside it.
            EXPECT_EQ(fs_stat("www", &info), -1) << row.root;
        });
    }
}

TEST_F(Mkimage, SizeOption) {
    fsys::path dir = tree("site", {{"index.html", std::string(3000, 'i')}});
    // 100000 is not a multiple of 256 (it is 390 blocks and 160 bytes), yet the image must come
    // out at exactly this size and still mount.
    run_result r = run_tool("--size 100000 -o " + quote(out("big.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string img = slurp(out("big.img"));
    EXPECT_EQ(img.size(), 100000u);
    with_mounted(img, [&] { EXPECT_EQ(read_back("www/index.html"), std::string(3000, 'i')); });
    r = run_tool("--size 1000 -o " + quote(out("tiny.img")) + " " + quote(dir));
    EXPECT_EQ(r.status, 1);
    std::string needs = "the site needs ";
    size_t at = r.output.find(needs);
    // An assertion and not an expectation: with the phrase missing, the substr below would cut
    // from a meaningless position.
    ASSERT_NE(at, std::string::npos) << r.output;
    // Keeps the digits between the phrase and the next space. The run after this uses that number
    // as --size and must succeed, which shows that the size named in the refusal is enough as well
    // as necessary.
    std::string exact = r.output.substr(at + needs.size(), r.output.find(' ', at + needs.size()) - at - needs.size());
    r = run_tool("--size " + exact + " -o " + quote(out("exact.img")) + " " + quote(dir));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(std::to_string(slurp(out("exact.img")).size()), exact);
    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold; cut down to 32 bits it
    // would be 0.
    for (const char *bad : {"abc", "0", "-5", "4294967296", "12x", ""}) {
        r = run_tool(std::string("--size ") + quote(bad) + " -o " + quote(out("bad.img")) + " " + quote(dir));
        EXPECT_EQ(r.status, 2) << bad << ": " << r.output;
    }
}

// Blocks of 4096 bytes, whose payloads lie in whole memory pages, win when
// their image is at most 1/16 larger than the smallest; a site of small
// files keeps its small blocks, and so does an image of a given size that
// only they fit.
TEST_F(Mkimage, PageSizedBlocksWhenTheImageGrowsOnlySlightly) {
    std::map<std::string, std::string> many_small;
    // A file of 100 bytes would leave nearly 4000 bytes unused in a block of 4096. Over 200 files
    // that is far beyond the 1/16 allowed, so this site has to keep small blocks.
    for (int i = 0; i < 200; i++) many_small["f" + std::to_string(i) + ".txt"] = std::string(100, 'a' + i % 26);
    // For the file of 1 MiB the allowance of 1/16 is 65536 bytes, sixteen blocks of 4096. That
    // leaves room for rounding up the large file and for the small file in the second row.
    struct {
        const char *what;
        std::map<std::string, std::string> site;
        bool paged;
    } rows[] = {
        {"a large file", {{"big.bin", std::string(1u << 20, 'b')}}, true},
        {"a large file and a small one", {{"big.bin", std::string(1u << 20, 'b')}, {"s.txt", "small"}}, true},
        {"many small files", many_small, false},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        fsys::path dir = tree(row.what, row.site);
        // The smallest image, as a refused size names it: a given size never
        // takes the larger blocks unless they fit.
        run_result r = run_tool("--size 1000 -o " + quote(out("t.img")) + " " + quote(dir));
        std::string needs = "the site needs ";
        size_t at = r.output.find(needs);
        ASSERT_NE(at, std::string::npos) << r.output;
        // stoull stops at the first character that is not a digit, so the words after the number
        // need not be cut off.
        uint64_t smallest = std::stoull(r.output.substr(at + needs.size()));
        EXPECT_EQ(r.output.find("blocks of 4096)"), std::string::npos) << "it names the smaller blocks: " << r.output;
        r = run_tool("-o " + quote(out("p.img")) + " " + quote(dir));
        ASSERT_EQ(r.status, 0) << r.output;
        std::string img = slurp(out("p.img"));
        uint32_t block = get16((const uint8_t *)img.data() + HDR_BLOCK_SIZE);
        if (row.paged) {
            EXPECT_EQ(block, 4096u);
            // The same bound as the rule under test, in whole numbers: for a smallest image of
            // 1050000 bytes it allows 1050000 + 65625.
            EXPECT_LE(img.size(), smallest + smallest / 16);
            EXPECT_NE(r.output.find("blocks of 4096)\n"), std::string::npos) << r.output;
        } else {
            EXPECT_LT(block, 4096u);
        }
        with_mounted(img, [&] {
            for (const auto &[path, data] : row.site) EXPECT_EQ(read_back("www/" + path), data) << path;
        });
        // A size equal to the smallest image leaves no room for growth. Even the sites that took
        // blocks of 4096 above must fall back to smaller ones here and still hold the same files.
        r = run_tool("--size " + std::to_string(smallest) + " -o " + quote(out("s.img")) + " " + quote(dir));
        ASSERT_EQ(r.status, 0) << r.output;
        std::string exact = slurp(out("s.img"));
        EXPECT_EQ(exact.size(), smallest);
        EXPECT_LT(get16((const uint8_t *)exact.data() + HDR_BLOCK_SIZE), 4096u) << "the smaller blocks fit it";
        with_mounted(exact, [&] {
            for (const auto &[path, data] : row.site) EXPECT_EQ(read_back("www/" + path), data) << path;
        });
    }
}

TEST_F(Mkimage, EmptyDirectory) {
    fsys::path dir = tree("empty", {});
    run_result r = run_tool("--list -o " + quote(out("e.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    // The root's folder is packed but not counted: the summary says 0 folders, although www is
    // found in the mounted image below.
    EXPECT_NE(r.output.find("0 files, 0 folders, 0 bytes under www/"), std::string::npos) << r.output;
    std::string img = slurp(out("e.img"));
    EXPECT_EQ(img.size(), 2 * 128u) << "a trimmed image keeps two blocks";
    with_mounted(img, [&] {
        fs_info info;
        ASSERT_EQ(fs_stat("www", &info), 0);
        EXPECT_EQ(info.attributes, FS_ATTR_DIRECTORY);
        fs_find_data found;
        EXPECT_EQ(fs_find_first("www/*", &found), -1) << "nothing inside";
    });
}

TEST_F(Mkimage, ListAndHelp) {
    // The names are chosen so that folding matters. By plain bytes A0.txt would come before a/,
    // since 'A' is less than 'a'. With letters folded the next characters decide, and '/' (47)
    // comes before '0' (48), so the folder a and its content are listed first.
    fsys::path dir = tree("site", {{"b.txt", "b"}, {"a/", ""}, {"a/z.txt", "z"}, {"A0.txt", "0"}});
    run_result r = run_tool("--list -o " + quote(out("l.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0);
    // The drive's name order: letters folded, a folder right before what it holds.
    EXPECT_EQ(r.output.substr(0, r.output.find("ombrix-mkimage:")), "www/a/\nwww/a/z.txt\nwww/A0.txt\nwww/b.txt\n");
    r = run_tool("--help");
    EXPECT_EQ(r.status, 0);
    for (const char *word : {"usage: ombrix-mkimage", "--root NAME", "--size BYTES", "--c-source NAME", "--list",
                             "--no-follow", "--mtime SECONDS", "--gzip", "Symbolic links are followed"})
        EXPECT_NE(r.output.find(word), std::string::npos) << word;
    // Usage errors end with 2, apart from the 1 of a site that is refused, so a build script can
    // tell a wrong call from a wrong tree. The rows without quote hold no characters special to
    // the shell.
    const struct {
        std::string args;
        const char *says;
    } usage_rows[] = {
        {"", "no DIR to pack"},           {quote(dir.string()), "no output file"},
        {"-o x.img a b", "only one DIR"}, {"--bogus -o x.img " + quote(dir.string()), "unknown option --bogus"},
        {"-o", "-o needs a file name"},
    };
    for (const auto &row : usage_rows) {
        r = run_tool(row.args);
        EXPECT_EQ(r.status, 2) << row.args;
        EXPECT_NE(r.output.find(row.says), std::string::npos) << row.args << ": " << r.output;
    }
}

// ------------------------------------------------------------- refusals ----

TEST_F(Mkimage, RefusedNamesAreNamedAndNothingIsWritten) {
    const std::string long_name(252, 'n');                 // www/ + 252 characters: one too many
    // Under the root w the name in the drive has 2 + 253 = 255 characters and fits, so only the
    // limit of 252 for a request can refuse it.
    const std::string deep = "d/" + std::string(251, 'q'); // 253 below a root of one letter
    // The tab and the byte ff are checked from the colon on, so these rows leave open how the tool
    // prints such a name. The two rows about letter case need a host file system that keeps
    // Index.html and index.html apart.
    const struct {
        std::map<std::string, std::string> files;
        std::string root;
        std::string says;
    } rows[] = {
        {{{"a?b.txt", ""}}, "www", "a?b.txt: the drive cannot hold a name with the wildcard '?'"},
        {{{"sub/st*r.txt", ""}}, "www", "sub/st*r.txt: the drive cannot hold a name with the wildcard '*'"},
        {{{"back\\slash.txt", ""}}, "www", "back\\slash.txt: the drive cannot hold a name with a backslash"},
        {{{"tab\there.txt", ""}}, "www", ": the drive cannot hold a name with a control character"},
        {{{" lead.txt", ""}}, "www", " lead.txt: the drive cannot hold a name with a leading space"},
        {{{"bad\xff.txt", ""}}, "www", ": the drive cannot hold a name with bytes that are not UTF-8"},
        {{{"Index.html", "1"}, {"index.html", "2"}},
         "www",
         "Index.html and index.html: the names differ only in letter case"},
        {{{"img/a.png", ""}, {"IMG/b.png", ""}}, "www", "IMG and img: the names differ only in letter case"},
        {{{long_name, ""}}, "www", long_name + ": its name in the drive, www/..., has 256 characters; at most 255 fit"},
        {{{deep, ""}}, "w", deep + ": 253 characters are too long for a request (at most 252)"},
    };
    for (const auto &row : rows) {
        // tree adds to a folder that exists, so without this the bad names of earlier rows would
        // still be there and each row would test more than its own.
        fsys::remove_all(tmp / "bad");
        fsys::path dir = tree("bad", row.files);
        run_result r = run_tool("--root " + row.root + " -o " + quote(out("bad.img")) + " " + quote(dir));
        EXPECT_EQ(r.status, 1) << row.says;
        EXPECT_NE(r.output.find(row.says), std::string::npos) << "want: " << row.says << "\ngot: " << r.output;
        EXPECT_FALSE(fsys::exists(out("bad.img"))) << row.says;
    }
    // The longest names that fit are packed and found again.
    fsys::path dir = tree("ok", {{std::string(251, 'n'), "longest"}});
    // www/ and 251 characters make 255, the most the drive holds and one less than the refused
    // row.
    ASSERT_EQ(run_tool("-o " + quote(out("ok.img")) + " " + quote(dir)).status, 0);
    with_mounted(slurp(out("ok.img")), [&] { EXPECT_EQ(read_back("www/" + std::string(251, 'n')), "longest"); });
    // d/ and 250 characters make 252, the most a request can carry; with w/ in front the name has
    // 254 and is clear of the drive's own limit.
    dir = tree("ok2", {{"d/" + std::string(250, 'q'), "deepest"}});
    ASSERT_EQ(run_tool("--root w -o " + quote(out("ok2.img")) + " " + quote(dir)).status, 0);
    with_mounted(slurp(out("ok2.img")), [&] { EXPECT_EQ(read_back("w/d/" + std::string(250, 'q')), "deepest"); });
}

// With --no-follow every link is refused, as special files always are.
TEST_F(Mkimage, LinksAndSpecialFilesAreRefused) {
    fsys::path dir = tree("site", {{"index.html", "x"}, {"real/a.txt", "a"}});
    // The kinds differ in what the link leads to, yet the message is the same for the three links:
    // with --no-follow the target is not looked at, so a dangling link is no special case.
    const struct {
        const char *name;
        int kind; // 0 link to a file, 1 link to a folder, 2 dangling link, 3 FIFO
        const char *says;
    } rows[] = {
        {"file-link.html", 0, "is a symbolic link; links are not followed"},
        {"folder-link", 1, "is a symbolic link; links are not followed"},
        {"dangling", 2, "is a symbolic link; links are not followed"},
        {"pipe", 3, "is neither a folder nor a regular file"},
    };
    for (const auto &row : rows) {
        fsys::path p = dir / row.name;
        if (row.kind == 0) fsys::create_symlink(dir / "index.html", p);
        if (row.kind == 1) fsys::create_directory_symlink(dir / "real", p);
        if (row.kind == 2) fsys::create_symlink(dir / "nowhere", p);
        if (row.kind == 3) {
            // Opening a FIFO for reading waits for a writer, and none comes here. The tool has to
            // refuse it by its type; an attempt to read it would hang the test.
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        }
        run_result r = run_tool("--no-follow -o " + quote(out("l.img")) + " " + quote(dir));
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_NE(r.output.find(p.string() + ": " + row.says), std::string::npos) << r.output;
        EXPECT_FALSE(fsys::exists(out("l.img")));
        // Removed again so that the next row meets a single refusal and the last run below finds a
        // tree with nothing to refuse.
        fsys::remove(p);
    }
    // DIR itself may be a link to the site.
    fsys::create_directory_symlink(dir, tmp / "site-link");
    // --no-follow covers what lies inside the site. The folder named on the command line is still
    // resolved when it is a link itself.
    EXPECT_EQ(run_tool("--no-follow -o " + quote(out("l.img")) + " " + quote(tmp / "site-link")).status, 0);
}

TEST_F(Mkimage, MissingOrWrongDirectory) {
    spit(tmp / "a-file", "x");
    // Both messages start with the path as it was given, so the wrong argument can be seen at once
    // in the output of a build.
    const struct {
        fsys::path dir;
        std::string says;
    } rows[] = {
        {tmp / "missing", (tmp / "missing").string() + ": no such folder"},
        {tmp / "a-file", (tmp / "a-file").string() + ": is not a folder"},
    };
    for (const auto &row : rows) {
        run_result r = run_tool("-o " + quote(out("m.img")) + " " + quote(row.dir));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
    }
    fsys::path dir = tree("site", {{"index.html", "x"}});
    // The tool does not make missing folders for its output. The site itself is good, so the
    // status of 1 comes from the output file alone.
    run_result r = run_tool("-o " + quote(tmp / "no/such/dir/x.img") + " " + quote(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("x.img: cannot be written"), std::string::npos) << r.output;
}

// Links are followed: the target's file or folder under the link's name,
// wherever the target lies, through links to links, the same folder twice.
TEST_F(Mkimage, LinksAreFollowed) {
    fsys::path dir = tree("site", {{"index.html", "x"}, {"real/c.txt", "c"}});
    // Lies beside the site and not in it, so its files can only come into the image through the
    // links below.
    tree("outside", {{"a.js", "var a;"}, {"sub/b.css", "b {}"}});
    fsys::create_directory_symlink(tmp / "outside", dir / "shared"); // a folder outside DIR
    fsys::create_symlink("../outside/a.js", dir / "doc.js");         // a relative one leaving DIR
    // A relative target counts from the folder that holds the link, so this leads to site/shared,
    // itself a link to the folder outside.
    fsys::create_directory_symlink("shared", dir / "again");         // a link to a link
    fsys::create_directory_symlink(tmp / "outside", dir / "twice");  // the same folder again
    fsys::create_directory_symlink("real", dir / "inner");           // a folder inside DIR
    fsys::create_symlink("real/c.txt", dir / "c-link.txt");
    run_result r = run_tool("-o " + quote(out("l.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    // A linked file counts once for each path that leads to it: index.html, real/c.txt, doc.js,
    // c-link.txt and inner/c.txt make 5, and two each under shared, again and twice make 11. The
    // folders are real, inner, those three and the sub in each of the three, 8 in all.
    EXPECT_NE(r.output.find("11 files, 8 folders"), std::string::npos) << r.output;
    with_mounted(slurp(out("l.img")), [&] {
        const struct {
            const char *name, *data;
        } rows[] = {
            {"www/index.html", "x"},      {"www/shared/a.js", "var a;"},   {"www/shared/sub/b.css", "b {}"},
            {"www/doc.js", "var a;"},     {"www/again/a.js", "var a;"},    {"www/again/sub/b.css", "b {}"},
            {"www/twice/a.js", "var a;"}, {"www/twice/sub/b.css", "b {}"}, {"www/real/c.txt", "c"},
            {"www/inner/c.txt", "c"},     {"www/c-link.txt", "c"},
        };
        for (const auto &row : rows) EXPECT_EQ(read_back(row.name), row.data) << row.name;
        fs_info info;
        ASSERT_EQ(fs_stat("www/shared", &info), 0);
        EXPECT_EQ(info.attributes, FS_ATTR_DIRECTORY) << "a link to a folder is a folder";
    });
    // The same tree without links refuses each of them, all named.
    r = run_tool("--no-follow -o " + quote(out("n.img")) + " " + quote(dir));
    EXPECT_EQ(r.status, 1);
    // Names only the links at the top of the site. What lies behind them is not reported, since
    // the walk does not enter a link it refuses.
    for (const char *name : {"again", "c-link.txt", "doc.js", "inner", "shared", "twice"})
        EXPECT_NE(r.output.find((dir / name).string() + ": is a symbolic link; links are not followed"),
                  std::string::npos)
            << name << ": " << r.output;
    EXPECT_FALSE(fsys::exists(out("n.img")));
}

// A link to a folder that holds it is a loop, whether it lies inside DIR,
// above it, or is reached back through a folder outside; links that lead to
// each other or to nothing are refused too.
TEST_F(Mkimage, LoopsAndLinksToNothingAreRefused) {
    fsys::path dir = tree("site", {{"ok.txt", "ok"}, {"sub/", ""}});
    tree("outside", {{"o.txt", "o"}});
    // Leads from sub back to the site folder, which holds sub: a loop of two levels, where self
    // below is a loop of one.
    fsys::create_directory_symlink("..", dir / "sub/up");
    fsys::create_directory_symlink(".", dir / "self");
    fsys::create_directory_symlink(tmp, dir / "parent");
    fsys::create_directory_symlink(dir, dir / "sub/deep");
    // Met only by way of the link out below, which is why the message names out/back. Being
    // outside the site is no reason to refuse a folder; leading back to one that is being walked
    // is.
    fsys::create_directory_symlink(dir, tmp / "outside/back");
    fsys::create_directory_symlink(tmp / "outside", dir / "out");
    // These two lead to each other and reach no file or folder, so they get a message of their
    // own, with the next link named in brackets.
    fsys::create_symlink("pong", dir / "ping");
    fsys::create_symlink("ping", dir / "pong");
    fsys::create_symlink("nowhere", dir / "gone");
    measured_run r = run_measured({"-o", out("loop.img").string(), dir.string()});
    EXPECT_EQ(r.status, 1);
    std::string d = dir.string();
    // The whole output is compared, so both the set of messages and their order are fixed. They
    // come sorted by path and not in the order in which the links were made, which keeps the text
    // the same on file systems that list folders differently.
    std::string want = "ombrix-mkimage: " + d + "/gone: is a symbolic link to nothing (nowhere)\n" +
                       "ombrix-mkimage: " + d + "/out/back: is a symbolic link to a folder that holds it (a loop)\n" +
                       "ombrix-mkimage: " + d + "/parent: is a symbolic link to a folder that holds it (a loop)\n" +
                       "ombrix-mkimage: " + d + "/ping: is a symbolic link in a loop of links (pong)\n" +
                       "ombrix-mkimage: " + d + "/pong: is a symbolic link in a loop of links (ping)\n" +
                       "ombrix-mkimage: " + d + "/self: is a symbolic link to a folder that holds it (a loop)\n" +
                       "ombrix-mkimage: " + d + "/sub/deep: is a symbolic link to a folder that holds it (a loop)\n" +
                       "ombrix-mkimage: " + d + "/sub/up: is a symbolic link to a folder that holds it (a loop)\n";
    EXPECT_EQ(r.output, want);
    EXPECT_FALSE(fsys::exists(out("loop.img")));
}

// One run names every refusal of the walk and of the names, then writes
// nothing.
TEST_F(Mkimage, EveryRefusalIsNamedInOneRun) {
    // fine.txt is the only entry at the top with nothing wrong and must not be named. The two
    // folders sub/IMG and sub/img are empty, so their clash has to be found from the folders and
    // not from files in them.
    fsys::path dir = tree("site", {{"a?b.txt", ""},
                                   {"fine.txt", "fine"},
                                   {"Index.html", "1"},
                                   {"index.html", "2"},
                                   {"sub/st*r.txt", ""},
                                   {"sub/IMG/", ""},
                                   {"sub/img/", ""},
                                   {std::string(252, 'n'), ""}});
    fsys::create_symlink("nowhere", dir / "gone");
    ASSERT_EQ(mkfifo((dir / "sub/pipe").c_str(), 0600), 0);
    { std::ofstream(dir / "sub/huge.bin"); }
    fsys::resize_file(dir / "sub/huge.bin", 4400000000ull); // sparse: nothing to read
    measured_run r = run_measured({"-o", out("all.img").string(), dir.string()});
    EXPECT_EQ(r.status, 1);
    std::string d = dir.string();
    // The messages come in three groups, each sorted: what the walk finds on the host, with full
    // paths; names the drive cannot hold, with paths inside the site; and pairs that differ only
    // in letter case. A problem in an early group must not hide the later ones.
    std::string want =
        "ombrix-mkimage: " + d + "/gone: is a symbolic link to nothing (nowhere)\n" + "ombrix-mkimage: " + d +
        "/sub/huge.bin: a file of 4400000000 bytes is too large (at most 2 GiB - 1)\n" + "ombrix-mkimage: " + d +
        "/sub/pipe: is neither a folder nor a regular file\n" +
        "ombrix-mkimage: a?b.txt: the drive cannot hold a name with the wildcard '?'\n" +
        "ombrix-mkimage: " + std::string(252, 'n') +
        ": its name in the drive, www/..., has 256 characters; at most 255 fit\n" +
        "ombrix-mkimage: sub/st*r.txt: the drive cannot hold a name with the wildcard '*'\n" +
        "ombrix-mkimage: Index.html and index.html: the names differ only in letter case, which the drive ignores\n" +
        "ombrix-mkimage: sub/IMG and sub/img: the names differ only in letter case, which the drive ignores\n";
    EXPECT_EQ(r.output, want);
    EXPECT_FALSE(fsys::exists(out("all.img")));
}

// Sizes are known before anything is read: a file of 2 GiB or more, and a
// site that no 32-bit image holds, are refused at once, sparse or not.
TEST_F(Mkimage, TooLargeIsRefusedFromTheSizes) {
    // 2147483648 is the first size past the limit. As a signed 32-bit number it and 2200000000
    // would be negative, and 4400000000 cut to 32 bits would look like 105032704, a size that
    // fits. In the last row each file fits, but together they have 4500000000 bytes, more than
    // 4294967295.
    const struct {
        std::vector<uint64_t> sizes;
        std::string says;
    } rows[] = {
        {{2147483648ull}, "f0.bin: a file of 2147483648 bytes is too large (at most 2 GiB - 1)"},
        {{2200000000ull}, "f0.bin: a file of 2200000000 bytes is too large (at most 2 GiB - 1)"},
        {{4400000000ull}, "f0.bin: a file of 4400000000 bytes is too large (at most 2 GiB - 1)"},
        {{1500000000ull, 1500000000ull, 1500000000ull}, "more than an image can hold (4 GiB - 1)"},
    };
    for (const auto &row : rows) {
        fsys::remove_all(tmp / "big");
        fsys::path dir = tree("big", {});
        for (size_t i = 0; i < row.sizes.size(); i++) {
            fsys::path f = dir / ("f" + std::to_string(i) + ".bin");
            { std::ofstream(f) << "head"; }
            // Growing a file this way writes no data, so on a file system with sparse files the
            // rows take hardly any disk space; the four bytes written before are the only content.
            fsys::resize_file(f, row.sizes[i]);
        }
        measured_run r = run_measured({"-o", out("big.img").string(), dir.string()});
        EXPECT_EQ(r.status, 1) << row.says;
        EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
        EXPECT_FALSE(fsys::exists(out("big.img")));
        // At once: a read of the file, let alone of 2 GB of memory, takes
        // seconds.
        EXPECT_LT(r.seconds, 2.0 * SLOWER) << row.says;
        // 16 MB, far below the size of a single file in the table, so a tool that loaded one
        // before refusing it would fail here.
        EXPECT_LT(r.max_rss_kb, 16 * 1024L * SLOWER) << row.says;
    }
}

// A 100 MB file goes from the host file into the image a block at a time:
// the tool's memory stays a few MB, with the image written as it goes.
TEST_F(Mkimage, LargeFileIsPackedInLittleMemory) {
    const uint32_t size = 100000000;
    fsys::path dir = tree("large", {{"index.html", "<p>large</p>"}});
    // Computes a byte from its offset alone, so the content can be checked later without a second
    // copy in memory. The product wraps at 32 bits and its top byte is taken: offsets 0, 1 and 2
    // give 0, 158 and 60. A block read from the wrong place therefore shows up as wrong bytes.
    auto byte_at = [](uint32_t i) { return (char)((i * 2654435761u) >> 24); };
    {
        // The stream lives in a block of its own so that it is flushed and closed before the tool
        // starts to read the file.
        std::ofstream f(dir / "video.bin", std::ios::binary);
        std::string chunk(1 << 20, 0);
        for (uint32_t at = 0; at < size; at += (uint32_t)chunk.size()) {
            // The size is not a whole number of chunks: 95 of them make 99614720 bytes, and the
            // last round writes the remaining 385280.
            uint32_t n = std::min<uint32_t>((uint32_t)chunk.size(), size - at);
            for (uint32_t i = 0; i < n; i++) chunk[i] = byte_at(at + i);
            f.write(chunk.data(), n);
        }
    }
    measured_run r = run_measured({"-o", out("large.img").string(), dir.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    printf("100 MB file: peak memory %ld KB, %.2f s\n", r.max_rss_kb, r.seconds);
    EXPECT_LT(r.max_rss_kb, 12 * 1024L * SLOWER) << "the whole file or image held in memory";
    // Reading the whole image here does not touch the measurement, which covers the child alone
    // and is already over.
    std::string img = slurp(out("large.img"));
    EXPECT_GT(img.size(), (size_t)size);
    with_mounted(img, [&] {
        int32_t h = fs_open("www/video.bin", FS_READ_ONLY);
        ASSERT_GE(h, 0);
        std::string buf(1 << 16, 0);
        // Differences are added up and checked once. An expectation for each byte would mean 100
        // million checks and, after an early fault, as many messages.
        uint32_t at = 0, wrong = 0;
        for (int32_t n; (n = fs_read(h, buf.data(), (int32_t)buf.size())) > 0; at += (uint32_t)n)
            for (int32_t i = 0; i < n; i++) wrong += buf[(size_t)i] != byte_at(at + (uint32_t)i);
        fs_close(h);
        EXPECT_EQ(at, size);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(read_back("www/index.html"), "<p>large</p>");
    });
}

// 10,000 files in 100 folders pack in time linear in their number (the
// bound is loose: a walk over all names per name took seconds), and every
// one of them is found in the mounted image, which the drive looks up
// through its name index.
TEST_F(Mkimage, TenThousandFilesInLinearTime) {
    fsys::path dir = tmp / "many";
    // Content and name both follow from the two numbers, so the file d7/f42.txt holds 7/42 and a
    // lookup that lands on the wrong entry can be noticed.
    for (int d = 0; d < 100; d++) {
        fsys::create_directories(dir / ("d" + std::to_string(d)));
        for (int f = 0; f < 100; f++)
            std::ofstream(dir / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt")) << d << "/" << f;
    }
    measured_run r = run_measured({"-o", out("many.img").string(), dir.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    printf("10,000 files: %.2f s\n", r.seconds);
    EXPECT_NE(r.output.find("10000 files, 100 folders"), std::string::npos) << r.output;
    EXPECT_LT(r.seconds, 3.0 * SLOWER);
    with_mounted(slurp(out("many.img")), [&] {
        // Looks into the drive's own state, since lookups alone would also succeed without an
        // index, only more slowly. The sum is 1 + 100 + 10000, so no entry may lie outside the
        // sorted part.
        EXPECT_EQ(fs_state.drives[0].sorted, 10101u) << "the root, 100 folders, 10,000 files, in the drive's order";
        EXPECT_NE(fs_state.drives[0].index.first_block, 0u) << "and their name index";
        uint32_t missing = 0;
        for (int d = 0; d < 100; d++) {
            for (int f = 0; f < 100; f++) {
                std::string name = "www/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
                // The drive ignores letter case, so the same entry must also be found under its
                // name in capitals, through the same index.
                std::string upper = "WWW/D" + std::to_string(d) + "/F" + std::to_string(f) + ".TXT";
                fs_info info;
                std::string data = std::to_string(d) + "/" + std::to_string(f);
                // A found name also has to have the right size, such as 5 bytes for 99/99.
                // Failures are counted and checked once after the loops, which keeps a broken
                // index from printing 20,000 messages.
                missing += fs_stat(name.c_str(), &info) != 0 || info.size != data.size();
                missing += fs_stat(upper.c_str(), &info) != 0;
            }
        }
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(read_back("www/d99/f99.txt"), "99/99");
        fs_info info;
        // One step past the last folder and, in the next line, past the last file: names close to
        // real ones must be reported as missing and not matched to a neighbour.
        EXPECT_EQ(fs_stat("www/d100/f0.txt", &info), -1);
        EXPECT_EQ(fs_stat("www/d9/f100.txt", &info), -1);
    });
}

#if MKIMAGE_GZIP
std::string gunzip(const std::string &gz) {
    z_stream z{};
    // 15 is the largest window that deflate uses, and the added 16 tells zlib to expect a gzip
    // header and trailer and nothing else.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad>";
    std::string out;
    char buf[4096];
    z.next_in = (Bytef *)gz.data();
    z.avail_in = (uInt)gz.size();
    int rc;
    // Runs while zlib reports Z_OK. At the end of the stream it gives Z_STREAM_END; input that is
    // cut short ends in an error code once no more progress can be made, so the loop does not
    // spin.
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    // The content counts only when the stream ended properly, with its checksum verified, and no
    // bytes were left behind it.
    return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<bad>";
}
#endif

// --gzip stores NAME.gz beside each file of a type that compresses when it
// comes out at least 10 % smaller; a NAME.gz of the site is kept; the bytes
// are the same every time.
TEST_F(Mkimage, GzipStoresSmallerCopiesBeside) {
#if !MKIMAGE_GZIP
    GTEST_SKIP() << "ombrix-mkimage built without zlib";
#else
    std::string page, noise;
    for (int i = 0; i < 300; i++) page += "<p>line " + std::to_string(i) + " of a page that compresses</p>\n";
    // A fixed seed gives the same numbers on every run, since the standard defines this
    // generator's output. The top byte of each number makes noise that deflate cannot shrink.
    std::mt19937 random(7); // bytes that do not compress
    for (int i = 0; i < 5000; i++) noise.push_back((char)(random() >> 24));
    // logo.png holds the same text as index.html and would compress well, so only its type keeps
    // it out. UPPER.HTML shows that the type is told without regard to letter case, and own.js
    // that a copy supplied by the site stops the tool from making one.
    fsys::path dir = tree("site", {{"index.html", page},
                                   {"UPPER.HTML", page + page},
                                   {"tiny.css", "b{}"},
                                   {"sub/noise.js", noise},
                                   {"logo.png", page},
                                   {"own.js", page},
                                   {"own.js.gz", "mine"},
                                   {"empty.txt", ""}});
    // Both runs get the same --mtime, so a difference between the two images could only come from
    // the compressed data or the layout.
    run_result r = run_tool("--gzip --mtime 5 -o " + quote(out("g.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("--gzip: 2 of 4 files stored compressed beside them too"), std::string::npos) << r.output;
    ASSERT_EQ(run_tool("--gzip --mtime 5 -o " + quote(out("h.img")) + " " + quote(dir)).status, 0);
    EXPECT_EQ(slurp(out("g.img")), slurp(out("h.img"))) << "the same bytes every time";
    with_mounted(slurp(out("g.img")), [&] {
        for (const auto &[name, data] :
             {std::pair<std::string, std::string>{"index.html", page}, {"UPPER.HTML", page + page}}) {
            std::string gz = read_back("www/" + name + ".gz");
            EXPECT_EQ(gunzip(gz), data) << name;
            // At least 10 % smaller, written without fractions: for a file of 1000 bytes a copy of
            // 900 passes and one of 901 does not.
            EXPECT_LE(gz.size() * 10, data.size() * 9) << name;
            // No time, name or host in the header: 1f 8b, deflate, no flags,
            // mtime 0, extra flags, OS unknown.
            ASSERT_GE(gz.size(), 10u);
            // The length of 8 is given because the text holds zero bytes, at the first of which a
            // plain literal would end. Byte 8, the extra flags, is left out of the check.
            EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)) << name;
            // char may be signed, and 255 would then compare as -1; the cast avoids that.
            EXPECT_EQ((uint8_t)gz[9], 255u) << name;
            EXPECT_EQ(read_back("www/" + name), data) << "the file itself stays";
        }
        // The reasons differ: too small to gain, noise, a type that is not compressed, empty, and
        // a .gz that must not be compressed once more.
        for (const char *none :
             {"www/tiny.css.gz", "www/sub/noise.js.gz", "www/logo.png.gz", "www/empty.txt.gz", "www/own.js.gz.gz"}) {
            fs_info info;
            EXPECT_EQ(fs_stat(none, &info), -1) << none;
        }
        EXPECT_EQ(read_back("www/own.js.gz"), "mine") << "the site's own is kept";
    });
    // Without --gzip nothing is added.
    r = run_tool("--list -o " + quote(out("n.img")) + " " + quote(dir));
    EXPECT_EQ(r.output.find("index.html.gz"), std::string::npos) << r.output;
#endif
}

// A file listed by the walk but gone when its turn to be read comes.
fsys::path victim;
// The hook is told only the path about to be read, so the file to remove is kept in a variable
// outside it. Other paths pass through untouched, which lets a.txt be read as usual.
void remove_victim(const std::string &path) {
    if (path == victim.string()) fsys::remove(victim);
}

TEST_F(Mkimage, FileThatVanishesWhilePacking) {
    fsys::path dir = tree("site", {{"a.txt", "a"}, {"b.txt", "b"}});
    victim = dir / "b.txt";
    mkimage_test.before_read = remove_victim;
    // Calls the packer's reading step directly, so the error is the bare text, without the tool's
    // name that the command line puts in front of its messages.
    mkimage_tree t;
    std::string error;
    EXPECT_EQ(mkimage_read_dir(dir.string(), &t, &error), -1);
    EXPECT_EQ(error, victim.string() + ": the file vanished while packing");
}

} // namespace
