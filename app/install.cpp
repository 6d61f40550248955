// Installs the demo: registers its servlets with the running server and
// writes the index page that links to them into the RAM drive.
#include "app/install.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "demo_servlets/demo_servlets.h"
#include "httpd/console.h"
#include "ramdrive/fs.h"

const demo_servlet_entry demo_servlet_table[DEMO_SERVLET_ROWS] = {
    {my_counter_servlet, "counter",
     "A very simple servlet that provides a counter that is incremented by pressing a hyperlink."},
    {my_chargen1_servlet, "chargen1",
     "A more complex servlet that provides a configurable character pattern generator."},
    {my_chargen2_servlet, "chargen2",
     "This servlet provides also a configurable character pattern generator, but it uses a session to store its "
     "temporary data."},
    {my_login_servlet, "logindemo",
     "This servlet demonstrates server access via login and password. It is fully session based."},
    {nullptr, nullptr, nullptr},
};

enum { FILE_PRINTF_BUF = 208 }; // the longest index piece, the chargen2 row, has 166
enum { FS_PATH_NAME = 256 };    // a RAM drive name and its terminator

int32_t file_printf(int32_t handle, const char *format, ...) {
    char buf[FILE_PRINTF_BUF];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    return fs_write(handle, buf, (int32_t)strlen(buf));
}

static int32_t register_all(void) {
    for (const demo_servlet_entry *e = demo_servlet_table; e->handler; e++) {
        int32_t r = httpd_add_servlet(e->handler, e->name);
        if (r != 0) return r;
    }
    return httpd_add_servlet(my_switch_servlet, "switch");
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
static void write_index(const char *path) {
    int32_t f = fs_open(path, FS_CREATE | FS_TRUNCATE);
    if (f < 0) {
        httpd_console_say("Failed to create index.html!\n");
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

int32_t install_servlets(void) {
    int32_t result = register_all();
    if (result != 0) {
        httpd_console_say("Failed to create servlet!\n");
    }
    write_index("index.html");
    return result;
}

int32_t install_servlets_for_site(const char *root) {
    int32_t result = register_all();
    if (result == 0) result = httpd_add_servlet(my_status_servlet, "api/status");
    if (result != 0) {
        httpd_console_say("Failed to create servlet!\n");
    }
    char dir[FS_PATH_NAME], path[FS_PATH_NAME + sizeof "/index.html"];
    snprintf(dir, sizeof dir, "%s", strcmp(root, "/") == 0 ? "" : root);
    fs_info info;
    bool has_index = false;
    for (const char *name : {"index.htm", "index.html"}) {
        snprintf(path, sizeof path, "%s%s%s", dir, dir[0] ? "/" : "", name);
        if (fs_stat(path, &info) == 0) has_index = true;
    }
    if (!has_index) write_index(path); // the last name tried: index.html
    return result;
}
