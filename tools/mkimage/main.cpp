// ombrix-mkimage: packs a directory into a RAM drive image (or C source
// holding one) that the server mounts write-protected.  Command line and
// output files; the packing itself is the shared site packer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "tools/mkimage/mkimage.h"
#if MKIMAGE_GZIP
#include "tools/mkimage/gzip.h"
#endif

// Parses the command line, has the site walked and planned, and streams the packed image to one
// output file, raw or as C text. The steps depend on their order: the walk fills a tree, the
// optional gzip step adds nodes to it, and only then is the plan made, because the plan points
// into the tree. Writing comes last and goes through a callback that sees the bytes in pieces, so
// the image is never held whole here. The tree, the plan and the scratch folder must therefore
// stay alive until the output is closed. Messages go to stderr, the listing and the summary to
// stdout.
static const char usage_text[] = "usage: ombrix-mkimage [options] -o OUTPUT DIR\n"
                                 "\n"
                                 "Packs every file and folder under DIR into a RAM drive image whose files\n"
                                 "lie under the server's root directory (www by default), in the smallest\n"
                                 "image that holds them; blocks of 4096 bytes instead of smaller ones when\n"
                                 "that image is at most 1/16 larger (large files then go out of the server\n"
                                 "by reference, a memory page per block).  Each entry keeps its modification\n"
                                 "time (in UTC).\n"
                                 "\n"
                                 "options:\n"
                                 "  -o, --output FILE   write the image (or the C source) to FILE\n"
                                 "      --root NAME     the directory the site goes under (default www); the\n"
                                 "                      server serves it with that root\n"
                                 "      --size BYTES    an image of exactly BYTES bytes instead of the\n"
                                 "                      smallest; refused when the site does not fit\n"
                                 "      --c-source NAME write C source instead, defining\n"
                                 "                      const unsigned char NAME[] and\n"
                                 "                      const unsigned long NAME_size (C linkage)\n"
                                 "      --list          list every folder and file packed\n"
                                 "      --no-follow     refuse symbolic links instead of following them\n"
                                 "      --gzip          store NAME.gz beside every page, script, style sheet,\n"
                                 "                      text, SVG or font file that gzip makes at least 10 %\n"
                                 "                      smaller (a NAME.gz of the site is kept instead)\n"
                                 "      --mtime SECONDS stamp every entry with this time (seconds since 1970,\n"
                                 "                      UTC) instead of its own modification time, so that\n"
                                 "                      the same tree always gives the same bytes; without\n"
                                 "                      it SOURCE_DATE_EPOCH gives the time when set\n"
                                 "  -h, --help          show this text\n"
                                 "\n"
                                 "Names the drive cannot hold are refused with the path named: a name\n"
                                 "longer than 255 characters with the root, characters the drive takes\n"
                                 "otherwise (? * \\ control bytes, a leading space, bytes that are not\n"
                                 "UTF-8), two names that differ only in letter case; so are files of 2 GiB\n"
                                 "or more, from their size, before anything is read.  Every refused name is\n"
                                 "listed, and nothing is written then.  Symbolic links are followed: the\n"
                                 "target's file or folder goes in under the link's name, wherever the target\n"
                                 "lies; a link to a folder that holds it (a loop) and a link to nothing are\n"
                                 "refused.  Files are read a block at a time while the image is written, so\n"
                                 "memory stays small whatever their sizes.  Exit status: 0 when packed, 1\n"
                                 "when refused or an output could not be written, 2 for a usage error.\n";

// A time in seconds since 1970 from `v`: 0 .. MKIMAGE_MTIME_MAX.
static bool parse_seconds(const char *v, int64_t *out) {
    char *end;
    // strtoll reports overflow through errno alone and does not clear it on success, so an old
    // value would refuse a good number.
    errno = 0;
    long long n = strtoll(v, &end, 10);
    // An empty string needs its own test: strtoll converts nothing and leaves `end` at the
    // terminator, which looks like a clean end. "12x" is caught by `*end`, since parsing stops at
    // the x. `*out` is untouched on every refusal.
    if (!*v || *end || errno || n < 0 || n > MKIMAGE_MTIME_MAX || v[0] == '-' || v[0] == '+' || v[0] == ' ')
        return false;
    *out = n;
    return true;
}

// Returns the exit status for a usage error, so that a caller can report and leave main in one
// statement.
static int usage_error(const char *what) {
    fprintf(stderr, "ombrix-mkimage: %s\n(ombrix-mkimage --help shows the options)\n", what);
    return 2;
}

