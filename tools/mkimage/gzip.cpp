// Precompressed files for ombrix-mkimage --gzip: every file of a type that
// compresses (pages, scripts, style sheets, text, SVG, fonts without their
// own compression) gets NAME.gz beside it when gzip makes it at least 10 %
// smaller, compressed a piece at a time into a scratch folder that the
// image is then packed from.  Only the tool links zlib: the server and the
// demo's --www know nothing of it.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "platform/text.h"
#include "tools/mkimage/gzip.h"

namespace fsys = std::filesystem;

namespace {

// Endings of the file types worth compressing, lower case.
const char *const compressible[] = {".html", ".htm", ".css", ".js",  ".mjs", ".json", ".xml", ".svg", ".txt",
                                    ".csv",  ".md",  ".map", ".ttf", ".otf", ".eot",  ".ico", ".wasm"};

bool worth_compressing(const std::string &path) {
    for (const char *end : compressible) {
        size_t n = strlen(end);
        if (path.size() > n && plat_strcasecmp(path.c_str() + path.size() - n, end) == 0) return true;
    }
    return false;
}

// Compresses the content of `n` into `to` with a header that carries no
// time, name or host, so that the same content always gives the same
// bytes.  Returns the compressed size, or -1 with a message.
int64_t compress_file(const mkimage_node &n, const std::string &to, std::string *error) {
    FILE *in = fopen(n.host.c_str(), "rb");
    if (!in) {
        *error = n.host + ": cannot be read for --gzip: " + strerror(errno);
        return -1;
    }
    FILE *out = fopen(to.c_str(), "wb");
    if (!out) {
        fclose(in);
        *error = to + ": cannot be written for --gzip: " + strerror(errno);
        return -1;
    }
    z_stream z{};
    gz_header header{};
    header.os = 255; // unknown: the same on every host
    bool ok = deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    ok = ok && deflateSetHeader(&z, &header) == Z_OK;
    std::vector<unsigned char> inbuf(65536), outbuf(65536);
    int64_t total = 0;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        size_t got = fread(inbuf.data(), 1, inbuf.size(), in);
        if (ferror(in)) {
            *error = n.host + ": cannot be read for --gzip: " + strerror(errno);
            ok = false;
            break;
        }
        flush = feof(in) ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = inbuf.data();
        z.avail_in = (uInt)got;
        do {
            z.next_out = outbuf.data();
            z.avail_out = (uInt)outbuf.size();
            if (deflate(&z, flush) == Z_STREAM_ERROR) ok = false;
            size_t have = outbuf.size() - z.avail_out;
            if (ok && fwrite(outbuf.data(), 1, have, out) != have) {
                *error = to + ": cannot be written for --gzip: " + strerror(errno);
                ok = false;
            }
            total += (int64_t)have;
        } while (ok && z.avail_out == 0);
    }
    deflateEnd(&z);
    fclose(in);
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        if (error->empty()) *error = n.host + ": gzip failed";
        return -1;
    }
    return total;
}

} // namespace

int mkimage_add_gzip(mkimage_tree *tree, const std::string &scratch, mkimage_gzip_stats *stats, std::string *error) {
    *stats = mkimage_gzip_stats{};
    std::set<std::string> names;
    for (const mkimage_node &n : tree->nodes) names.insert(n.path);
    std::vector<mkimage_node> added;
    for (const mkimage_node &n : tree->nodes) {
        if (n.folder || n.size == 0 || n.host.empty() || !worth_compressing(n.path)) continue;
        if (names.count(n.path + ".gz")) continue; // the site's own is kept
        stats->candidates++;
        std::string to = scratch + "/" + std::to_string(stats->candidates) + ".gz";
        int64_t size = compress_file(n, to, error);
        if (size < 0) return -1;
        // Worth it when at least 10 % smaller.
        if ((uint64_t)size * 10 > n.size * 9) {
            std::error_code ec;
            fsys::remove(fsys::path(to), ec);
            continue;
        }
        mkimage_node gz;
        gz.path = n.path + ".gz";
        gz.size = (uint64_t)size;
        gz.mtime = n.mtime;
        gz.host = to;
        added.push_back(std::move(gz));
        stats->stored++;
        stats->original += n.size;
        stats->compressed += (uint64_t)size;
    }
    for (mkimage_node &n : added) tree->nodes.push_back(std::move(n));
    return 0;
}
