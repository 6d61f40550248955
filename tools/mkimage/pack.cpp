// Packing a site into a RAM drive image: the names the drive can hold and
// the engine can serve, the geometry (the smallest that holds the site, or
// page-sized blocks for little more), and the writing itself through the
// drive's one-pass image writer, each host file read a block at a time as
// its blocks go out.  Also the count of a mounted site.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/text.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_path.h"
#include "tools/mkimage/mkimage.h"

enum : uint32_t {
    NAME_LIMIT = 255,        // characters of a stored name (the whole path)
    REQUEST_LIMIT = 252,     // characters below the root that a request can name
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

// True when the drive's path cleaning, as a lookup applies it, gives `full`
// back unchanged: the cleaner skips leading bytes above 127 and limits the
// folder part of a name.
static bool cleans_to_itself(const std::string &full) {
    if (full.empty() || (uint8_t)full[0] >= 0x80) return false;
    size_t slash = full.rfind('/');
    if (slash == std::string::npos) return true;
    char out[FS_PATH_MAX];
    std::string dir = full.substr(0, slash);
    return fs_join_path(out, dir.c_str(), full.c_str() + slash + 1) == (int32_t)full.size() && full == out;
}

static std::string full_name(const mkimage_options &opt, const std::string &path) { return opt.root + "/" + path; }

static uint64_t content_size(const mkimage_node &n) { return n.host.empty() ? n.data.size() : n.size; }

// Checks every name and size, noting each problem in `problems`; fills the
// plan's names and nodes in the drive's name order.
static void check_names(const mkimage_tree &tree, const mkimage_options &opt, mkimage_plan *plan,
                        std::vector<std::string> *problems) {
    std::string why = path_problem(opt.root);
    if (!why.empty()) {
        problems->push_back("the root \"" + opt.root + "\" holds " + why);
        return;
    }
    if (opt.root.size() + 2 > NAME_LIMIT) {
        problems->push_back("the root \"" + opt.root + "\" is too long");
        return;
    }
    if (!cleans_to_itself(opt.root)) {
        problems->push_back("the root \"" + opt.root + "\" does not begin with a character the drive keeps");
        return;
    }
    struct named {
        std::string full;
        const mkimage_node *node;
    };
    std::vector<named> all;
    std::string so_far;
    for (const std::string &c : components(opt.root)) {
        so_far += (so_far.empty() ? "" : "/") + c;
        all.push_back({so_far, nullptr});
    }
    for (const mkimage_node &n : tree.nodes) {
        why = path_problem(n.path);
        if (!why.empty()) {
            problems->push_back(n.path + ": the drive cannot hold a name with " + why);
            continue;
        }
        std::string full = full_name(opt, n.path);
        if (full.size() > NAME_LIMIT) {
            problems->push_back(n.path + ": its name in the drive, " + opt.root + "/..., has " +
                                std::to_string(full.size()) + " characters; at most " + std::to_string(NAME_LIMIT) +
                                " fit");
            continue;
        }
        if (n.path.size() > REQUEST_LIMIT) {
            problems->push_back(n.path + ": " + std::to_string(n.path.size()) +
                                " characters are too long for a request (at most " + std::to_string(REQUEST_LIMIT) +
                                ")");
            continue;
        }
        if (!cleans_to_itself(full)) {
            problems->push_back(n.path + ": the drive cannot look the name up (its folder part is too long)");
            continue;
        }
        if (!n.folder && content_size(n) > FILE_LIMIT) {
            problems->push_back(n.path + ": a file of " + std::to_string(content_size(n)) +
                                " bytes is too large (at most 2 GiB - 1)");
            continue;
        }
        all.push_back({full, &n});
    }
    // Byte order first, so that names the drive takes for the same one stay
    // in a fixed order next to each other after the drive's order.
    std::sort(all.begin(), all.end(), [](const named &a, const named &b) { return a.full < b.full; });
    std::stable_sort(all.begin(), all.end(),
                     [](const named &a, const named &b) { return fs_name_order(a.full.c_str(), b.full.c_str()) < 0; });
    size_t root_len = opt.root.size() + 1;
    for (size_t i = 0; i < all.size(); i++) {
        if (i > 0 && fs_name_order(all[i - 1].full.c_str(), all[i].full.c_str()) == 0) {
            std::string a = all[i - 1].full.substr(std::min(root_len, all[i - 1].full.size()));
            std::string b = all[i].full.substr(std::min(root_len, all[i].full.size()));
            problems->push_back(
                a + " and " + b +
                (a == b ? ": the same name twice" : ": the names differ only in letter case, which the drive ignores"));
            continue;
        }
        plan->names.push_back(all[i].full);
        plan->nodes.push_back(all[i].node);
    }
}

// ------------------------------------------------------------ planning ----

void mkimage_stamp(int64_t seconds, uint32_t *date, uint32_t *time) {
    if (seconds < 0) seconds = 0;
    if (seconds > MKIMAGE_MTIME_MAX) seconds = MKIMAGE_MTIME_MAX;
    int64_t days = seconds / 86400, rest = seconds % 86400;
    // The civil date of a day count (the proleptic Gregorian calendar, in
    // eras of 400 years from 0000-03-01).
    int64_t z = days + 719468, era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    uint32_t day = (uint32_t)(doy - (153 * mp + 2) / 5 + 1);
    uint32_t month = (uint32_t)(mp < 10 ? mp + 3 : mp - 9);
    uint32_t year = (uint32_t)(yoe + era * 400 + (month <= 2 ? 1 : 0));
    *date = year | month << 16 | day << 24;
    *time = (uint32_t)(rest / 3600) | (uint32_t)(rest / 60 % 60) << 8 | (uint32_t)(rest % 60) << 16;
}

static std::string join_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

int mkimage_plan_image(const mkimage_tree &tree, const mkimage_options &opt, mkimage_plan *plan, std::string *error) {
    *plan = mkimage_plan{};
    std::vector<std::string> problems;
    check_names(tree, opt, plan, &problems);
    if (!problems.empty()) {
        *error = join_lines(problems);
        return -1;
    }
    mkimage_stats &st = plan->stats;
    size_t longest = 0;
    plan->entries.resize(plan->names.size());
    for (size_t i = 0; i < plan->names.size(); i++) {
        const mkimage_node *n = plan->nodes[i];
        longest = std::max(longest, plan->names[i].size());
        fs_pack_entry &e = plan->entries[i];
        e.name = plan->names[i].c_str();
        e.folder = !n || n->folder;
        e.size = e.folder ? 0 : (uint32_t)content_size(*n);
        mkimage_stamp(opt.mtime >= 0 ? opt.mtime : n ? n->mtime : tree.mtime, &e.date, &e.time);
        if (!n) continue;
        if (n->folder) {
            st.folders++;
        } else {
            st.files++;
            st.bytes += e.size;
        }
    }
    uint32_t count = (uint32_t)plan->entries.size();
    const fs_pack_entry *entries = plan->entries.data();
    plan->name_len = (uint32_t)((longest + 1 + 3) & ~(size_t)3);
    // Blocks of the site with each block size; 0 when the names do not fit.
    uint32_t best = 0;
    uint64_t smallest = 0;
    for (uint32_t b : block_sizes) {
        uint64_t bytes = fs_pack_size(b, plan->name_len, entries, count);
        if (bytes != 0 && (best == 0 || bytes < smallest)) {
            best = b;
            smallest = bytes;
        }
    }
    if (best == 0) {
        *error = "the drive has no geometry for names of " + std::to_string(longest) + " characters";
        return -1;
    }
    if (best < PAGE_BLOCK) {
        uint64_t paged = fs_pack_size(PAGE_BLOCK, plan->name_len, entries, count);
        // An image of a given size that the smaller blocks fill keeps them;
        // the formatter gives a drive at least three blocks.
        uint64_t paged_formatted = std::max<uint64_t>(paged, 3 * PAGE_BLOCK);
        if (paged != 0 && paged <= smallest + smallest / PAGE_SLACK && (opt.size == 0 || paged_formatted <= opt.size)) {
            best = PAGE_BLOCK;
            smallest = paged;
        }
    }
    uint64_t formatted = smallest;
    if (opt.size != 0) {
        formatted = std::max<uint64_t>(smallest, 3 * (uint64_t)best);
        if (opt.size < formatted) {
            *error = "--size " + std::to_string(opt.size) + " is too small: the site needs " +
                     std::to_string(formatted) + " bytes (" + std::to_string(formatted / best) + " blocks of " +
                     std::to_string(best) + ")";
            return -1;
        }
        formatted = opt.size;
    }
    if (formatted > 0xffffffffu) {
        *error = "the site needs " + std::to_string(formatted) + " bytes, more than an image can hold (4 GiB - 1)";
        return -1;
    }
    st.block_size = best;
    st.needed = (uint32_t)smallest;
    st.image_size = (uint32_t)formatted;
    st.blocks = st.image_size / best;
    return 0;
}

// ------------------------------------------------------------- writing ----

namespace {

struct writing {
    const mkimage_plan *plan;
    mkimage_sink sink;
    void *ctx;
    std::string error;
    uint32_t entry = UINT32_MAX; // the entry being read
    FILE *file = nullptr;
    uint64_t at = 0;                        // bytes of it given so far
    const fs_pack_entry *entries = nullptr; // with the content tags
    uint32_t hash = FS_HASH_START;          // of the bytes given so far
};

// The content tag of node `n` of `size` bytes, read a block at a time
// before the image is written (its entry comes before its bytes); false
// with a message when it cannot be read as planned.
bool hash_node(const mkimage_node &n, uint32_t size, uint32_t *hash, std::string *error) {
    if (n.host.empty()) {
        if (n.data.size() < size) {
            *error = n.path + ": holds fewer bytes than its size";
            return false;
        }
        *hash = fs_content_hash(FS_HASH_START, n.data.data(), size);
        return true;
    }
    FILE *f = fopen(n.host.c_str(), "rb");
    if (!f) {
        int e = errno;
        *error = n.host +
                 (e == ENOENT ? ": the file vanished while packing" : ": cannot be read: " + std::string(strerror(e)));
        return false;
    }
    std::vector<uint8_t> buf(65536);
    uint32_t h = FS_HASH_START;
    uint64_t total = 0;
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), f)) > 0 && total <= size) {
        h = fs_content_hash(h, buf.data(), (uint32_t)got);
        total += got;
    }
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || total != size) {
        *error = n.host + (failed         ? ": cannot be read: " + std::string(strerror(errno))
                           : total < size ? ": the file shrank while packing"
                                          : ": the file grew while packing");
        return false;
    }
    *hash = h;
    return true;
}