// Gives each line of a message with several problems its own program prefix: "a\nb" prints two
// lines. The loop runs while start <= size, so an empty text still prints one bare prefix, and a
// trailing newline would add one.
static void say_lines(const std::string &text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        fprintf(stderr, "ombrix-mkimage: %s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// The context handed through mkimage_write to sink() as a void pointer; write_output opens and
// closes `f`.
struct output {
    FILE *f = nullptr;
    bool c_source = false;
    // Carried from the head through every piece to the tail; not used for a raw image.
    mkimage_c_writer c;
};

// An empty text counts as written, since zero bytes asked for equals zero bytes done.
static int put(FILE *f, const std::string &text) {
    return fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : -1;
}

// Called for consecutive pieces of the image, so it must append in order. Returning -1 makes the
// packer stop, and mkimage_write then fails.
static int sink(void *ctx, const uint8_t *data, size_t n) {
    output *o = (output *)ctx;
    if (o->c_source) return put(o->f, mkimage_c_bytes(&o->c, data, n));
    return fwrite(data, 1, n, o->f) == n ? 0 : -1;
}

// Writes the image (or its C source) to `path` as it is packed; on any
// failure the file is removed again.
static int write_output(const std::string &path, const mkimage_plan &plan, bool c_source, const std::string &c_name) {
    output o;
    o.c_source = c_source;
    o.f = fopen(path.c_str(), "wb");
    if (!o.f) {
        fprintf(stderr, "ombrix-mkimage: %s: cannot be written: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    std::string error;
    // The head states the image's size, which the finished plan already knows, so it can go out
    // before any byte is packed.
    bool ok = !c_source || put(o.f, mkimage_c_head(&o.c, c_name, plan.stats)) == 0;
    // Keeps the errno of the first failure, because the later fclose may overwrite it.
    int e = 0;
    if (ok && mkimage_write(plan, sink, &o, &error) < 0) {
        ok = false;
        e = errno;
    }
    ok = ok && (!c_source || put(o.f, mkimage_c_tail(o.c)) == 0);
    // Flushing separately brings out a late write error, such as a full disk, while errno can
    // still be saved below.
    if (ok && fflush(o.f) != 0) ok = false;
    if (!ok && e == 0) e = errno;
    // fclose stands first in the condition so that the file is closed after a failure too. If only
    // the close fails, `e` is still 0 and the message falls back to errno.
    ok = fclose(o.f) == 0 && ok;
    if (!ok) {
        // An empty error means the head, the tail, the flush or the close failed; the fixed
        // sentence is what the packer reports when sink() fails. Both concern the output file, so
        // the system's reason is shown. The text must match the one in pack.cpp. Any other message
        // is the packer's own, for instance about a site file that changed.
        if (error.empty() || error == "the image could not be written")
            fprintf(stderr, "ombrix-mkimage: %s: cannot be written: %s\n", path.c_str(), strerror(e ? e : errno));
        else
            say_lines(error);
        // Opening with "wb" has already emptied whatever stood at this path, so a failed run
        // leaves neither the old file nor half a new one.
        remove(path.c_str());
        return -1;
    }
    return 0;
}

// A folder of its own under the host's temporary folder, removed with
// everything in it when the run ends.
struct scratch_dir {
    std::string path;
    bool make() {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) return false;
        std::random_device random;
        for (int tries = 0; tries < 16; tries++) {
            std::filesystem::path p = base / ("ombrix-mkimage-" + std::to_string(random()));
            // create_directory returns false without an error when the name is taken already, so a
            // folder of another run is not adopted and the next number is tried. `path` is set
            // only for a folder made here, which is what the destructor relies on.
            if (std::filesystem::create_directory(p, ec) && !ec) {
                path = p.string();
                return true;
            }
        }
        return false;
    }
    ~scratch_dir() {
        std::error_code ec;
        // Without a successful make() the path is empty and nothing is removed. The error_code
        // form keeps a failed removal from throwing out of the destructor.
        if (!path.empty()) std::filesystem::remove_all(std::filesystem::path(path), ec);
    }
};

int main(int argc, char **argv) {
    mkimage_options opt;
    // Inside main the string `output` hides the struct of the same name.
    std::string output, dir, c_name;
    bool list = false, c_source = false, follow = true;
#if MKIMAGE_GZIP
    bool gzip = false;
#endif
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // True when anything follows, even another option: "-o --list" writes to a file named
        // --list.
        bool has_value = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "-o" || a == "--output") {
            if (!has_value) return usage_error("-o needs a file name");
            output = argv[++i];
        } else if (a == "--root") {
            if (!has_value) return usage_error("--root needs a name");
            // "/site/" becomes "site". A bare "/" is left as it is, and planning refuses it as an
            // empty name.
            opt.root = argv[++i];
            // The root is a drive name: no leading or trailing '/'.
            while (opt.root.size() > 1 && opt.root.back() == '/') opt.root.pop_back();
            while (opt.root.size() > 1 && opt.root[0] == '/') opt.root.erase(0, 1);
        } else if (a == "--size") {
            if (!has_value) return usage_error("--size needs a number of bytes");
            const char *v = argv[++i];
            char *end;
            errno = 0;
            unsigned long long n = strtoull(v, &end, 10);
            // Zero is refused because opt.size 0 means the smallest image. The sign is checked
            // because strtoull accepts a minus and wraps the value round: with 64 bits,
            // "-18446744073709551615" would read as 1. The upper limit protects the narrowing cast
            // below.
            if (!*v || *end || errno || n == 0 || n > 0xffffffffull || v[0] == '-')
                return usage_error("--size needs a number of bytes from 1 to 4294967295");
            opt.size = (uint32_t)n;
        } else if (a == "--c-source") {
            if (!has_value) return usage_error("--c-source needs a C identifier");
            c_name = argv[++i];
            c_source = true;
            if (!mkimage_c_identifier(c_name)) return usage_error("--c-source needs a C identifier");
        } else if (a == "--list") {
            list = true;
        } else if (a == "--no-follow") {
            follow = false;
        } else if (a == "--gzip") {
#if MKIMAGE_GZIP
            gzip = true;
#else
            // The option is still recognized here, so the user learns the reason instead of
            // "unknown option".
            return usage_error("--gzip: this ombrix-mkimage was built without zlib");
#endif
        } else if (a == "--mtime") {
            if (!has_value) return usage_error("--mtime needs seconds since 1970");
            if (!parse_seconds(argv[++i], &opt.mtime))
                return usage_error("--mtime needs seconds since 1970, from 0 to 253402300799");
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not get here; it is taken as DIR.
            return usage_error(("unknown option " + a).c_str());
        } else if (dir.empty()) {
            dir = a;
        } else {
            return usage_error("only one DIR can be packed");
        }
    }
    // Still -1 only when no --mtime was given, so the option wins over the environment. An empty
    // variable counts as unset.
    if (opt.mtime < 0) {
        const char *epoch = getenv("SOURCE_DATE_EPOCH");
        if (epoch && *epoch && !parse_seconds(epoch, &opt.mtime))
            return usage_error("SOURCE_DATE_EPOCH needs seconds since 1970, from 0 to 253402300799");
    }
    if (dir.empty()) return usage_error("no DIR to pack");
    if (output.empty()) return usage_error("no output file (-o FILE)");

    // Every refusal of the walk and of the names is named, then nothing is
    // written.
    mkimage_tree tree;
    std::string walk_error, plan_error;
    mkimage_plan plan;
    // A failed walk does not end the run yet: the tree still holds the paths that were accepted,
    // and planning checks their names so that both lists of problems appear together.
    int walked = mkimage_read_dir(dir, &tree, &walk_error, follow);
    // Must live until write_output is done, since the added .gz nodes name host files in this
    // folder. Leaving main by return runs its destructor on every path.
    scratch_dir scratch;
#if MKIMAGE_GZIP
    mkimage_gzip_stats zipped;
    if (walked == 0 && gzip) {
        std::string error;
        // make() has to come first, as it sets the path passed on. It leaves `error` empty when it
        // fails, which selects the message below.
        if (!scratch.make() || mkimage_add_gzip(&tree, scratch.path, &zipped, &error) < 0) {
            say_lines(error.empty() ? "--gzip: no scratch folder for the compressed files" : error);
            return 1;
        }
    }
#endif
    // Has to follow the gzip step: adding nodes can move the tree's vector, and the plan keeps
    // pointers to its elements.
    int planned = mkimage_plan_image(tree, opt, &plan, &plan_error);
    if (walked < 0 || planned < 0) {
        if (walked < 0) say_lines(walk_error);
        if (planned < 0) say_lines(plan_error);
        return 1;
    }
    if (list)
        for (const std::string &name : mkimage_listing(plan)) printf("%s\n", name.c_str());
    // Pushes the listing out before write_output can print an error to stderr, so the two keep
    // their order when both go to one place.
    fflush(stdout);
    if (write_output(output, plan, c_source, c_name) < 0) return 1;
    const mkimage_stats &stats = plan.stats;
#if MKIMAGE_GZIP
    if (gzip)
        printf("ombrix-mkimage: --gzip: %u of %u files stored compressed beside them too, %llu bytes for %llu\n",
               zipped.stored, zipped.candidates, (unsigned long long)zipped.compressed,
               (unsigned long long)zipped.original);
#endif
    // The counts include added .gz files, which are ordinary nodes by now. Blocks times block size
    // can fall short of the image size: --size 10000 with blocks of 128 gives 78 blocks, 9984
    // bytes.
    printf("ombrix-mkimage: %u %s, %u %s, %llu bytes under %s/ -> %s: %s%u bytes (%u blocks of %u)\n", stats.files,
           stats.files == 1 ? "file" : "files", stats.folders, stats.folders == 1 ? "folder" : "folders",
           (unsigned long long)stats.bytes, opt.root.c_str(), output.c_str(),
           c_source ? "C source of an image of " : "image of ", stats.image_size, stats.blocks, stats.block_size);
    return 0;
}
