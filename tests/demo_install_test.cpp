// The demo installation: the index page and the icon byte for byte, over a
// socket and in the RAM drive, registration of all five servlets, a failed
// registration, a failed open of index.html, the installation before the
// server starts, and file_printf's bounded buffer.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "app/favicon.h"
#include "app/install.h"
#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"
#include "ramdrive/fs.h"
#include "tests/support/demo_client.h"
#include "tests/support/http_pages.h"
#include "tests/support/test_server.h"

namespace {

using ts::get;

// The line ends are written out as \r\n here, because the same text is compared with the file's
// bytes in the drive as well as with the body sent over the socket. A change to the installed page
// must be repeated here exactly.
const std::string index_page =
    "<html><head><title>Servlet Demos</title></head>\r\n"
    "<body><h1>Servlet Demos</h1><br>\r\n"
    "<table border=\"0\">\r\n"
    "<tr><td align=\"left\" width=\"100\"><a href=\"counter\">counter</a></td><td>A very simple servlet that "
    "provides a counter that is incremented by pressing a hyperlink.</td></tr><tr><td>&nbsp;</td></tr>\r\n"
    "<tr><td align=\"left\" width=\"100\"><a href=\"chargen1\">chargen1</a></td><td>A more complex servlet that "
    "provides a configurable character pattern generator.</td></tr><tr><td>&nbsp;</td></tr>\r\n"
    "<tr><td align=\"left\" width=\"100\"><a href=\"chargen2\">chargen2</a></td><td>This servlet provides also a "
    "configurable character pattern generator, but it uses a session to store its temporary "
    "data.</td></tr><tr><td>&nbsp;</td></tr>\r\n"
    "<tr><td align=\"left\" width=\"100\"><a href=\"logindemo\">logindemo</a></td><td>This servlet demonstrates "
    "server access via login and password. It is fully session based.</td></tr><tr><td>&nbsp;</td></tr>\r\n"
    "<tr><td align=\"left\" width=\"100\"><a href=\"upload\">upload</a></td><td>Upload files into the RAM drive; "
    "they are served from uploads/ at once.</td></tr><tr><td>&nbsp;</td></tr>\r\n"
    "<tr><td align=\"left\" width=\"100\"><a href=\"api/request\">api/request</a></td><td>A JSON echo of what the "
    "server received of a request: method, fields, headers, cookies, body digest.</td></tr><tr><td>&nbsp;</td></tr>\r\n"
    "</table><br>\r\n"
    "Or push one of these buttons to toggle a digital switch:"
    "<br><br>\r\n<table><tr><td>\r\n"
    "<form action=\"switch\" method=\"get\">\r\n"
    "<input type=\"hidden\" name=\"switch\" value=\"1\">\r\n"
    "<input type=\"hidden\" name=\"state\" value=\"on\">\r\n"
    "<input type=\"submit\" value=\"on\">\r\n"
    "</form>\r\n"
    "</td><td>&nbsp;</td><td>\r\n"
    "<form action=\"switch\" method=\"get\">\r\n"
    "<input type=\"hidden\" name=\"switch\" value=\"1\">\r\n"
    "<input type=\"hidden\" name=\"state\" value=\"off\">\r\n"
    "<input type=\"submit\" value=\"off\">\r\n"
    "</form>\r\n"
    "</td></tr></table>\r\n"
    "</body></html>\r\n";

// The answer of the drive file `file` (the index page by default).
std::string file_response(const std::string &body, const std::string &file = "index.html") {
    // The length is taken from the body, while the type is fixed, so this fits HTML files only;
    // icon_response builds its own header. The lines from ts::file_lines depend on the file's
    // name, which is why it is a parameter.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n" +
           ts::file_lines(file) + "\r\n" + body;
}

// The page names the requested path, so it is built first and its length counted afterwards.
// Unlike file_response there are no file lines, as no file was found.
std::string not_found(const std::string &path) {
    std::string page = "<html><head>\r\n<title>404 File Not Found</title>\r\n</head><body>\r\n"
                       "<h1>404 File Not Found</h1>\r\n<hr><br>\r\n<code><b>File:  " +
                       path + "</b></code>\r\n</body></html>\r\n";
    return "HTTP/1.1 404 File Not Found\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// The length is passed explicitly because the icon is binary data: building the string from a
// plain C pointer would stop at the first zero byte.
std::string icon_bytes() {
    uint8_t icon[DEMO_FAVICON_SIZE];
    demo_favicon(icon);
    return std::string((const char *)icon, sizeof icon);
}

// The length is a literal, not DEMO_FAVICON_SIZE, so an icon of another size makes the comparison
// fail until this number is changed too.
std::string icon_response() {
    return "HTTP/1.1 200 OK\r\nContent-Length: 1150\r\nContent-Type: image/x-icon\r\n" + ts::file_lines("favicon.ico") +
           "\r\n" + icon_bytes();
}

// Without a line end, find gives npos and substr returns the whole text, so a malformed answer
// appears in full in the failure message.
std::string status_line(const std::string &response) { return response.substr(0, response.find("\r\n")); }

// The whole content of a RAM drive file, or "<missing>".
std::string read_file(const char *name) {
    int32_t h = fs_open(name, FS_READ_ONLY);
    if (h < 0) return "<missing>";
    std::string out;
    char buf[512];
    // Zero and negative results both end the loop, so a read error looks like the end of the file
    // and the bytes read so far are returned.
    int32_t n;
    while ((n = fs_read(h, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    // The handle must be closed: an open reader makes a later truncating open of the same file
    // fail, which IndexThatCannotBeOpened uses on purpose.
    fs_close(h);
    return out;
}

// The three arrays are parallel, with one index for name, handler and methods. A new table row
// needs an entry in each of them, in table order, and a higher loop bound.
TEST(DemoInstall, TableRows) {
    const char *names[] = {"counter", "chargen1", "chargen2", "logindemo", "upload", "api/request"};
    servlet_fn handlers[] = {my_counter_servlet, my_chargen1_servlet, my_chargen2_servlet,
                             my_login_servlet,   my_upload_servlet,   my_request_servlet};
    const uint32_t all =
        HTTPD_METHOD_POST | HTTPD_METHOD_PUT | HTTPD_METHOD_PATCH | HTTPD_METHOD_DELETE | HTTPD_METHOD_OPTIONS;
    // The counter and both chargen rows have 0 although they answer plain GET requests below, so
    // the mask lists only the methods accepted besides GET.
    const uint32_t methods[] = {0, 0, 0, HTTPD_METHOD_POST, HTTPD_METHOD_POST, all};
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(demo_servlet_table[i].name, names[i]);
        EXPECT_EQ(demo_servlet_table[i].handler, handlers[i]) << names[i];
        EXPECT_EQ(demo_servlet_table[i].methods, methods[i]) << names[i];
    }
    // The last row holds null pointers instead of a servlet, so code that walks the table can stop
    // there without knowing its length.
    const demo_servlet_entry &end = demo_servlet_table[DEMO_SERVLET_ROWS - 1];
    EXPECT_TRUE(end.handler == nullptr && end.name == nullptr && end.description == nullptr);
}

TEST(DemoInstall, IndexPageAndAllServlets) {
    ASSERT_GT(ts::start_server(), 0);
    // The capture surrounds only the installation, so an empty text proves that a successful one
    // prints nothing.
    testing::internal::CaptureStdout();
    int32_t result = install_servlets();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, 0);

    EXPECT_EQ(get("/"), file_response(index_page));
    EXPECT_EQ(read_file("index.html"), index_page);
    // The switch is reached through the form's action attribute, so only a link to it is searched
    // for; the word itself does occur in the page.
    EXPECT_EQ(index_page.find("href=\"switch\""), std::string::npos) << "no row for switch";
    EXPECT_EQ(get("/favicon.ico"), icon_response());
    EXPECT_EQ(read_file("favicon.ico"), icon_bytes());
    // Both files fit the demo's 8192-byte drive with room to spare.
    EXPECT_GE(fs_free_space(), 2048);

    struct row {
        const char *target, *status;
    } rows[] = {
        {"/counter", "HTTP/1.1 200 OK"},
        {"/chargen1", "HTTP/1.1 200 OK"},
        {"/chargen2", "HTTP/1.1 200 OK"},
        {"/logindemo", "HTTP/1.1 200 OK"},
        {"/switch?switch=1&state=on", "HTTP/1.1 204 No Content"},
    };
    // A second capture collects what the servlets print while they answer. Of the five requests
    // only those to the counter and the switch leave a line, in the order of the rows.
    testing::internal::CaptureStdout();
    for (const row &r : rows) EXPECT_EQ(status_line(get(r.target)), r.status) << r.target;
    // The drain has to come before the capture ends; a line still waiting in the console would
    // otherwise be missing from the captured text.
    EXPECT_EQ(httpd_console_drain(3000), 0); // the servlets' lines are out
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "c = 0\nswitch 1: on\n");

    // Installing again moves each handler to the same name and rewrites the page.
    EXPECT_EQ(install_servlets(), 0);
    EXPECT_EQ(get("/"), file_response(index_page));
    EXPECT_EQ(status_line(get("/counter")), "HTTP/1.1 200 OK");
    ts::stop_server();
}

TEST(DemoInstall, FailedRegistrationStillWritesTheIndex) {
    // No server runs in this part, so the test sets up the drive itself. Without it the index
    // could not be written and the check of its content would fail.
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    testing::internal::CaptureStdout();
    int32_t result = install_servlets(); // the server is not running
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create servlet!\n");
    // Only the failure is checked, not a particular value. The message and the index in the drive
    // show that the installation went on after the failed registration.
    EXPECT_NE(result, 0);
    EXPECT_EQ(read_file("index.html"), index_page);
    // The drive is shut down here because start_server, with its default options, brings up its
    // own.
    fs_shutdown();

    // Nothing was registered: a server started now knows no demo servlet.
    ASSERT_GT(ts::start_server(), 0);
    EXPECT_EQ(get("/counter"), not_found("/counter"));
    ts::stop_server();
}

TEST(DemoInstall, IndexThatCannotBeOpened) {
    ASSERT_GT(ts::start_server(), 0);
    // The old content is a marker: if it is still there at the end, the refused open changed
    // nothing in the file.
    ASSERT_TRUE(ts::write_file("index.html", "old"));
    int32_t reader = fs_open("index.html", FS_READ_ONLY); // a truncation is refused while it is open
    ASSERT_GE(reader, 0);
    testing::internal::CaptureStdout();
    int32_t result = install_servlets();
    // Only the index is reported, so the failure did not carry over to the icon.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create index.html!\n");
    EXPECT_EQ(result, 0) << "the result is the registration's";
    // The reader is closed only after the installation, since the refusal lasts as long as the
    // handle is open.
    fs_close(reader);
    EXPECT_EQ(read_file("index.html"), "old");
    EXPECT_EQ(status_line(get("/counter")), "HTTP/1.1 200 OK");
    ts::stop_server();
}

// Before the start: the files are there at once, nothing is printed but
// into the messages, and the server that starts next answers with every
// servlet from its first request on.
TEST(DemoInstall, BeforeTheStartEverythingIsInPlaceAtTheFirstAnswer) {
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    // The text starts non-empty so that an installation that cleared or replaced it would be
    // noticed, not only one that added a message.
    std::string messages = "kept ";
    testing::internal::CaptureStdout();
    EXPECT_EQ(install_before_start(nullptr, &messages), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(messages, "kept ");
    EXPECT_EQ(read_file("index.html"), index_page);
    EXPECT_EQ(read_file("favicon.ico"), icon_bytes());
    // The first half needs no server. The second begins with an empty drive, so the pages served
    // there come from the second installation.
    fs_shutdown();

    ts::server_options opt;
    // The drive already exists and holds the installed files, so the server must not set up
    // another one.
    opt.ram_drive = false;
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    // The handlers are still registered from the first call; registering them again succeeds, as
    // it does on a running server.
    ASSERT_EQ(install_before_start(nullptr, &messages), 0);
    ASSERT_GT(ts::start_server(opt), 0);
    EXPECT_EQ(get("/"), file_response(index_page));
    EXPECT_EQ(status_line(get("/counter")), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(get("/switch?switch=1&state=off")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(status_line(get("/api/status")), "HTTP/1.1 404 File Not Found") << "no site, no status servlet";
    ts::stop_server();
    fs_shutdown();
    // These registrations outlast stop_server. They are taken back one by one so that a server
    // started by a later test does not know them, and each 0 confirms that the handler was there
    // to remove.
    for (servlet_fn f : {my_counter_servlet, my_chargen1_servlet, my_chargen2_servlet, my_login_servlet,
                         my_upload_servlet, my_request_servlet, my_switch_servlet, my_uploads_servlet})
        EXPECT_EQ(httpd_unregister_servlet(f), 0) << "each was registered for good";

    // A site root whose index cannot be created on the demo's drive (a name
    // above its 20 characters): the message goes to the caller's text.
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    // The text still holds "kept " from the first half, which would spoil the exact comparison
    // below.
    messages.clear();
    // The folder name alone has 31 characters, so no path below it can fit. The result is still 0,
    // because it reports the registration and not the files.
    EXPECT_EQ(install_before_start("a-folder-name-of-thirty-letters", &messages), 0);
    EXPECT_EQ(messages, "Failed to create index.html!\nFailed to create favicon.ico!\nFailed to create uploads!\n");
    fs_shutdown();
    // One handler more than above: with a site root the status servlet is registered as well, so
    // it has to be removed too.
    for (servlet_fn f :
         {my_counter_servlet, my_chargen1_servlet, my_chargen2_servlet, my_login_servlet, my_upload_servlet,
          my_request_servlet, my_switch_servlet, my_uploads_servlet, my_status_servlet})
        EXPECT_EQ(httpd_unregister_servlet(f), 0);
}

// The cut is silent, and the result counts what was written, not what was wanted: for 208
// characters it is 207, where snprintf would report 208.
TEST(DemoInstall, FilePrintfCutsAt207Characters) {
    ASSERT_EQ(fs_init(8192, 256, 20), 0);
    struct row {
        size_t length, written;
        const char *note;
    } rows[] = {
        {0, 0, "empty"},
        {166, 166, "the longest index piece"},
        {207, 207, "fills the buffer"},
        {208, 207, "one more is cut"},
        {1000, 207, "far more is cut"},
    };
    for (const row &r : rows) {
        std::string text(r.length, 'x');
        // A different first character shows that the front of the text is kept and the end is cut.
        // The empty text is left out because it has no character to replace.
        if (r.length) text[0] = 'a';
        // Truncation keeps the rows independent; without it a short text could be followed by the
        // remains of a longer one.
        int32_t h = fs_open("out.txt", FS_CREATE | FS_TRUNCATE);
        ASSERT_GE(h, 0);
        int32_t n = file_printf(h, "%s", text.c_str());
        fs_close(h);
        EXPECT_EQ(read_file("out.txt"), text.substr(0, r.written)) << r.note;
        // For the empty text only the file's content is checked, so the result of an empty write
        // is left open.
        if (r.written) {
            EXPECT_EQ(n, (int32_t)r.written) << r.note;
        }
    }
    int32_t h = fs_open("out.txt", FS_CREATE | FS_TRUNCATE);
    ASSERT_GE(h, 0);
    // Two calls on one handle show that each piece is written after the one before, which is how a
    // page can be built from pieces shorter than the limit.
    file_printf(h, "%s=%u;", "a", 7u);
    file_printf(h, "%s", "b\r\n");
    fs_close(h);
    EXPECT_EQ(read_file("out.txt"), "a=7;b\r\n") << "pieces follow one another";
    EXPECT_EQ(file_printf(-1, "x"), -1) << "the write's failure is passed on";
    fs_shutdown();
}

} // namespace
