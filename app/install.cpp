// Installs the demo: registers its servlets with the server, running or
// about to start, and writes the index page that links to them, the icon
// and the uploads folder into the RAM drive.
#include "app/install.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/favicon.h"
#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"
#include "ramdrive/fs.h"

const demo_servlet_entry demo_servlet_table[DEMO_SERVLET_ROWS] = {
    {my_counter_servlet, "counter",
     "A very simple servlet that provides a counter that is incremented by pressing a hyperlink.", 0},
    {my_chargen1_servlet, "chargen1",
     "A more complex servlet that provides a configurable character pattern generator.", 0},
    {my_chargen2_servlet, "chargen2",
     "This servlet provides also a configurable character pattern generator, but it uses a session to store its "
     "temporary data.",
     0},
    {my_login_servlet, "logindemo",
     "This servlet demonstrates server access via login and password. It is fully session based.", HTTPD_METHOD_POST},
    {my_upload_servlet, "upload", "Upload files into the RAM drive; they are served from uploads/ at once.",
     HTTPD_METHOD_POST},
    {my_request_servlet, "api/request",
     "A JSON echo of what the server received of a request: method, fields, headers, cookies, body digest.",
     HTTPD_METHOD_POST | HTTPD_METHOD_PUT | HTTPD_METHOD_PATCH | HTTPD_METHOD_DELETE | HTTPD_METHOD_OPTIONS},
    {nullptr, nullptr, nullptr, 0},
};

// The uploads folder's servlet, which no index row shows.
static const uint32_t UPLOADS_METHODS = HTTPD_SERVLET_FOLDER | HTTPD_METHOD_PUT | HTTPD_METHOD_DELETE;
// Room for a multipart form's framing around a file as large as the drive.
enum : uint64_t { FORM_FRAMING = 16384 };

enum { FILE_PRINTF_BUF = 208 }; // the longest index piece, the chargen2 row, has 166
enum { FS_PATH_NAME = 256 };    // a RAM drive name and its terminator
// A site's root and the longest name the demo writes in it.
enum { SITE_PATH = FS_PATH_NAME + sizeof "/favicon.ico" };

int32_t file_printf(int32_t handle, const char *format, ...) {
    char buf[FILE_PRINTF_BUF];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    return fs_write(handle, buf, (int32_t)strlen(buf));
}

// How one installation registers its servlets, and where its console
// messages go.
struct install_run {
    int32_t (*add)(servlet_fn handler, const char *name); // httpd_add_servlet or httpd_register_servlet
    // httpd_add_servlet_methods or httpd_register_servlet_methods
    int32_t (*add_methods)(servlet_fn handler, const char *name, uint32_t methods);
    std::string *messages; // null: the console
};

static void report(const install_run &run, const char *text) {
    if (run.messages)
        run.messages->append(text);
    else
        httpd_console_say(text);
}

static int32_t register_all(const install_run &run) {
    // An upload as large as the drive can hold streams into it.
    uint64_t upload_limit = (uint64_t)fs_free_space() + FORM_FRAMING;
    httpd_set_servlet_body_limit(my_upload_servlet, upload_limit);
    httpd_set_servlet_body_limit(my_uploads_servlet, upload_limit);
    for (const demo_servlet_entry *e = demo_servlet_table; e->handler; e++) {
        int32_t r = e->methods ? run.add_methods(e->handler, e->name, e->methods) : run.add(e->handler, e->name);
        if (r != 0) return r;
    }
    int32_t r = run.add(my_switch_servlet, "switch");
    return r != 0 ? r : run.add_methods(my_uploads_servlet, "uploads", UPLOADS_METHODS);
}

static void make_uploads(const install_run &run, const char *root) {
    upload_set_root(root);
    if (upload_make_folder() != 0) report(run, "Failed to create uploads!\n");
}

static void switch_form(int32_t f, const char *state) {
    file_printf(f, "<form action=\"switch\" method=\"get\">\r\n");
    file_printf(f, "<input type=\"hidden\" name=\"switch\" value=\"1\">\r\n");
    file_printf(f, "<input type=\"hidden\" name=\"state\" value=\"%s\">\r\n", state);
    file_printf(f, "<input type=\"submit\" value=\"%s\">\r\n", state);
    file_printf(f, "</form>\r\n");
}

