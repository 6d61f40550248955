// Test support: the engine's error pages and response heads written out from
// their documented pieces, for byte-exact comparisons.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "httpd/validators.h"
#include "ramdrive/fs.h"
#include "tests/support/test_server.h"

namespace ts {

// The generated page of a status row; `h1` defaults to the status text, and
// `path` (already escaped) gives the File line when not empty.
inline std::string error_page(const std::string &status, const std::string &path = "", const std::string &h1 = "") {
    std::string p = "<html><head>\r\n<title>" + status + "</title>\r\n</head><body>\r\n<h1>" +
                    (h1.empty() ? status : h1) + "</h1>\r\n";
    if (!path.empty()) p += "<hr><br>\r\n<code><b>File:  " + path + "</b></code>\r\n";
    return p + "</body></html>\r\n";
}

// A whole error response: status line, optional extra header lines (each
// ending in CR LF), Content-Length, Content-Type text/html and the page.
inline std::string error_response(int minor, const std::string &status, const std::string &path,
                                  const std::string &extra = "", const std::string &h1 = "") {
    std::string page = error_page(status, path, h1);
    return "HTTP/1." + std::to_string(minor) + " " + status + "\r\n" + extra +
           "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page;
}

inline std::string not_found(const std::string &path, const std::string &extra = "", int minor = 1) {
    return error_response(minor, "404 File Not Found", path, extra);
}

// The redirect of a folder named without its slash: the page names the
// folder's cleaned path (escaped), Location where it is with the slash.
inline std::string folder_moved(const std::string &path, const std::string &location, int minor = 1,
                                const std::string &extra = "") {
    std::string r = error_response(minor, "301 Moved Permanently", path, extra);
    return r.insert(r.find("\r\n\r\n") + 2, "Location: " + location + "\r\n");
}

// The header of a whole response, up to its empty line: what HEAD gets.
inline std::string head_of(const std::string &response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(0, end + 4);
}

// The header lines of a file's answer (Accept-Ranges, Cache-Control,
// Date, ETag, Last-Modified), written out from their documented forms for
// the RAM drive file `name` as the drive gives its version now, with the
// test server's frozen clock; `cache` is the Cache-Control value ("": no
// line).
inline std::string file_lines(const std::string &name, const std::string &cache = "no-cache") {
    int32_t h = fs_open(name.c_str(), FS_READ_ONLY);
    fs_version v{};
    bool ok = h >= 0 && fs_version_of(h, &v) == 0;
    fs_close(h);
    if (!ok) return "<no file " + name + ">";
    // The calendar of the engine's validators (tested against the C
    // library's in engine_validators_test), as Windows has no timegm.
    int year = (int)(v.date & 0xffff), month = (int)(v.date >> 16 & 0xff), day = (int)(v.date >> 24);
    long long stamp = year >= 1970 && month >= 1
                          ? (long long)httpd_date_seconds(year, month, day, (int)(v.time & 0xff),
                                                          (int)(v.time >> 8 & 0xff), (int)(v.time >> 16 & 0xff))
                          : -1;
    char etag[64];
    if (v.kind == FS_VERSION_CONTENT)
        snprintf(etag, sizeof etag, "\"%x-%x\"", (unsigned)v.size, (unsigned)v.tag);
    else if (v.kind == FS_VERSION_CHANGES)
        snprintf(etag, sizeof etag, "\"w%x-%x\"", (unsigned)v.tag, (unsigned)v.size);
    else
        snprintf(etag, sizeof etag, "W/\"%llx-%x\"", stamp < 0 ? 0ll : stamp, (unsigned)v.size);
    std::string out = "Accept-Ranges: bytes\r\n";
    if (!cache.empty()) out += "Cache-Control: " + cache + "\r\n";
    out += std::string("Date: ") + FROZEN_DATE + "\r\nETag: " + etag + "\r\n";
    if (v.kind != FS_VERSION_CHANGES && stamp >= 0) {
        char text[HTTPD_DATE_LEN + 1];
        httpd_date_format(stamp > FROZEN_NOW ? FROZEN_NOW : stamp, text);
        out += std::string("Last-Modified: ") + text + "\r\n";
    }
    return out;
}

// `response` with the values of the lines that change with the clock and
// with the drive's tags (Date, ETag, Last-Modified) written as "*": for
// answers of a separate process, whose clock a test cannot freeze.
inline std::string masked(std::string response) {
    size_t end = response.find("\r\n\r\n");
    for (const char *name : {"\r\nDate: ", "\r\nETag: ", "\r\nLast-Modified: "}) {
        size_t at = response.find(name);
        if (at == std::string::npos || at > end) continue;
        size_t v = at + strlen(name), eol = response.find("\r\n", v);
        response.replace(v, eol - v, "*");
        end = response.find("\r\n\r\n");
    }
    return response;
}

// The lines of a file's answer as ts::masked shows them, for a file with a
// modification time (of an image) or without (of a writable drive).
inline std::string masked_lines(bool modified = true) {
    return std::string("Accept-Ranges: bytes\r\nCache-Control: no-cache\r\nDate: *\r\nETag: *\r\n") +
           (modified ? "Last-Modified: *\r\n" : "");
}

} // namespace ts
