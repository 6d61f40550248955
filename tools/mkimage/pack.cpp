// Packing a site into a RAM drive image: the names the drive can hold and
// the engine can serve, the geometry (the smallest that holds the site, or
// page-sized blocks for little more), and the
// writing itself on a scratch drive through fs_mkdir, fs_open and fs_write,
// exported with fs_get_image and fs_trim_image.  Also the count of a
// mounted site.  Relies on the RAM drive's public calls and its clock hook.
#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "platform/text.h"
#include "ramdrive/fs.h"
#include "tools/mkimage/mkimage.h"

enum : uint32_t {
    NAME_LIMIT = 255,    // characters of a stored name (the whole path)
    REQUEST_LIMIT = 252, // characters below the root that a request can name
    WRITE_CHUNK = 1u << 20,
    FILE_LIMIT = 0x7fffffff, // a file's length is read as a signed 32-bit offset
};

// Block sizes tried, smallest first; the first that gives the smallest
// image wins, so the choice depends on the site alone.
static const uint32_t block_sizes[] = {128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};

// Blocks of PAGE_BLOCK bytes win over smaller ones whose image is smaller
// by at most 1/PAGE_SLACK: in an image that starts at a page boundary each
// such block's payload lies inside one page of memory (the block's first 4
// bytes are its link word), and the server sends a large file of such an
// image by reference, a page per piece.  Pieces of a kilobyte cost the
// loopback four times the packets, more than copying the file; a site of
// large files grows by a fraction of a percent.  Sites of many small files
// keep their smaller blocks.
enum : uint32_t { PAGE_BLOCK = 4096, PAGE_SLACK = 16 };

// ------------------------------------------------------------- names ----

static std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// Folders sort before what they hold, siblings in byte order.
static bool path_before(const mkimage_node *a, const mkimage_node *b) {
    std::vector<std::string> x = components(a->path), y = components(b->path);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

static bool utf8_valid(const std::string &s) {
    const uint8_t *p = (const uint8_t *)s.data();
    for (size_t i = 0; i < s.size();) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        uint32_t k = plat_utf8_length(p + i, s.size() - i);
        if (k == 0) return false;
        i += k;
    }
    return true;
}

// Why the drive cannot hold `c` as one component of a name; "" when it can.
// The drive treats '?' and '*' as wildcards and '\' as a separator, skips
// leading blanks and control bytes, and takes "." and ".." as steps.
static std::string component_problem(const std::string &c) {
    if (c.empty()) return "an empty name";
    if (c == "." || c == "..") return "the name \"" + c + "\"";
    for (char ch : c) {
        uint8_t b = (uint8_t)ch;
        if (b < 0x20 || b == 0x7f) return "a control character";
        if (ch == '?' || ch == '*') return std::string("the wildcard '") + ch + "'";
        if (ch == '\\') return "a backslash";
    }
    if (c[0] == ' ') return "a leading space";
    if (!utf8_valid(c)) return "bytes that are not UTF-8";
    return "";
}

static std::string path_problem(const std::string &path) {
    for (const std::string &c : components(path)) {
        std::string why = component_problem(c);
        if (!why.empty()) return why;
    }
    return "";
}

static std::string full_name(const mkimage_options &opt, const std::string &path) {
    return opt.root + "/" + path;
}

