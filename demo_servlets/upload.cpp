// Uploads into the RAM drive: the /upload page with its multipart form,
// whose POST stores each file under uploads/ of the served root, and the
// uploads folder's PUT (the raw body) and DELETE.  A file is written to a
// temporary file first and takes the place of the old one only once it is
// whole, so a full drive (507) or a client that goes leaves the old file
// as it was.
#include <cstdio>
#include <cstring>

#include "demo_servlets/demo_servlets.h"
#include "platform/text.h"
#include "ramdrive/fs.h"

enum : uint32_t {
    UPLOAD_NAME_MAX = 63,   // characters of an uploaded file's name
    PATH_ROOM = 336,        // the root, "/uploads/" and a name
    PAGE_RESERVE = 2048,    // the upload page besides its list of files
    LIST_ROW_RESERVE = 400, // one listed file: its name escaped three ways
    LIST_MAX = 40,          // files the page lists
};

static char upload_root[256] = ""; // the served root, "" for the top level

void upload_set_root(const char *root) {
    snprintf(upload_root, sizeof upload_root, "%s", strcmp(root, "/") == 0 ? "" : root);
}

// "ROOT/uploads" and, with a name, "ROOT/uploads/NAME".
static void folder_path(char *out, size_t space, const char *name) {
    snprintf(out, space, "%s%suploads%s%s", upload_root, upload_root[0] ? "/" : "", name ? "/" : "", name ? name : "");
}

int32_t upload_make_folder(void) {
    char path[PATH_ROOM];
    folder_path(path, sizeof path, nullptr);
    fs_info info;
    if (fs_stat(path, &info) == 0) return info.attributes == FS_ATTR_DIRECTORY ? 0 : -1;
    return fs_mkdir(path);
}

// A name that stays in the folder and that the drive takes: no '/' or '\',
// not "." or "..", no control character, at most UPLOAD_NAME_MAX
// characters, and one of which the drive can make a file.
static bool name_ok(const char *name) {
    size_t n = strlen(name);
    if (n == 0 || n > UPLOAD_NAME_MAX || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const uint8_t *p = (const uint8_t *)name; *p; p++)
        if (*p < 32 || *p == 127 || *p == '/' || *p == '\\') return false;
    char path[PATH_ROOM];
    folder_path(path, sizeof path, name);
    fs_info info;
    if (fs_stat(path, &info) == 0) return info.attributes != FS_ATTR_DIRECTORY;
    // The drive's own rules (length, characters): try the name once.
    int32_t h = fs_open(path, FS_CREATE | FS_EXCLUSIVE | FS_WRITE_ONLY);
    if (h < 0) return false;
    fs_close(h);
    fs_remove(path);
    return true;
}

// What one request keeps over its runs (httpd_request_store).
struct upload_state {
    int32_t handle;                  // the temporary file's handle + 1; 0: none open
    uint32_t stored;                 // files stored so far
    char temp[16];                   // the temporary file's name
    char name[UPLOAD_NAME_MAX + 1];  // the file being received
    char first[UPLOAD_NAME_MAX + 1]; // the first file stored
};
static_assert(sizeof(upload_state) <= HTTPD_BODY_STORE_MAX, "the upload state fits the request store");

enum { STORED_NEW = 1, STORED_REPLACED = 2, STORE_FULL = -1, STORE_FAILED = -2 };

static int32_t begin_file(upload_state *st, const char *name) {
    snprintf(st->name, sizeof st->name, "%s", name);
    int32_t h = fs_open_temp(st->temp, FS_CREATE | FS_WRITE_ONLY);
    if (h < 0) return STORE_FULL;
    st->handle = h + 1;
    return 0;
}

static int32_t write_file(upload_state *st, const uint8_t *data, uint32_t len) {
    return fs_write(st->handle - 1, data, (int32_t)len) == (int32_t)len ? 0 : STORE_FULL;
}

// Closes and removes the temporary file, if one is open.
static void drop_file(upload_state *st) {
    if (!st->handle) return;
    fs_close(st->handle - 1);
    fs_remove(st->temp);
    st->handle = 0;
}

