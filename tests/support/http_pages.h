// Test support: the engine's error pages and response heads written out from
// their documented pieces, for byte-exact comparisons.
#pragma once

#include <string>

namespace ts {

// The generated page of a status row; `h1` defaults to the status text, and
// `path` (already escaped) gives the File line when not empty.
inline std::string error_page(const std::string &status, const std::string &path = "",
                              const std::string &h1 = "") {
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
           "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" +
           page;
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

} // namespace ts