int32_t close_file(writing *w) {
    int32_t rc = 0;
    if (w->file) {
        const mkimage_node *n = w->plan->nodes[w->entry];
        if (fgetc(w->file) != EOF) {
            w->error = n->host + ": the file grew while packing";
            rc = -1;
        }
        fclose(w->file);
        w->file = nullptr;
    }
    return rc;
}

int32_t read_piece(void *ctx, uint32_t entry, uint8_t *buf, uint32_t n) {
    writing *w = (writing *)ctx;
    const mkimage_node *node = w->plan->nodes[entry];
    if (entry != w->entry) {
        if (close_file(w) < 0) return -1;
        w->entry = entry;
        w->at = 0;
        w->hash = FS_HASH_START;
        if (!node->host.empty()) {
            w->file = fopen(node->host.c_str(), "rb");
            if (!w->file) {
                int e = errno;
                w->error = node->host + (e == ENOENT ? ": the file vanished while packing"
                                                     : ": cannot be read: " + std::string(strerror(e)));
                return -1;
            }
        }
    }
    if (node->host.empty()) {
        if (w->at + n > node->data.size()) {
            w->error = node->path + ": holds fewer bytes than its size";
            return -1;
        }
        memcpy(buf, node->data.data() + w->at, n);
    } else if (fread(buf, 1, n, w->file) != n) {
        bool failed = ferror(w->file) != 0;
        w->error = node->host +
                   (failed ? ": cannot be read: " + std::string(strerror(errno)) : ": the file shrank while packing");
        return -1;
    }
    w->at += n;
    // The bytes must be those whose tag the entry carries.
    w->hash = fs_content_hash(w->hash, buf, n);
    if (w->at == w->entries[entry].size && w->hash != w->entries[entry].hash) {
        w->error = (node->host.empty() ? node->path : node->host) + ": the file changed while packing";
        return -1;
    }
    return 0;
}

