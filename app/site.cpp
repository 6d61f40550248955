// The demo's site: reading an image file, packing a directory with the site
// packer, mounting the result write-protected and choosing the root that
// the server serves it from.
#include "app/site.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/platform.h"
#include "ramdrive/fs.h"

enum : uint32_t {
    IMAGE_HEADER = 32,    // bytes of the header the size is read from
    IMAGE_SIZE_FIELD = 8, // u32 little-endian image size in the header
};
// The header's image size is a u32: no larger file can be an image that the
// drive mounts.
const uint64_t IMAGE_LARGEST = 0xffffffffu;

static const char *kind_name(int kind) {
    switch (kind) {
    case PLAT_FILE_DIRECTORY: return "a folder";
    case PLAT_FILE_FIFO: return "a FIFO";
    case PLAT_FILE_DEVICE: return "a device";
    default: return "a special file";
    }
}

// Reads exactly `len` bytes; false with `*error` set when the file ends
// before or the read fails.
static bool read_exactly(int f, const std::string &file, uint8_t *to, uint64_t len, std::string *error) {
    while (len > 0) {
        long n = plat_file_read(f, to, len < (1u << 20) ? (size_t)len : (size_t)(1u << 20));
        if (n <= 0) {
            *error = file + (n == 0 ? ": became shorter while it was read"
                                    : ": cannot be read: " + std::string(strerror(errno)));
            return false;
        }
        to += n;
        len -= (uint64_t)n;
    }
    return true;
}

// The image in the open file `f` of `size` bytes: its header is checked
// before memory for the whole is taken.
static int read_opened(int f, const std::string &file, uint64_t size, demo_site *site, std::string *error) {
    if (size > IMAGE_LARGEST) {
        *error = file + ": is too large for a RAM drive image: " + std::to_string(size) +
                 " bytes, an image has at most " + std::to_string(IMAGE_LARGEST);
        return -1;
    }
    uint8_t head[IMAGE_HEADER];
    if (size < IMAGE_HEADER) {
        *error = file + ": is not a RAM drive image (" + std::to_string(size) + " bytes)";
        return -1;
    }
    if (!read_exactly(f, file, head, IMAGE_HEADER, error)) return -1;
    if (memcmp(head, "RamDrive", 8) != 0) {
        *error = file + ": is not a RAM drive image (it does not begin with \"RamDrive\")";
        return -1;
    }
    // The mount check trusts the caller for the header's image size: the
    // file must hold that many bytes.
    const uint8_t *p = head + IMAGE_SIZE_FIELD;
    uint64_t given = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    if (given > size) {
        *error = file + ": is cut short: its header gives " + std::to_string(given) + " bytes, the file has " +
                 std::to_string(size);
        return -1;
    }
    try {
        site->image.resize((size_t)size);
    } catch (const std::exception &) { // no memory: the allocator's bad_alloc
        *error = file + ": " + std::to_string(size) + " bytes do not fit in memory";
        return -1;
    }
    memcpy(site->image.data(), head, IMAGE_HEADER);
    return read_exactly(f, file, site->image.data() + IMAGE_HEADER, size - IMAGE_HEADER, error) ? 0 : -1;
}

int site_read_image(const char *file, demo_site *site, std::string *error) {
    site->source = file;
    site->packed = false;
    site->image.clear();
    int kind = PLAT_FILE_REGULAR;
    uint64_t size = 0;
    int f = plat_file_open(file, &kind, &size);
    if (f < 0) {
        if (kind != PLAT_FILE_REGULAR)
            *error = std::string(file) + ": is " + kind_name(kind) + ", not an image file";
        else
            *error = std::string(file) + ": cannot be read: " + strerror(errno);
        return -1;
    }
    int r = read_opened(f, file, size, site, error);
    plat_file_close(f);
    return r;
}

static int append_to_image(void *ctx, const uint8_t *data, size_t n) {
    auto *image = (std::vector<uint8_t, page_aligned<uint8_t>> *)ctx;
    image->insert(image->end(), data, data + n);
    return 0;
}

int site_pack_dir(const char *dir, demo_site *site, std::string *error) {
    site->source = dir;
    site->packed = true;
    mkimage_tree tree;
    mkimage_options opt;
    mkimage_plan plan;
    std::string walk_error, plan_error;
    int walked = mkimage_read_dir(dir, &tree, &walk_error);
    if (walked < 0 || mkimage_plan_image(tree, opt, &plan, &plan_error) < 0) {
        *error = walked < 0 && !plan_error.empty() ? walk_error + "\n" + plan_error
                 : walked < 0                      ? walk_error
                                                   : plan_error;
        return -1;
    }
    // Packed straight into the page-aligned memory it is mounted from.
    site->image.clear();
    site->image.reserve(plan.stats.image_size);
    if (mkimage_write(plan, append_to_image, &site->image, error) < 0) return -1;
    site->root = opt.root;
    return 0;
}

// The one folder at the top level of the drives, or "" when the top level
// holds anything else or nothing.
static std::string only_top_folder(void) {
    fs_find_data found;
    int32_t s = fs_find_first("*", &found);
    if (s < 0) return "";
    std::string name = (found.attributes & FIND_DIRECTORY) ? found.found_name : "";
    if (fs_find_next(s, &found) == 0) {
        fs_find_close(s);
        return "";
    }
    return name;
}

int site_mount(demo_site *site, std::string *error) {
    if (fs_mount(site->image.data(), 1) != 0) {
        *error =
            site->source + (site->packed ? ": the packed image was refused by the mount check"
                                         : ": is not a RAM drive image, or a damaged one (the mount check refused it)");
        return -1;
    }
    if (!site->packed) {
        std::string top = only_top_folder();
        site->root = top.empty() ? "/" : top;
    }
    if (mkimage_count(site->root == "/" ? "" : site->root, &site->stats) != 0) {
        *error = site->source + ": the site's root " + site->root + " cannot be listed";
        return -1;
    }
    return 0;
}

std::string site_summary(const demo_site &site) {
    const mkimage_stats &s = site.stats;
    return std::to_string(s.files) + (s.files == 1 ? " file and " : " files and ") + std::to_string(s.folders) +
           (s.folders == 1 ? " folder (" : " folders (") + std::to_string(s.bytes) + " bytes) under " +
           (site.root == "/" ? std::string("/") : site.root + "/");
}
