// Content types over HTTP: the types of the extensions a web site ships,
// mappings added and overridden before the server starts, and servlets
// that name their own type (JSON, UTF-8 text), whole responses compared.
#include <gtest/gtest.h>

#include <string>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

namespace {

// Builds the whole response text for comparison byte by byte, so the header order is part of what
// is tested. `extra` goes between the status line and Content-Length and must hold complete lines,
// each with its own \r\n.
std::string ok_response(const std::string &type, const std::string &body, const std::string &extra = "") {
    // The length counts bytes, not characters: a UTF-8 letter of two bytes adds 2.
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: " + type + "\r\n\r\n" + body;
}

// Reads by count, because an HTTP/1.1 connection may stay open after the answer and waiting for
// its end could stall. Callers therefore pass the size of the exact response they expect.
std::string get(const std::string &request, size_t want) {
    int fd = ts::connect_to(ts::server_port());
    ts::send_all(fd, request);
    std::string r = ts::recv_exact(fd, want);
    rs::close_socket(fd);
    return r;
}

// Writes `name`, fetches it and removes it again, so that a long table
// fits the small test drive; "" when the answer is the file's of `type`,
// else what came and what was due.
std::string fetch_file(const char *name, const std::string &body, const std::string &type) {
    // Failures are returned as text, since the fatal assertions of GoogleTest work only in
    // functions that return void. The callers compare the result with "", so a failed row prints
    // this text.
    if (!ts::write_file(name, body)) return "cannot write " + std::string(name);
    // A file's answer has the lines of ts::file_lines between the type and the empty line, which
    // ok_response has no place for; the servlet answers below carry Cache-Control instead.
    std::string want = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: " + type + "\r\n" + ts::file_lines(name) + "\r\n" + body;
    std::string r = get(std::string("GET /") + name + " HTTP/1.1\r\n\r\n", want.size());
    // The server closes the file once the request has ended, which may be
    // just after the client has seen the last byte.
    ts::wait_for([name] { return fs_remove(name) == 0; }, 1000);
    // Both texts are put in the message, as the caller's comparison with "" would otherwise show
    // only what came.
    return r == want ? "" : r + "\n  due: " + want;
}

// A file name and the Content-Type due for it.
struct type_row {
    const char *name, *type;
};

// One server run serves all rows. The names also pin how the extension is found: letter case is
// ignored (module.MJS), only the part behind the last dot counts (app.js.map is JSON, not
// JavaScript), and it must match whole (a.cssx does not get the type of css).
TEST(TypesTest, ExtensionsOfAWebSite) {
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    const type_row rows[] = {
        {"style.css", "text/css"},
        {"app.js", "text/javascript"},
        {"module.MJS", "text/javascript"},
        {"data.json", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"photo.webp", "image/webp"},
        {"photo.avif", "image/avif"},
        {"old.bmp", "image/bmp"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"f.otf", "font/otf"},
        {"code.wasm", "application/wasm"},
        {"feed.xml", "application/xml"},
        {"table.csv", "text/csv"},
        {"song.mp3", "audio/mpeg"},
        {"clip.mp4", "video/mp4"},
        {"clip.webm", "video/webm"},
        {"sound.ogg", "audio/ogg"},
        {"sound.wav", "audio/wav"},
        {"site.webmanifest", "application/manifest+json"},
        {"app.js.map", "application/json"},
        {"README.md", "text/markdown"},
        {"subs.vtt", "text/vtt"},
        {"anim.apng", "image/apng"},
        {"f.eot", "application/vnd.ms-fontobject"},
        // The types the server always had keep their texts.
        {"a.txt", "text/plain"},
        {"a.htm", "text/html"},
        {"a.HTML", "text/html"},
        {"a.pdf", "application/pdf"},
        {"a.tar.gz", "application/zip"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.tif", "image/tiff"},
        {"a.png", "image/png"},
        {"a.unknown", "application/octet-stream"},
        {"a.cssx", "application/octet-stream"},
    };
    // Each file holds the same four bytes, whatever its name, so the type can come only from the
    // extension and not from the content.
    for (const auto &r : rows) {
        EXPECT_EQ(fetch_file(r.name, "body", r.type), "") << r.name;
    }
    EXPECT_EQ(ts::stop_server(), 0);
}

// Walks through the life of a mapping: added while the server is stopped, refused while it runs,
// used in answers, then removed so that later tests find the built-in types.
TEST(TypesTest, MappingsAddedBeforeTheStartOverrideTheTable) {
    // css has a built-in row, which this one must beat.
    ASSERT_EQ(httpd_add_content_type("css", "text/css; charset=utf-8"), 0);
    // One leading dot is accepted and is not part of the extension, so this row and the next name
    // the same one.
    ASSERT_EQ(httpd_add_content_type(".vue", "text/x-vue"), 0);
    ASSERT_EQ(httpd_add_content_type("VUE", "text/x-vue-component"), 0) << "the same extension, replaced";
    ASSERT_EQ(httpd_add_content_type("bin", "application/x-firmware"), 0);
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    // The refusal must also leave no trace: d.late below still gets the type of an unknown
    // extension.
    EXPECT_EQ(httpd_add_content_type("late", "text/plain"), -1) << "the server runs";
    const type_row rows[] = {
        {"a.CSS", "text/css; charset=utf-8"},   {"b.vue", "text/x-vue-component"},
        {"fw.bin", "application/x-firmware"},   {"c.js", "text/javascript"},
        {"d.late", "application/octet-stream"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(fetch_file(r.name, "body", r.type), "") << r.name;
    }
    // The stop has to come before the removals, because the table cannot be changed while the
    // server runs.
    EXPECT_EQ(ts::stop_server(), 0);

    // Removed again, the built-in rows apply once more.
    EXPECT_EQ(httpd_add_content_type("css", nullptr), 0);
    EXPECT_EQ(httpd_add_content_type("vue", nullptr), 0);
    EXPECT_EQ(httpd_add_content_type("bin", nullptr), 0);
    // Removing an extension that has no mapping counts as success.
    EXPECT_EQ(httpd_add_content_type("never-added", nullptr), 0);
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    EXPECT_EQ(fetch_file("a.css", "body", "text/css"), "");
    // vue has no built-in row to fall back on, unlike css, so it ends at application/octet-stream.
    EXPECT_EQ(fetch_file("b.vue", "body", "application/octet-stream"), "");
    EXPECT_EQ(ts::stop_server(), 0);
}

// No server runs here, so each -1 is due to the arguments or to a full table, not to the running
// state.
TEST(TypesTest, AddRefusals) {
    // An extension may have 15 characters; 16 are refused.
    const std::string long_ext(16, 'e'), longest_ext(15, 'e');
    // The long type has 2 + 126 = 128 characters and is refused; dropping the first leaves 127,
    // the longest that is accepted.
    const std::string long_type = "a/" + std::string(126, 'b'), longest_type = long_type.substr(1);
    const struct {
        const char *ext, *type;
        int32_t result;
    } rows[] = {
        {longest_ext.c_str(), longest_type.c_str(), 0},
        {long_ext.c_str(), "text/plain", -1},
        {"txt", long_type.c_str(), -1},
        {"", "text/plain", -1},
        {".", "text/plain", -1},
        {"tar.gz", "text/plain", -1},
        {"a/b", "text/plain", -1},
        {"a b", "text/plain", -1},
        {"a?", "text/plain", -1},
        {"a\\b", "text/plain", -1},
        {"\xc3\xa4", "text/plain", -1},
        {nullptr, "text/plain", -1},
        {"x", "", -1},
        {"x", "plain", -1},
        {"x", "text/plain\r\nSet-Cookie: a=b", -1},
    };
    for (const auto &r : rows) EXPECT_EQ(httpd_add_content_type(r.ext, r.type), r.result) << (r.ext ? r.ext : "(null)");
    // Removes the one row that was accepted above. Without this the count below would start at 1
    // and x31 would find no room.
    EXPECT_EQ(httpd_add_content_type(longest_ext.c_str(), nullptr), 0);
    // The table holds 32 mappings.
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(httpd_add_content_type(("x" + std::to_string(i)).c_str(), "text/plain"), 0) << i;
    EXPECT_EQ(httpd_add_content_type("x32", "text/plain"), -1) << "the table is full";
    // x31 is already in the table, so its row is reused although all 32 are taken.
    EXPECT_EQ(httpd_add_content_type("x31", "text/csv"), 0) << "a replacement needs no new row";
    for (int i = 0; i < 32; i++) EXPECT_EQ(httpd_add_content_type(("x" + std::to_string(i)).c_str(), nullptr), 0);
    EXPECT_EQ(httpd_add_content_type("x32", "text/plain"), 0) << "room again";
    // Leaves the table without mappings for the tests that follow.
    EXPECT_EQ(httpd_add_content_type("x32", nullptr), 0);
}

// ---------------------------------------------------------- servlets ----

const char *servlet_type;   // what the servlet sets, null: nothing
// The test sets the type and text before it sends a request, and reads the result only after the
// answer has come.
const char *servlet_text;   // what it prints
int32_t servlet_set_result; // what httpd_set_content_type returned

// The type is set before printing, since it decides whether bytes above 127 are kept in the text.
int32_t typed_servlet(httpd_conn *c) {
    servlet_set_result = servlet_type ? httpd_set_content_type(c, servlet_type) : 0;
    // The text goes through "%s" so that a percent sign in it would not be read as a format.
    httpd_printf(c, "%s", servlet_text);
    return HTTPD_OK;
}

// Sets no type, so its answer is text/html and the two bytes of the é are dropped: "<p>caf</p>"
// remains.
int32_t plain_servlet(httpd_conn *c) {
    httpd_printf(c, "<p>caf\xc3\xa9</p>");
    return HTTPD_OK;
}

// The rows show two changes to printed text. A "\n" goes out as "\r\n", so the first body grows
// from 13 to 14 bytes. Bytes above 127 survive with charset=utf-8 or a JSON type, also one ending
// in +json; plain text without a charset loses them, and "Grüße" becomes "Gre".
TEST(TypesTest, ServletsNameTheirType) {
    ASSERT_GT(ts::start_server({.auto_tick = false}), 0);
    // Servlets are added once the server runs, unlike content types, and their paths have no
    // leading slash.
    ASSERT_EQ(httpd_add_servlet(typed_servlet, "api/status"), 0);
    ASSERT_EQ(httpd_add_servlet(plain_servlet, "plain"), 0);
    const std::string nc = "Cache-Control: no-cache\r\n";
    const struct {
        const char *type, *text;
        std::string want;
    } rows[] = {
        {"application/json", "{\"on\": true}\n", ok_response("application/json", "{\"on\": true}\r\n", nc)},
        {nullptr, "<p>x</p>", ok_response("text/html", "<p>x</p>", nc)},
        {"text/html; charset=utf-8",
         "<p>Gr\xc3\xbc\xc3\x9f"
         "e \xe6\x97\xa5</p>",
         ok_response("text/html; charset=utf-8",
                     "<p>Gr\xc3\xbc\xc3\x9f"
                     "e \xe6\x97\xa5</p>",
                     nc)},
        {"application/json; charset=utf-8",
         "{\"t\":\"\xc2\xb0"
         "C\"}",
         ok_response("application/json; charset=utf-8",
                     "{\"t\":\"\xc2\xb0"
                     "C\"}",
                     nc)},
        {"text/plain",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         ok_response("text/plain", "Gre", nc)},
        {"application/json", "{\"w\":\"\xc3\xa9t\xc3\xa9\"}",
         ok_response("application/json", "{\"w\":\"\xc3\xa9t\xc3\xa9\"}", nc)},
        {"application/vnd.api+json", "[\"\xe6\x97\xa5\"]",
         ok_response("application/vnd.api+json", "[\"\xe6\x97\xa5\"]", nc)},
    };
    for (const auto &r : rows) {
        servlet_type = r.type;
        servlet_text = r.text;
        EXPECT_EQ(get("GET /api/status HTTP/1.1\r\n\r\n", r.want.size()), r.want) << r.text;
        EXPECT_EQ(servlet_set_result, 0);
    }
    // The type belongs to one request: the next on the same connection,
    // a servlet that sets none, is text/html again and drops high bytes.
    servlet_type = "application/json; charset=utf-8";
    servlet_text = "[\"\xc3\xa9\"]";
    // The third answer is to a HEAD: it names the 6 bytes that a GET would bring ([, two quotes,
    // two bytes of é, ]) but ends at the empty line.
    std::string want = ok_response("application/json; charset=utf-8", "[\"\xc3\xa9\"]", nc) +
                       ok_response("text/html", "<p>caf</p>", nc) + "HTTP/1.1 200 OK\r\n" + nc +
                       "Content-Length: 6\r\nContent-Type: application/json; charset=utf-8\r\n\r\n";
    // All three requests go out in one send on one connection, so the answers must come back in
    // the same order, and a type left over from the first would show in the second.
    EXPECT_EQ(get("GET /api/status HTTP/1.1\r\n\r\nGET /plain HTTP/1.1\r\n\r\nHEAD /api/status HTTP/1.1\r\n\r\n",
                  want.size()),
              want);
    EXPECT_EQ(ts::stop_server(), 0);
}

} // namespace