// The temporary file takes the place of the named one.
static int32_t commit_file(upload_state *st) {
    fs_close(st->handle - 1);
    st->handle = 0;
    char path[PATH_ROOM];
    folder_path(path, sizeof path, st->name);
    fs_info info;
    bool exists = fs_stat(path, &info) == 0;
    if ((exists ? fs_replace(path, st->temp) : fs_rename(st->temp, path)) != 0) {
        fs_remove(st->temp);
        return STORE_FAILED;
    }
    if (st->stored++ == 0) memcpy(st->first, st->name, sizeof st->first);
    return exists ? STORED_REPLACED : STORED_NEW;
}

// A short page that says what happened, with status `code`.
static int32_t answer(httpd_conn *c, int32_t code, const char *title, const char *text) {
    if (httpd_set_status(c, code) != 0) return HTTPD_ERROR;
    httpd_printf(c, "<html><head><title>%s</title></head><body>\n<h1>%s</h1>\n<p>%s</p>\n", title, title, text);
    httpd_printf(c, "<a href=\"/upload\">Upload</a>\n</body></html>\n");
    return HTTPD_OK;
}

static int32_t full(httpd_conn *c) {
    return answer(c, 507, "Insufficient Storage",
                  "The drive is full: the file was not stored, an older one is as it was.");
}
static int32_t bad_name(httpd_conn *c) {
    return answer(c, 400, "Bad Request", "The file name leaves the uploads folder or is not one the drive takes.");
}

// ----------------------------------------------------------- the page ----

// Writes `text` HTML-escaped.
static void print_escaped(httpd_conn *c, const char *text) {
    char buf[UPLOAD_NAME_MAX * 6 + 1];
    uint32_t n = 0;
    for (const char *p = text; *p && n + 7 < sizeof buf; p++) {
        const char *entity = plat_html_entity(*p);
        if (entity) {
            memcpy(buf + n, entity, strlen(entity));
            n += (uint32_t)strlen(entity);
        } else {
            buf[n++] = *p;
        }
    }
    buf[n] = 0;
    httpd_printf(c, "%s", buf);
}

static int32_t upload_page(httpd_conn *c) {
    char pattern[PATH_ROOM];
    folder_path(pattern, sizeof pattern, "*");
    uint32_t files = 0;
    fs_find_data found;
    int32_t search = fs_find_first(pattern, &found);
    for (int32_t more = search; more >= 0 && files < LIST_MAX; more = fs_find_next(search, &found)) files++;
    if (search >= 0) fs_find_close(search);
    int32_t r = httpd_reserve_output(c, PAGE_RESERVE + files * LIST_ROW_RESERVE);
    if (r != 0) return r;
    // The page is UTF-8 so that file names in other scripts show as sent.
    httpd_set_content_type(c, "text/html; charset=utf-8");
    httpd_printf(c, "<html><head><title>Upload</title></head>\n<body>\n");
    httpd_printf(c, "<a href=\"index.html\">Index</a><br>\n<h1>Upload files into the RAM drive</h1>\n");
    httpd_printf(c, "<form action=\"/upload\" method=\"post\" enctype=\"multipart/form-data\">\n");
    httpd_printf(c, "<input type=\"file\" name=\"file\" multiple>\n<input type=\"submit\" value=\"Upload\">\n");
    httpd_printf(c,
                 "</form>\n<p>%d bytes free. Also: <code>curl -T FILE URL/uploads/NAME</code> stores, "
                 "<code>curl -X DELETE URL/uploads/NAME</code> removes.</p>\n<ul>\n",
                 (int)fs_free_space());
    search = fs_find_first(pattern, &found);
    uint32_t listed = 0;
    for (int32_t more = search; more >= 0 && listed < files; more = fs_find_next(search, &found), listed++) {
        if (found.attributes & FIND_DIRECTORY) continue;
        char link[3 * UPLOAD_NAME_MAX + 1];
        httpd_url_encode(found.found_name, link, sizeof link - 1);
        httpd_printf(c, "<li><a href=\"/uploads/%s\">", link);
        print_escaped(c, found.found_name);
        httpd_printf(c, "</a> (%u bytes)</li>\n", (unsigned)found.size);
    }
    if (search >= 0) fs_find_close(search);
    httpd_printf(c, "</ul>\n</body></html>\n");
    return HTTPD_OK;
}

