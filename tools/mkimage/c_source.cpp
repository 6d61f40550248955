// The image as C source: a const byte array and its size with C linkage,
// for firmware that links its pages in and mounts them write-protected
// without a file at run time, written as the image's bytes come.  The text is
// valid C and C++.
#include <cstdio>

#include "tools/mkimage/mkimage.h"

bool mkimage_c_identifier(const std::string &name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok) return false;
    }
    return true;
}

std::string mkimage_c_head(mkimage_c_writer *w, const std::string &name, const mkimage_stats &stats) {
    if (!mkimage_c_identifier(name)) return "";
    w->name = name;
    w->size = stats.image_size;
    w->written = 0;
    std::string out;
    char line[160];
    snprintf(line, sizeof line,
             "/* A RAM drive image written by ombrix-mkimage: %u %s, %u %s, %llu bytes.\n"
             " * Mount it write-protected: fs_mount(%s, 1). */\n",
             stats.files, stats.files == 1 ? "file" : "files", stats.folders, stats.folders == 1 ? "folder" : "folders",
             (unsigned long long)stats.bytes, name.c_str());
    out += line;
    out += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
    out += "extern const unsigned char " + name + "[];\n";
    out += "extern const unsigned long " + name + "_size;\n";
    out += "const unsigned char " + name + "[" + std::to_string(w->size) + "] = {\n";
    return out;
}

// Sixteen bytes a line, the last line ended where the image ends.
std::string mkimage_c_bytes(mkimage_c_writer *w, const uint8_t *data, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 5 + n / 16 + 2);
    for (size_t i = 0; i < n; i++) {
        char cell[5] = {'0', 'x', hex[data[i] >> 4], hex[data[i] & 15], ','};
        out.append(cell, sizeof cell);
        w->written++;
        if (w->written % 16 == 0 || w->written == w->size) out += '\n';
    }
    return out;
}

std::string mkimage_c_tail(const mkimage_c_writer &w) {
    std::string out = "};\n";
    out += "const unsigned long " + w.name + "_size = " + std::to_string(w.size) + "u;\n";
    out += "#ifdef __cplusplus\n}\n#endif\n";
    return out;
}
