// Reading a site from the host: the directory walk (std::filesystem, error
// codes only), symbolic links followed or refused, and what each file is
// checked for before packing: its kind, its size and that it opens; each
// entry's modification time.  Every
// refusal is noted with its path and the walk goes on, so that one run names
// them all.  Host code of the tool and the demo; the engine never walks host
// directories.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/mkimage/mkimage.h"

namespace fsys = std::filesystem;

mkimage_test_seam mkimage_test;

enum : uint64_t {
    DEPTH_LIMIT = 128,       // a name of 255 characters has at most 128 components
    FILE_LIMIT = 0x7fffffff, // a file's length is read as a signed 32-bit offset
};

namespace {

struct walker {
    std::string dir;
    bool follow;
    mkimage_tree *tree;
    std::vector<std::string> refused;
    std::vector<fsys::path> folders; // the host folders being walked, outermost first
};

std::string host_path(const std::string &dir, const std::string &rel) { return rel.empty() ? dir : dir + "/" + rel; }

void refuse(walker *w, const std::string &path, const std::string &why) { w->refused.push_back(path + ": " + why); }

// True when `outer` is `inner` or one of the folders above it.
bool holds(const fsys::path &outer, const fsys::path &inner) {
    auto i = inner.begin();
    for (const fsys::path &c : outer) {
        if (i == inner.end() || *i != c) return false;
        ++i;
    }
    return true;
}

// A link to a folder loops when that folder holds the link: it is one of
// the folders the walk is in (reached through links or not), or it lies
// above the link's folder on the host, DIR's own parents included.
bool loops(const walker &w, const fsys::path &link) {
    std::error_code ec;
    fsys::path target = fsys::canonical(link, ec);
    if (ec) return false;
    fsys::path place = fsys::canonical(link.parent_path(), ec);
    if (!ec && holds(target, place)) return true;
    for (const fsys::path &outer : w.folders)
        if (fsys::equivalent(outer, target, ec) && !ec) return true;
    return false;
}

// Opens the file once, so that an unreadable one is named now, with the others.
// The modification time of `path` (links followed) in seconds since 1970;
// 0 when it cannot be read.
int64_t mtime_of(const std::string &path) {
    std::error_code ec;
    fsys::file_time_type t = fsys::last_write_time(fsys::path(path), ec);
    if (ec) return 0;
    auto sys = fsys::file_time_type::clock::to_sys(t);
    return (int64_t)std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

bool opens(walker *w, const std::string &path) {
    if (mkimage_test.before_read) mkimage_test.before_read(path);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        int e = errno;
        refuse(w, path,
               e == ENOENT ? "the file vanished while packing" : "cannot be read: " + std::string(strerror(e)));
        return false;
    }
    fclose(f);
    return true;
}

void walk(walker *w, const std::string &rel, uint64_t depth) {
    std::string here = host_path(w->dir, rel);
    if (depth > DEPTH_LIMIT) {
        refuse(w, here, "folders nested too deep for the drive's names");
        return;
    }
    std::error_code ec;
    fsys::directory_iterator it(fsys::path(here), ec);
    if (ec) {
        refuse(w, here,
               ec == std::errc::no_such_file_or_directory && !rel.empty() ? "the folder vanished while packing"
                                                                          : "cannot be read: " + ec.message());
        return;
    }
    std::vector<std::string> names;
    for (fsys::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        refuse(w, here, "cannot be read: " + ec.message());
        return;
    }
    std::sort(names.begin(), names.end());
    w->folders.push_back(fsys::path(here));
    for (const std::string &name : names) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        std::string path = host_path(w->dir, child);
        fsys::file_status st = fsys::symlink_status(fsys::path(path), ec);
        if (ec) {
            refuse(w, path,
                   ec == std::errc::no_such_file_or_directory ? "vanished while packing"
                                                              : "cannot be examined: " + ec.message());
            continue;
        }
        bool link = fsys::is_symlink(st);
        if (link) {
            if (!w->follow) {
                refuse(w, path, "is a symbolic link; links are not followed (--no-follow)");
                continue;
            }
            st = fsys::status(fsys::path(path), ec);
            if (ec) {
                std::error_code rc;
                fsys::path to = fsys::read_symlink(fsys::path(path), rc);
                std::string target = rc ? std::string() : " (" + to.string() + ")";
                refuse(w, path,
                       ec == std::errc::too_many_symbolic_link_levels ? "is a symbolic link in a loop of links" + target
                       : ec == std::errc::no_such_file_or_directory
                           ? "is a symbolic link to nothing" + target
                           : "is a symbolic link that cannot be followed" + target + ": " + ec.message());
                continue;
            }
        }
        if (fsys::is_directory(st)) {
            if (link && loops(*w, fsys::path(path))) {
                refuse(w, path, "is a symbolic link to a folder that holds it (a loop)");
                continue;
            }
            mkimage_node n;
            n.path = child;
            n.folder = true;
            n.mtime = mtime_of(path);
            w->tree->nodes.push_back(std::move(n));
            walk(w, child, depth + 1);
        } else if (fsys::is_regular_file(st)) {
            uint64_t size = fsys::file_size(fsys::path(path), ec);
            if (ec) {
                refuse(w, path, "cannot be examined: " + ec.message());
                continue;
            }
            if (size > FILE_LIMIT) {
                refuse(w, path, "a file of " + std::to_string(size) + " bytes is too large (at most 2 GiB - 1)");
                continue;
            }
            if (!opens(w, path)) continue;
            mkimage_node n;
            n.path = child;
            n.size = size;
            n.mtime = mtime_of(path);
            n.host = path;
            w->tree->nodes.push_back(std::move(n));
        } else {
            refuse(w, path, "is neither a folder nor a regular file");
        }
    }
    w->folders.pop_back();
}

} // namespace

int mkimage_read_dir(const std::string &dir, mkimage_tree *tree, std::string *error, bool follow_links) {
    tree->nodes.clear();
    std::error_code ec;
    fsys::file_status st = fsys::status(fsys::path(dir), ec);
    if (ec || !fsys::exists(st)) {
        *error = dir + ": no such folder";
        return -1;
    }
    if (!fsys::is_directory(st)) {
        *error = dir + ": is not a folder";
        return -1;
    }
    tree->mtime = mtime_of(dir);
    walker w{dir, follow_links, tree, {}, {}};
    walk(&w, "", 0);
    if (w.refused.empty()) return 0;
    error->clear();
    for (const std::string &line : w.refused) *error += (error->empty() ? "" : "\n") + line;
    return -1;
}
