// The image as C source: a const byte array and its size with C linkage,
// for firmware that links its pages in and mounts them write-protected
// without a file at run time.  The text is valid C and C++.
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

std::string mkimage_c_source(const std::vector<uint8_t> &image, const std::string &name,
                             const mkimage_stats &stats) {
    if (!mkimage_c_identifier(name)) return "";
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
    out += "const unsigned char " + name + "[" + std::to_string(image.size()) + "] = {\n";
    out.reserve(out.size() + image.size() * 5 + image.size() / 16 + 64);
    for (size_t i = 0; i < image.size(); i += 16) {
        for (size_t j = i; j < image.size() && j < i + 16; j++) {
            snprintf(line, sizeof line, "0x%02x,", image[j]);
            out += line;
        }
        out += "\n";
    }
    out += "};\n";
    out += "const unsigned long " + name + "_size = " + std::to_string(image.size()) + "u;\n";
    out += "#ifdef __cplusplus\n}\n#endif\n";
    return out;
}
