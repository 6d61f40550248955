// What a file request is answered with: the file or its precompressed
// sibling NAME.gz, as the request's Accept-Encoding allows, and the site's
// page for an error status (httpd_set_error_page) or the generated one.
#include <cstring>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_path.h"
#include "servlet/servlet.h"

// -------------------------------------------------- the file or NAME.gz --

static bool is_file(const char *name) {
    fs_info info;
    return fs_stat(name, &info) == 0 && info.attributes != FS_ATTR_DIRECTORY;
}

// NAME itself: a name that is expected to exist is opened at once, and only
// a refused open asks the drive why; a name that is likely missing (the
// first index name) is looked up first, as that answer is cheaper than a
// refused open.
static int32_t open_plain(const char *name, uint32_t flags, bool likely) {
    int32_t h = likely ? fs_open(name, flags) : -1;
    if (h >= 0) return h;
    fs_info info;
    if (fs_stat(name, &info) != 0) return -1;
    if (info.attributes == FS_ATTR_DIRECTORY) return -3;
    h = fs_open(name, flags);
    return h >= 0 ? h : -2; // all ten handles in use is a passing state
}

int32_t httpd_open_choice(httpd_conn *c, char *name, uint32_t flags, bool likely) {
    size_t len = strlen(name);
    // Without any ".gz" name on the drives there is no sibling to look for.
    bool room = len + sizeof ".gz" <= FS_PATH_MAX && fs_gz_names();
    bool tried = false; // NAME.gz was asked for and could not be opened
    if (room && httpd_gzip_accepted(c->accept_coding)) {
        memcpy(name + len, ".gz", sizeof ".gz");
        int32_t g = fs_open(name, flags);
        name[len] = 0;
        if (g >= 0) {
            // Only beside a file NAME; a lone NAME.gz is no form of NAME.
            if (is_file(name)) {
                c->resp_gzip = c->resp_vary = 1;
                return g;
            }
            fs_close(g);
        }
        tried = true;
    }
    int32_t h = open_plain(name, flags, likely);
    // Whether NAME has a sibling, for Vary: a refused open of it above
    // already said no (had the handles run out, NAME's open failed too).
    if (h >= 0 && room && !tried) {
        memcpy(name + len, ".gz", sizeof ".gz");
        if (is_file(name)) c->resp_vary = 1;
        name[len] = 0;
    }
    return h;
}

// ------------------------------------------------------- error pages ----

int32_t httpd_set_error_page(int32_t code, const char *path) {
    if (httpd_is_running() || code < 400 || code > 599) return -1;
    int32_t row = httpd_status_row_of_code(code);
    if (row < 0 || !httpd_status_has_page(row)) return -1;
    httpd_error_page *pages = httpd_engine.error_pages;
    uint32_t i = 0;
    while (i < httpd_engine.error_page_count && pages[i].row != row) i++;
    if (!path) {
        if (i == httpd_engine.error_page_count) return 0;
        pages[i] = pages[--httpd_engine.error_page_count]; // order does not matter: rows are unique
        return 0;
    }
    while (*path == '/') path++;
    size_t len = strlen(path);
    if (len == 0 || len > HTTPD_PATH_MAX || path[len - 1] == '/' || strpbrk(path, "*?")) return -1;
    char name[FS_PATH_MAX];
    if (fs_join_path(name, path, "") <= 0) return -1;
    size_t n = strlen(name);
    if (name[n - 1] == '/') name[--n] = 0;
    if (n == 0 || n > HTTPD_PATH_MAX) return -1;
    if (i == httpd_engine.error_page_count) {
        if (i == HTTPD_ERROR_PAGES) return -1;
        httpd_engine.error_page_count++;
    }
    pages[i].row = row;
    memcpy(pages[i].name, name, n + 1);
    return 0;
}

// Opens the site's page of `row` and makes it the response's body; false
// when there is none or it cannot be opened now.
static bool take_mapped(httpd_conn *c, int32_t row) {
    const httpd_error_page *page = nullptr;
    for (uint32_t i = 0; i < httpd_engine.error_page_count; i++)
        if (httpd_engine.error_pages[i].row == row) page = &httpd_engine.error_pages[i];
    if (!page) return false;
    char *name = httpd_engine.header_buf;
    if (fs_join_path(name, httpd_engine.root_dir, page->name) < 0) return false;
    uint8_t gzip = c->resp_gzip, vary = c->resp_vary;
    c->resp_gzip = c->resp_vary = 0;
    int32_t h = httpd_open_choice(c, name, FS_READ_ONLY, true);
    int32_t size = h >= 0 ? fs_seek(h, 0, 2) : -1;
    if (size < 0 || fs_seek(h, 0, 0) != 0) {
        if (h >= 0) fs_close(h);
        c->resp_gzip = gzip;
        c->resp_vary = vary;
        return false;
    }
    if (c->file >= 0) fs_close(c->file); // what the request named is not sent
    c->file = h;
    c->resp_length = (uint32_t)size;
    c->resp_row = row;
    c->resp_mapped = 1;
    c->content_type = httpd_type_of(page->name);
    // The status's rule for the connection holds for its page too.
    if (httpd_status_closes(row)) c->keep_alive = 0;
    return true;
}

void httpd_answer_status(httpd_conn *c, int32_t row) {
    if (httpd_engine.error_page_count && httpd_status_has_page(row) && row >= ROW_400_BAD_REQUEST &&
        take_mapped(c, row)) {
        // The page is a file now: the servlet, if any, has no more part in it.
        httpd_release_output(c);
        httpd_send_resource(c);
        return;
    }
    if (httpd_send_header(c, row) == 0) httpd_end_request(c);
}