// The results of the single writes are not checked: a failed write leaves
// the page short.
static void write_index(const install_run &run, const char *path) {
    int32_t f = fs_open(path, FS_CREATE | FS_TRUNCATE);
    if (f < 0) {
        report(run, "Failed to create index.html!\n");
        return;
    }
    file_printf(f, "<html><head><title>Servlet Demos</title></head>\r\n");
    file_printf(f, "<body><h1>Servlet Demos</h1><br>\r\n");
    file_printf(f, "<table border=\"0\">\r\n");
    for (const demo_servlet_entry *e = demo_servlet_table; e->handler; e++) {
        file_printf(f, "<tr><td align=\"left\" width=\"100\">");
        file_printf(f, "<a href=\"%s\">%s</a>", e->name, e->name);
        file_printf(f, "</td><td>%s</td></tr><tr><td>&nbsp;</td></tr>\r\n", e->description);
    }
    file_printf(f, "</table><br>\r\n");
    file_printf(f, "Or push one of these buttons to toggle a digital switch:");
    file_printf(f, "<br><br>\r\n<table><tr><td>\r\n");
    switch_form(f, "on");
    file_printf(f, "</td><td>&nbsp;</td><td>\r\n");
    switch_form(f, "off");
    file_printf(f, "</td></tr></table>\r\n");
    file_printf(f, "</body></html>\r\n");
    fs_close(f);
}

static void write_icon(const install_run &run, const char *path) {
    uint8_t icon[DEMO_FAVICON_SIZE];
    demo_favicon(icon);
    int32_t f = fs_open(path, FS_CREATE | FS_TRUNCATE);
    int32_t written = f < 0 ? -1 : fs_write(f, icon, (int32_t)sizeof icon);
    if (f >= 0) fs_close(f);
    if (written != (int32_t)sizeof icon) report(run, "Failed to create favicon.ico!\n");
}

// The demo alone: its files at the top level.
static int32_t install_demo(const install_run &run) {
    int32_t result = register_all(run);
    if (result != 0) report(run, "Failed to create servlet!\n");
    write_index(run, "index.html");
    write_icon(run, "favicon.ico");
    make_uploads(run, "/");
    return result;
}

// `name` in the site's root directory `dir` ("" for the top level).
static void site_path(char *path, size_t size, const char *dir, const char *name) {
    snprintf(path, size, "%s%s%s", dir, dir[0] ? "/" : "", name);
}

static bool site_has(const char *dir, const char *name) {
    char path[SITE_PATH];
    site_path(path, sizeof path, dir, name);
    fs_info info;
    return fs_stat(path, &info) == 0;
}

static int32_t install_site(const install_run &run, const char *root) {
    int32_t result = register_all(run);
    if (result == 0) result = run.add(my_status_servlet, "api/status");
    if (result != 0) report(run, "Failed to create servlet!\n");
    char dir[FS_PATH_NAME], path[SITE_PATH];
    snprintf(dir, sizeof dir, "%s", strcmp(root, "/") == 0 ? "" : root);
    if (!site_has(dir, "index.htm") && !site_has(dir, "index.html")) {
        site_path(path, sizeof path, dir, "index.html");
        write_index(run, path);
    }
    if (!site_has(dir, "favicon.ico")) {
        site_path(path, sizeof path, dir, "favicon.ico");
        write_icon(run, path);
    }
    make_uploads(run, root);
    return result;
}

static const install_run running = {httpd_add_servlet, httpd_add_servlet_methods, nullptr};

int32_t install_servlets(void) { return install_demo(running); }

int32_t install_servlets_for_site(const char *root) { return install_site(running, root); }

int32_t install_before_start(const char *root, std::string *messages) {
    install_run run = {httpd_register_servlet, httpd_register_servlet_methods, messages};
    return root ? install_site(run, root) : install_demo(run);
}