// ------------------------------------------------------- the servlets ----

// POST /upload: every part with a file name is stored; 303 to the first
// file stored (to the page again when the form held none).
int32_t my_upload_servlet(httpd_conn *conn) {
    if (httpd_get_method(conn) != HTTPD_METHOD_POST) return upload_page(conn);
    upload_state *st = (upload_state *)httpd_request_store(conn, sizeof(upload_state));
    if (!st) return HTTPD_BAD_REQUEST; // a POST without a body
    for (;;) {
        httpd_part part;
        int32_t r = httpd_next_part(conn, &part);
        switch (r) {
        case HTTPD_PART_BEGIN:
            if (!part.has_filename || !part.filename[0]) break; // a field, or no file chosen
            if (!name_ok(part.filename)) return bad_name(conn);
            if (begin_file(st, part.filename) != 0) return full(conn);
            break;
        case HTTPD_PART_DATA:
            if (st->handle && write_file(st, part.data, part.len) != 0) {
                drop_file(st);
                return full(conn);
            }
            break;
        case HTTPD_PART_END:
            if (st->handle && commit_file(st) < 0) return HTTPD_ERROR;
            break;
        case HTTPD_PARTS_DONE: {
            char location[16 + 3 * UPLOAD_NAME_MAX];
            char encoded[3 * UPLOAD_NAME_MAX + 1];
            httpd_url_encode(st->first, encoded, sizeof encoded - 1);
            snprintf(location, sizeof location, st->stored ? "/uploads/%s" : "/upload", encoded);
            if (httpd_redirect(conn, 303, location) != 0) return HTTPD_ERROR;
            return HTTPD_OK;
        }
        case HTTPD_LATER: return HTTPD_LATER;
        case HTTPD_BODY_GONE: drop_file(st); return HTTPD_OK;
        default: // broken multipart framing, or no multipart body at all
            drop_file(st);
            return HTTPD_BAD_REQUEST;
        }
    }
}

// PUT /uploads/NAME stores the raw body (201, 204 when it replaced a file);
// DELETE /uploads/NAME removes the file (204; 404 when there is none).
int32_t my_uploads_servlet(httpd_conn *conn) {
    const char *path = httpd_get_path(conn);
    const char *name = path;
    while (*name == '/') name++;
    name += strlen("uploads/"); // the folder servlet runs for these paths alone
    if (httpd_get_method(conn) == HTTPD_METHOD_DELETE) {
        if (!name_ok(name)) return bad_name(conn);
        char file[PATH_ROOM];
        folder_path(file, sizeof file, name);
        fs_info info;
        if (fs_stat(file, &info) != 0) return HTTPD_NOT_FOUND;
        if (fs_remove(file) != 0) return answer(conn, 409, "Conflict", "The file is in use; try again.");
        return httpd_set_status(conn, 204) == 0 ? HTTPD_OK : HTTPD_ERROR;
    }
    upload_state *st = (upload_state *)httpd_request_store(conn, sizeof(upload_state));
    upload_state empty = {};
    if (!st) st = &empty; // no body: an empty file
    if (!st->handle) {
        if (!name_ok(name)) return bad_name(conn);
        if (begin_file(st, name) != 0) return full(conn);
    }
    for (;;) {
        const uint8_t *data;
        uint32_t len;
        int32_t r = st == &empty ? HTTPD_BODY_END : httpd_body_read(conn, &data, &len, 0);
        if (r == HTTPD_BODY_PIECE) {
            if (write_file(st, data, len) != 0) {
                drop_file(st);
                return full(conn);
            }
            continue;
        }
        if (r == HTTPD_LATER) return HTTPD_LATER;
        if (r != HTTPD_BODY_END) {
            drop_file(st);
            return r == HTTPD_BODY_GONE ? HTTPD_OK : HTTPD_BAD_REQUEST;
        }
        int32_t stored = commit_file(st);
        if (stored < 0) return HTTPD_ERROR;
        if (stored == STORED_REPLACED) return httpd_set_status(conn, 204) == 0 ? HTTPD_OK : HTTPD_ERROR;
        if (httpd_add_header(conn, "Location", path) != 0) return HTTPD_ERROR;
        return answer(conn, 201, "Created", "The file was stored.");
    }
}
