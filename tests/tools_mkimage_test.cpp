// ombrix-mkimage as its users run it: trees built on the host, the real tool
// run on them, and its images mounted and read back.  Tables of refused
// names and sizes, determinism, --root, --size, --list, the C source, an
// empty directory, symbolic links (refused) and a file that vanishes while
// the site is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ramdrive/fs_internal.h"
#include "tools/mkimage/mkimage.h"

namespace fsys = std::filesystem;

namespace {

struct run_result {
    int status = -1; // exit status
    std::string output; // stdout and stderr
};

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

run_result run_tool(const std::string &args) {
    run_result r;
    std::string cmd = std::string(MKIMAGE_BINARY) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string slurp(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fsys::path &p, const std::string &data) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A scratch directory of its own for each test.
class Mkimage : public ::testing::Test {
  protected:
    fsys::path tmp;
    void SetUp() override {
        char pattern[] = "/tmp/mkimage_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
    }
    void TearDown() override {
        mkimage_before_read = nullptr;
        fsys::remove_all(tmp);
    }
    // Builds a tree: names ending in '/' are folders, the others files.
    fsys::path tree(const std::string &name, const std::map<std::string, std::string> &entries) {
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
    for (int i = 0; i < 70000; i++) binary.push_back((char)(i * 131 % 251));
    return {{"index.html", "<h1>hi</h1>\n"},
            {"css/site.css", "body { color: red }\n"},
            {"img/", ""},
            {"img/logo.bin", binary},
            {"docs/deep/er/x.txt", "deep"},
            {"empty.txt", ""},
            {"my file.txt", "spaces inside are fine"},
            {"gr\xc3\xbc\xc3\x9f" "e.txt", "a UTF-8 name"}};
}

// Mounts `image` write-protected on a module without drives and hands it to
// `check`; the module is shut down afterwards.
template <class F> void with_mounted(const std::string &image, F check) {
    ASSERT_EQ(fs_init(0, 0, 0), 0);
    ASSERT_EQ(fs_mount(image.data(), 1), 0);
    check();
    fs_shutdown();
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
    EXPECT_EQ(r.output, "ombrix-mkimage: 7 files, 5 folders, 70070 bytes under www/ -> " + out("site.img").string() +
                            ": image of " + std::to_string(img.size()) + " bytes (" +
                            std::to_string(img.size() / 256) + " blocks of 256)\n");
    const uint8_t *p = (const uint8_t *)img.data();
    EXPECT_EQ(hdr_image_size(p), img.size());
    EXPECT_EQ(get32(p + HDR_FREE_BLOCKS), 0u) << "not one block to spare";
    with_mounted(img, [&] {
        for (const auto &[path, data] : site) {
            std::string name = "www/" + path;
            fs_info info;
            if (path.back() == '/') {
                name.pop_back();
                ASSERT_EQ(fs_stat(name.c_str(), &info), 0) << name;
                EXPECT_EQ(info.attributes, FS_ATTR_DIRECTORY) << name;
            } else {
                EXPECT_EQ(read_back(name), data) << name;
                ASSERT_EQ(fs_stat(name.c_str(), &info), 0) << name;
                EXPECT_EQ(info.attributes, FS_ATTR_FILE_READ_ONLY);
                EXPECT_EQ(info.date, 1980u | 1u << 16 | 1u << 24) << "the fixed stamp";
                EXPECT_EQ(info.time, 0u);
            }
        }
        fs_info info;
        EXPECT_EQ(fs_stat("www/docs/deep", &info), 0) << "folders that hold only folders are there too";
        mkimage_stats counted;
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
    EXPECT_FALSE(fsys::exists(out("small.img")));
}

TEST_F(Mkimage, SameTreeSameBytes) {
    fsys::path a = tree("a", sample_site());
    fsys::path b = tree("elsewhere/b", sample_site());
    ASSERT_EQ(run_tool("-o " + quote(out("1.img")) + " " + quote(a)).status, 0);
    // Other times, another place, the same content.
    fsys::last_write_time(a / "index.html", fsys::file_time_type::clock::now() - std::chrono::hours(100));
    sleep(1);
    ASSERT_EQ(run_tool("-o " + quote(out("2.img")) + " " + quote(a)).status, 0);
    ASSERT_EQ(run_tool("-o " + quote(out("3.img")) + " " + quote(b)).status, 0);
    std::string one = slurp(out("1.img"));
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(slurp(out("2.img")), one);
    EXPECT_EQ(slurp(out("3.img")), one);
    ASSERT_EQ(run_tool("--c-source site -o " + quote(out("1.c")) + " " + quote(a)).status, 0);
    ASSERT_EQ(run_tool("--c-source site -o " + quote(out("2.c")) + " " + quote(b)).status, 0);
    EXPECT_EQ(slurp(out("1.c")), slurp(out("2.c")));
    // A changed byte changes the image.
    spit(b / "css/site.css", "body { color: blue }\n");
    ASSERT_EQ(run_tool("-o " + quote(out("4.img")) + " " + quote(b)).status, 0);
    EXPECT_NE(slurp(out("4.img")), one);
}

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
    size_t at = text.find("] = {");
    for (size_t p = text.find("0x", at); p != std::string::npos && p < text.find("};", at); p = text.find("0x", p + 4))
        bytes.push_back((char)std::stoi(text.substr(p + 2, 2), nullptr, 16));
    EXPECT_EQ(bytes, img);
    for (const char *bad : {"1abc", "a-b", "a b", ""}) {
        r = run_tool(std::string("--c-source ") + quote(bad) + " -o " + quote(out("bad.c")) + " " + quote(dir));
        EXPECT_EQ(r.status, 2) << bad;
    }
}

TEST_F(Mkimage, RootOption) {
    fsys::path dir = tree("site", {{"index.html", "x"}, {"sub/a.txt", "a"}});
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
        if (row.status != 0) continue;
        with_mounted(slurp(out("r.img")), [&] {
            fs_info info;
            EXPECT_EQ(fs_stat(row.file, &info), 0) << row.root;
            EXPECT_EQ(fs_stat("www", &info), -1) << row.root;
        });
    }
}

TEST_F(Mkimage, SizeOption) {
    fsys::path dir = tree("site", {{"index.html", std::string(3000, 'i')}});
    run_result r = run_tool("--size 100000 -o " + quote(out("big.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string img = slurp(out("big.img"));
    EXPECT_EQ(img.size(), 100000u);
    with_mounted(img, [&] { EXPECT_EQ(read_back("www/index.html"), std::string(3000, 'i')); });
    r = run_tool("--size 1000 -o " + quote(out("tiny.img")) + " " + quote(dir));
    EXPECT_EQ(r.status, 1);
    std::string needs = "the site needs ";
    size_t at = r.output.find(needs);
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string exact = r.output.substr(at + needs.size(), r.output.find(' ', at + needs.size()) - at - needs.size());
    r = run_tool("--size " + exact + " -o " + quote(out("exact.img")) + " " + quote(dir));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(std::to_string(slurp(out("exact.img")).size()), exact);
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
    for (int i = 0; i < 200; i++) many_small["f" + std::to_string(i) + ".txt"] = std::string(100, 'a' + i % 26);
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
        uint64_t smallest = std::stoull(r.output.substr(at + needs.size()));
        EXPECT_EQ(r.output.find("blocks of 4096)"), std::string::npos) << "it names the smaller blocks: " << r.output;
        r = run_tool("-o " + quote(out("p.img")) + " " + quote(dir));
        ASSERT_EQ(r.status, 0) << r.output;
        std::string img = slurp(out("p.img"));
        uint32_t block = get16((const uint8_t *)img.data() + HDR_BLOCK_SIZE);
        if (row.paged) {
            EXPECT_EQ(block, 4096u);
            EXPECT_LE(img.size(), smallest + smallest / 16);
            EXPECT_NE(r.output.find("blocks of 4096)\n"), std::string::npos) << r.output;
        } else {
            EXPECT_LT(block, 4096u);
        }
        with_mounted(img, [&] {
            for (const auto &[path, data] : row.site) EXPECT_EQ(read_back("www/" + path), data) << path;
        });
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
    fsys::path dir = tree("site", {{"b.txt", "b"}, {"a/", ""}, {"a/z.txt", "z"}, {"A0.txt", "0"}});
    run_result r = run_tool("--list -o " + quote(out("l.img")) + " " + quote(dir));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output.substr(0, r.output.find("ombrix-mkimage:")), "www/A0.txt\nwww/a/\nwww/a/z.txt\nwww/b.txt\n");
    r = run_tool("--help");
    EXPECT_EQ(r.status, 0);
    for (const char *word : {"usage: ombrix-mkimage", "--root NAME", "--size BYTES", "--c-source NAME", "--list",
                             "Symbolic links"})
        EXPECT_NE(r.output.find(word), std::string::npos) << word;
    const struct {
        std::string args;
        const char *says;
    } usage_rows[] = {
        {"", "no DIR to pack"},
        {quote(dir.string()), "no output file"},
        {"-o x.img a b", "only one DIR"},
        {"--bogus -o x.img " + quote(dir.string()), "unknown option --bogus"},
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
    const std::string long_name(252, 'n'); // www/ + 252 characters: one too many
    const std::string deep = "d/" + std::string(251, 'q'); // 253 below a root of one letter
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
        {{{"Index.html", "1"}, {"index.html", "2"}}, "www",
         "Index.html and index.html: the names differ only in letter case"},
        {{{"img/a.png", ""}, {"IMG/b.png", ""}}, "www", "IMG and img: the names differ only in letter case"},
        {{{long_name, ""}}, "www", long_name + ": its name in the drive, www/..., has 256 characters; at most 255 fit"},
        {{{deep, ""}}, "w", deep + ": 253 characters are too long for a request (at most 252)"},
    };
    for (const auto &row : rows) {
        fsys::remove_all(tmp / "bad");
        fsys::path dir = tree("bad", row.files);
        run_result r = run_tool("--root " + row.root + " -o " + quote(out("bad.img")) + " " + quote(dir));
        EXPECT_EQ(r.status, 1) << row.says;
        EXPECT_NE(r.output.find(row.says), std::string::npos) << "want: " << row.says << "\ngot: " << r.output;
        EXPECT_FALSE(fsys::exists(out("bad.img"))) << row.says;
    }
    // The longest names that fit are packed and found again.
    fsys::path dir = tree("ok", {{std::string(251, 'n'), "longest"}});
    ASSERT_EQ(run_tool("-o " + quote(out("ok.img")) + " " + quote(dir)).status, 0);
    with_mounted(slurp(out("ok.img")), [&] { EXPECT_EQ(read_back("www/" + std::string(251, 'n')), "longest"); });
    dir = tree("ok2", {{"d/" + std::string(250, 'q'), "deepest"}});
    ASSERT_EQ(run_tool("--root w -o " + quote(out("ok2.img")) + " " + quote(dir)).status, 0);
    with_mounted(slurp(out("ok2.img")), [&] { EXPECT_EQ(read_back("w/d/" + std::string(250, 'q')), "deepest"); });
}

TEST_F(Mkimage, LinksAndSpecialFilesAreRefused) {
    fsys::path dir = tree("site", {{"index.html", "x"}, {"real/a.txt", "a"}});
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
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        }
        run_result r = run_tool("-o " + quote(out("l.img")) + " " + quote(dir));
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_NE(r.output.find(p.string() + ": " + row.says), std::string::npos) << r.output;
        EXPECT_FALSE(fsys::exists(out("l.img")));
        fsys::remove(p);
    }
    // DIR itself may be a link to the site.
    fsys::create_directory_symlink(dir, tmp / "site-link");
    EXPECT_EQ(run_tool("-o " + quote(out("l.img")) + " " + quote(tmp / "site-link")).status, 0);
}

TEST_F(Mkimage, MissingOrWrongDirectory) {
    spit(tmp / "a-file", "x");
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
    run_result r = run_tool("-o " + quote(tmp / "no/such/dir/x.img") + " " + quote(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("x.img: cannot be written"), std::string::npos) << r.output;
}

// A file listed by the walk but gone when its turn to be read comes.
fsys::path victim;
void remove_victim(const std::string &path) {
    if (path == victim.string()) fsys::remove(victim);
}

TEST_F(Mkimage, FileThatVanishesWhilePacking) {
    fsys::path dir = tree("site", {{"a.txt", "a"}, {"b.txt", "b"}});
    victim = dir / "b.txt";
    mkimage_before_read = remove_victim;
    mkimage_tree t;
    std::string error;
    EXPECT_EQ(mkimage_read_dir(dir.string(), &t, &error), -1);
    EXPECT_EQ(error, victim.string() + ": the file vanished while packing");
}

} // namespace
