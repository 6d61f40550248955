// ombrix-mkimage: packs a directory into a RAM drive image (or C source
// holding one) that the server mounts write-protected.  Command line and
// output files; the packing itself is the shared site packer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/mkimage/mkimage.h"

static const char usage_text[] =
    "usage: ombrix-mkimage [options] -o OUTPUT DIR\n"
    "\n"
    "Packs every file and folder under DIR into a RAM drive image whose files\n"
    "lie under the server's root directory (www by default), in the smallest\n"
    "image that holds them; blocks of 4096 bytes instead of smaller ones when\n"
    "that image is at most 1/16 larger (large files then go out of the server\n"
    "by reference, a memory page per block).  The same tree always gives the\n"
    "same bytes.\n"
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
    "  -h, --help          show this text\n"
    "\n"
    "Names the drive cannot hold are refused with the path named: a name\n"
    "longer than 255 characters with the root, characters the drive takes\n"
    "otherwise (? * \\ control bytes, a leading space, bytes that are not\n"
    "UTF-8), two names that differ only in letter case.  Symbolic links\n"
    "inside DIR are refused, not followed.  Exit status: 0 when packed, 1 when\n"
    "refused or an output could not be written, 2 for a usage error.\n";

static int usage_error(const char *what) {
    fprintf(stderr, "ombrix-mkimage: %s\n(ombrix-mkimage --help shows the options)\n", what);
    return 2;
}

static int write_output(const std::string &path, const void *data, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "ombrix-mkimage: %s: cannot be written: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    bool ok = fwrite(data, 1, n, f) == n;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "ombrix-mkimage: %s: cannot be written: %s\n", path.c_str(), strerror(errno));
        remove(path.c_str());
        return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    mkimage_options opt;
    std::string output, dir, c_name;
    bool list = false, c_source = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "-o" || a == "--output") {
            if (!has_value) return usage_error("-o needs a file name");
            output = argv[++i];
        } else if (a == "--root") {
            if (!has_value) return usage_error("--root needs a name");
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
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error(("unknown option " + a).c_str());
        } else if (dir.empty()) {
            dir = a;
        } else {
            return usage_error("only one DIR can be packed");
        }
    }
    if (dir.empty()) return usage_error("no DIR to pack");
    if (output.empty()) return usage_error("no output file (-o FILE)");

    mkimage_tree tree;
    std::string error;
    std::vector<uint8_t> image;
    mkimage_stats stats;
    if (mkimage_read_dir(dir, &tree, &error) < 0 || mkimage_pack(tree, opt, &image, &stats, &error) < 0) {
        fprintf(stderr, "ombrix-mkimage: %s\n", error.c_str());
        return 1;
    }
    if (list)
        for (const std::string &name : mkimage_listing(tree, opt)) printf("%s\n", name.c_str());
    int rc;
    if (c_source) {
        std::string text = mkimage_c_source(image, c_name, stats);
        rc = write_output(output, text.data(), text.size());
    } else {
        rc = write_output(output, image.data(), image.size());
    }
    if (rc < 0) return 1;
    printf("ombrix-mkimage: %u %s, %u %s, %llu bytes under %s/ -> %s: %s%u bytes (%u blocks of %u)\n",
           stats.files, stats.files == 1 ? "file" : "files", stats.folders, stats.folders == 1 ? "folder" : "folders",
           (unsigned long long)stats.bytes, opt.root.c_str(), output.c_str(),
           c_source ? "C source of an image of " : "image of ", stats.image_size, stats.blocks, stats.block_size);
    return 0;
}