// Checks every name; fills `order` with the nodes in the order they go in.
static int check_names(const mkimage_tree &tree, const mkimage_options &opt,
                       std::vector<const mkimage_node *> *order, std::string *error) {
    std::string why = path_problem(opt.root);
    if (!why.empty()) {
        *error = "the root \"" + opt.root + "\" holds " + why;
        return -1;
    }
    if (opt.root.size() + 2 > NAME_LIMIT) {
        *error = "the root \"" + opt.root + "\" is too long";
        return -1;
    }
    order->clear();
    for (const mkimage_node &n : tree.nodes) {
        why = path_problem(n.path);
        if (!why.empty()) {
            *error = n.path + ": the drive cannot hold a name with " + why;
            return -1;
        }
        std::string full = full_name(opt, n.path);
        if (full.size() > NAME_LIMIT) {
            *error = n.path + ": its name in the drive, " + opt.root + "/..., has " +
                     std::to_string(full.size()) + " characters; at most " + std::to_string(NAME_LIMIT) +
                     " fit";
            return -1;
        }
        if (n.path.size() > REQUEST_LIMIT) {
            *error = n.path + ": " + std::to_string(n.path.size()) + " characters are too long for a request (at most " +
                     std::to_string(REQUEST_LIMIT) + ")";
            return -1;
        }
        if (!n.folder && n.data.size() > FILE_LIMIT) {
            *error = n.path + ": a file of " + std::to_string(n.data.size()) + " bytes is too large (at most 2 GiB - 1)";
            return -1;
        }
        order->push_back(&n);
    }
    std::sort(order->begin(), order->end(), path_before);
    // The drive's names ignore ASCII letter case: in folded order, names
    // that differ only in case are neighbours.
    std::vector<const mkimage_node *> folded = *order;
    std::sort(folded.begin(), folded.end(), [](const mkimage_node *a, const mkimage_node *b) {
        return plat_strcasecmp(a->path.c_str(), b->path.c_str()) < 0;
    });
    for (size_t i = 1; i < folded.size(); i++) {
        if (plat_strcasecmp(folded[i - 1]->path.c_str(), folded[i]->path.c_str()) == 0) {
            bool same = folded[i - 1]->path == folded[i]->path;
            *error = folded[i - 1]->path + " and " + folded[i]->path +
                     (same ? ": the same name twice" : ": the names differ only in letter case, which the drive ignores");
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------- geometry ----

struct plan {
    uint32_t block_size = 0, name_len = 0;
    uint64_t blocks = 0; // blocks the site takes, header block included
};

// The blocks the site takes with blocks of `b` bytes and names of at
// least `name_len` characters, mirroring how the drive allocates: block 0
// holds the header and entries_per_block - 1 entries, each further entry
// block a whole row of them, each file ceil(size / payload) data blocks.
static bool plan_for(uint32_t b, uint32_t name_len, uint64_t entries, const std::vector<uint64_t> &sizes,
                     plan *p) {
    uint32_t slot = name_len + 32; // the slot of the shortest names that fit
    if (slot > b) return false;
    uint64_t per = b / slot, payload = b - 4;
    uint64_t data = 0;
    for (uint64_t s : sizes) data += (s + payload - 1) / payload;
    uint64_t beyond = entries > per - 1 ? entries - (per - 1) : 0;
    p->block_size = b;
    p->name_len = name_len;
    p->blocks = 1 + data + (beyond + per - 1) / per;
    return true;
}

// ------------------------------------------------------------ packing ----

static int stamp(plat_time *t) {
    *t = plat_time{1980, 1, 1, 0, 0, 0};
    return 0;
}

// Writes the root and the site on the scratch drive; "" on success.
static std::string write_site(const std::vector<const mkimage_node *> &order, const mkimage_options &opt) {
    std::string so_far;
    for (const std::string &c : components(opt.root)) {
        so_far += (so_far.empty() ? "" : "/") + c;
        if (fs_mkdir(so_far.c_str()) != 0) return "the drive refused the root folder " + so_far;
    }
    for (const mkimage_node *n : order) {
        std::string full = full_name(opt, n->path);
        if (n->folder) {
            if (fs_mkdir(full.c_str()) != 0) return n->path + ": the drive refused the folder";
            continue;
        }
        int32_t h = fs_open(full.c_str(), FS_CREATE | FS_EXCLUSIVE | FS_WRITE_ONLY);
        if (h < 0) return n->path + ": the drive refused the file";
        for (size_t at = 0; at < n->data.size();) {
            size_t k = std::min<size_t>(WRITE_CHUNK, n->data.size() - at);
            if (fs_write(h, n->data.data() + at, (int32_t)k) != (int32_t)k) {
                fs_close(h);
                return n->path + ": the drive ran out of space (the size estimate was wrong)";
            }
            at += k;
        }
        fs_close(h);
    }
    // Every name must be found again the way the server looks it up.
    for (const mkimage_node *n : order) {
        fs_info info;
        std::string full = full_name(opt, n->path);
        bool ok = fs_stat(full.c_str(), &info) == 0 &&
                  (n->folder ? info.attributes == FS_ATTR_DIRECTORY
                             : info.attributes != FS_ATTR_DIRECTORY && info.size == n->data.size());
        if (!ok) return n->path + ": the drive cannot look the name up again";
    }
    return "";
}

int mkimage_pack(const mkimage_tree &tree, const mkimage_options &opt, std::vector<uint8_t> *image,
                 mkimage_stats *stats, std::string *error) {
    std::vector<const mkimage_node *> order;
    if (check_names(tree, opt, &order, error) < 0) return -1;
    mkimage_stats st;
    std::vector<uint64_t> sizes;
    size_t longest = opt.root.size();
    for (const mkimage_node *n : order) {
        longest = std::max(longest, full_name(opt, n->path).size());
        if (n->folder) {
            st.folders++;
        } else {
            st.files++;
            st.bytes += n->data.size();
            sizes.push_back(n->data.size());
        }
    }
    uint64_t entries = order.size() + components(opt.root).size();
    uint32_t name_len = (uint32_t)((longest + 1 + 3) & ~(size_t)3);
    plan best;
    for (uint32_t b : block_sizes) {
        plan p;
        if (!plan_for(b, name_len, entries, sizes, &p)) continue;
        // A trimmed image keeps at least two blocks.
        if (best.block_size == 0 || std::max<uint64_t>(p.blocks, 2) * b < std::max<uint64_t>(best.blocks, 2) * best.block_size)
            best = p;
    }
    plan paged;
    if (best.block_size < PAGE_BLOCK && plan_for(PAGE_BLOCK, name_len, entries, sizes, &paged)) {
        uint64_t smallest = std::max<uint64_t>(best.blocks, 2) * best.block_size;
        // An image of a given size that the smaller blocks fill keeps them.
        uint64_t paged_formatted = std::max<uint64_t>(paged.blocks, 3) * PAGE_BLOCK;
        if (std::max<uint64_t>(paged.blocks, 2) * PAGE_BLOCK <= smallest + smallest / PAGE_SLACK &&
            (opt.size == 0 || paged_formatted <= opt.size))
            best = paged;
    }
    uint64_t needed = std::max<uint64_t>(best.blocks, 2) * best.block_size;
    // The drive is formatted with at least three blocks.
    uint64_t formatted = std::max<uint64_t>(best.blocks, 3) * best.block_size;
    if (opt.size != 0) {
        if (opt.size < formatted) {
            *error = "--size " + std::to_string(opt.size) + " is too small: the site needs " + std::to_string(formatted) +
                     " bytes (" + std::to_string(formatted / best.block_size) + " blocks of " +
                     std::to_string(best.block_size) + ")";
            return -1;
        }
        formatted = opt.size;
    }
    if (formatted > 0xffffffffu) {
        *error = "the site needs " + std::to_string(formatted) + " bytes, more than an image can hold (4 GiB - 1)";
        return -1;
    }
    st.block_size = best.block_size;
    st.needed = (uint32_t)needed;

    int (*clock)(plat_time *) = plat_localtime;
    plat_localtime = stamp;
    if (fs_init((uint32_t)formatted, best.block_size, best.name_len) != 0) {
        plat_localtime = clock;
        *error = "the RAM drive could not be set up (in use already, or no memory for " + std::to_string(formatted) +
                 " bytes)";
        return -1;
    }
    std::string why = write_site(order, opt);
    plat_localtime = clock;
    if (why.empty()) {
        uint32_t size = 0;
        uint8_t *img = (uint8_t *)fs_get_image(&size);
        if (img && opt.size == 0) size = fs_trim_image(img);
        if (img) image->assign(img, img + size);
        fs_release_image();
        if (!img) why = "the RAM drive gave no image";
        if (img && opt.size == 0 && size != needed)
            why = "the image came out at " + std::to_string(size) + " bytes, not the " + std::to_string(needed) +
                  " planned";
        st.image_size = size;
        st.blocks = best.block_size ? size / best.block_size : 0;
    }
    fs_shutdown();
    if (!why.empty()) {
        *error = why;
        return -1;
    }
    if (stats) *stats = st;
    return 0;
}

std::vector<std::string> mkimage_listing(const mkimage_tree &tree, const mkimage_options &opt) {
    std::vector<const mkimage_node *> order;
    for (const mkimage_node &n : tree.nodes) order.push_back(&n);
    std::sort(order.begin(), order.end(), path_before);
    std::vector<std::string> out;
    for (const mkimage_node *n : order) out.push_back(full_name(opt, n->path) + (n->folder ? "/" : ""));
    return out;
}

// ----------------------------------------------------------- counting ----

int mkimage_count(const std::string &root, mkimage_stats *stats) {
    mkimage_stats st;
    fs_info info;
    if (!root.empty() && (fs_stat(root.c_str(), &info) != 0 || info.attributes != FS_ATTR_DIRECTORY)) return -1;
    // One search at a time, folders visited in turn: the drive's ten search
    // slots bound nesting, not this walk.
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        std::string pattern = dir.empty() ? "*" : dir + "/*";
        fs_find_data found;
        int32_t s = fs_find_first(pattern.c_str(), &found);
        if (s < 0) continue; // nothing inside
        do {
            std::string child = dir.empty() ? found.found_name : dir + "/" + found.found_name;
            if (found.attributes & FIND_DIRECTORY) {
                st.folders++;
                pending.push_back(child);
            } else {
                st.files++;
                st.bytes += found.size;
            }
        } while (fs_find_next(s, &found) == 0);
    }
    if (stats) *stats = st;
    return 0;
}
