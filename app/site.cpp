// The demo's site: reading an image file, packing a directory with the site
// packer, mounting the result write-protected and choosing the root that
// the server serves it from.
#include "app/site.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ramdrive/fs.h"

enum : uint32_t {
    IMAGE_HEADER = 32,     // bytes of the header the size is read from
    IMAGE_SIZE_FIELD = 8,  // u32 little-endian image size in the header
};

int site_read_image(const char *file, demo_site *site, std::string *error) {
    site->source = file;
    site->packed = false;
    FILE *f = fopen(file, "rb");
    if (!f) {
        *error = std::string(file) + ": cannot be read: " + strerror(errno);
        return -1;
    }
    site->image.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && site->image.size() <= 0xffffffffu)
        site->image.insert(site->image.end(), buf, buf + n);
    bool failed = ferror(f) != 0;
    int e = errno;
    fclose(f);
    if (failed) {
        *error = std::string(file) + ": cannot be read: " + strerror(e);
        return -1;
    }
    // The mount check trusts the caller for the header's image size: the
    // file must hold that many bytes.
    const auto &img = site->image;
    if (img.size() < IMAGE_HEADER) {
        *error = std::string(file) + ": is not a RAM drive image (" + std::to_string(img.size()) + " bytes)";
        return -1;
    }
    if (memcmp(img.data(), "RamDrive", 8) != 0) {
        *error = std::string(file) + ": is not a RAM drive image (it does not begin with \"RamDrive\")";
        return -1;
    }
    const uint8_t *p = img.data() + IMAGE_SIZE_FIELD;
    uint64_t size = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    if (size > img.size()) {
        *error = std::string(file) + ": is cut short: its header gives " + std::to_string(size) + " bytes, the file has " +
                 std::to_string(img.size());
        return -1;
    }
    return 0;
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
        *error = walked < 0 && !plan_error.empty() ? walk_error + "\n" + plan_error : walked < 0 ? walk_error : plan_error;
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
        *error = site->source + (site->packed ? ": the packed image was refused by the mount check"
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