int32_t write_piece(void *ctx, const uint8_t *data, uint32_t n) {
    writing *w = (writing *)ctx;
    if (w->sink(w->ctx, data, n) == 0) return 0;
    if (w->error.empty()) w->error = "the image could not be written";
    return -1;
}

} // namespace

int mkimage_write(const mkimage_plan &plan, mkimage_sink sink, void *ctx, std::string *error) {
    // Every file's content tag first: its entry is written before its bytes.
    std::vector<fs_pack_entry> entries = plan.entries;
    for (size_t i = 0; i < entries.size(); i++) {
        const mkimage_node *n = plan.nodes[i];
        if (!n || n->folder || entries[i].folder) continue;
        if (!hash_node(*n, entries[i].size, &entries[i].hash, error)) return -1;
        entries[i].tagged = 1;
    }
    writing w{&plan, sink, ctx, {}, UINT32_MAX, nullptr, 0, entries.data(), FS_HASH_START};
    fs_pack_io io{&w, read_piece, write_piece};
    std::vector<uint8_t> block(plan.stats.block_size);
    int32_t rc = fs_pack_write(plan.stats.image_size, plan.stats.block_size, plan.name_len, entries.data(),
                               (uint32_t)entries.size(), &io, block.data());
    if (rc == 0 && close_file(&w) < 0) rc = -1;
    if (w.file) fclose(w.file);
    if (rc != 0) {
        *error = w.error.empty() ? "the drive's image writer refused the plan" : w.error;
        return -1;
    }
    return 0;
}

static int append(void *ctx, const uint8_t *data, size_t n) {
    std::vector<uint8_t> *image = (std::vector<uint8_t> *)ctx;
    image->insert(image->end(), data, data + n);
    return 0;
}

int mkimage_pack(const mkimage_tree &tree, const mkimage_options &opt, std::vector<uint8_t> *image,
                 mkimage_stats *stats, std::string *error) {
    mkimage_plan plan;
    if (mkimage_plan_image(tree, opt, &plan, error) < 0) return -1;
    image->clear();
    image->reserve(plan.stats.image_size);
    if (mkimage_write(plan, append, image, error) < 0) return -1;
    if (stats) *stats = plan.stats;
    return 0;
}

std::vector<std::string> mkimage_listing(const mkimage_plan &plan) {
    std::vector<std::string> out;
    for (size_t i = 0; i < plan.names.size(); i++)
        if (plan.nodes[i]) out.push_back(plan.names[i] + (plan.nodes[i]->folder ? "/" : ""));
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
