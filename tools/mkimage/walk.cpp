// Reading a site from the host: the directory walk (std::filesystem, error
// codes only) and the reading of each file, with a message that names the
// path for everything that stops it.  Host code of the tool and the demo;
// the engine never walks host directories.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/mkimage/mkimage.h"

namespace fsys = std::filesystem;

void (*mkimage_before_read)(const std::string &host_path) = nullptr;

enum { DEPTH_LIMIT = 128 }; // a name of 255 characters has at most 128 components

static std::string host_path(const std::string &dir, const std::string &rel) {
    return rel.empty() ? dir : dir + "/" + rel;
}

static int read_file(const std::string &path, std::vector<uint8_t> *data, std::string *error) {
    if (mkimage_before_read) mkimage_before_read(path);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        int e = errno;
        *error = path + (e == ENOENT ? ": the file vanished while packing" : ": cannot be read: " + std::string(strerror(e)));
        return -1;
    }
    data->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
    bool failed = ferror(f) != 0;
    int e = errno;
    fclose(f);
    if (failed) {
        *error = path + ": cannot be read: " + strerror(e);
        return -1;
    }
    return 0;
}

static int walk(const std::string &dir, const std::string &rel, int depth, mkimage_tree *tree, std::string *error) {
    std::string here = host_path(dir, rel);
    if (depth > DEPTH_LIMIT) {
        *error = here + ": folders nested too deep for the drive's names";
        return -1;
    }
    std::error_code ec;
    fsys::directory_iterator it(fsys::path(here), ec);
    if (ec) {
        *error = here + (ec == std::errc::no_such_file_or_directory && !rel.empty()
                             ? ": the folder vanished while packing"
                             : ": cannot be read: " + ec.message());
        return -1;
    }
    std::vector<std::string> names;
    for (fsys::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        *error = here + ": cannot be read: " + ec.message();
        return -1;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        std::string path = host_path(dir, child);
        fsys::file_status st = fsys::symlink_status(fsys::path(path), ec);
        if (ec) {
            *error = path + (ec == std::errc::no_such_file_or_directory ? ": vanished while packing"
                                                                       : ": cannot be examined: " + ec.message());
            return -1;
        }
        if (fsys::is_symlink(st)) {
            *error = path + ": is a symbolic link; links are not followed (copy the file or folder in instead)";
            return -1;
        }
        if (fsys::is_directory(st)) {
            mkimage_node n;
            n.path = child;
            n.folder = true;
            tree->nodes.push_back(std::move(n));
            if (walk(dir, child, depth + 1, tree, error) < 0) return -1;
        } else if (fsys::is_regular_file(st)) {
            mkimage_node n;
            n.path = child;
            if (read_file(path, &n.data, error) < 0) return -1;
            tree->nodes.push_back(std::move(n));
        } else {
            *error = path + ": is neither a folder nor a regular file";
            return -1;
        }
    }
    return 0;
}

int mkimage_read_dir(const std::string &dir, mkimage_tree *tree, std::string *error) {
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
    return walk(dir, "", 0, tree, error);
}
