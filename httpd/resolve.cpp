// What a request path names when no servlet has its name: a file of the RAM
// drive under the root directory (or its gzip form, as choice.cpp picks),
// with "index.htm" and "index.html" for a directory, and the redirect of a
// directory named without its slash.
#include <cstddef>
#include <cstring>

#include "httpd/engine.h"
#include "ramdrive/fs.h"
#include "ramdrive/fs_path.h"

static_assert((int)FS_PATH_MAX <= (int)HTTPD_BUF_SIZE, "path joins use the header and page buffers");

// Builds the drive name of c->path in header_buf.  The first join cleans
// the path (repeated slashes, "." and "..", backslashes) so that nothing
// above the root directory can be named.
static bool make_name(httpd_conn *c) {
    const char *p = c->path;
    while (*p == '/') p++;
    int32_t n = fs_join_path(httpd_engine.page_buf, p, "");
    if (n < 0) return false;
    if (n > 0 && httpd_engine.page_buf[n - 1] == '/') httpd_engine.page_buf[n - 1] = 0;
    return fs_join_path(httpd_engine.header_buf, httpd_engine.root_dir, httpd_engine.page_buf) >= 0;
}

// Opens the file that c->path names, or its precompressed sibling
// (httpd_open_choice): its handle, -1 when there is none, -2 when it exists
// but no handle is free, -3 when it is a directory.
static int32_t open_name(httpd_conn *c, uint32_t flags, bool likely) {
    if (!make_name(c)) return -1;
    return httpd_open_choice(c, httpd_engine.header_buf, flags, likely);
}

// A folder named without its trailing slash: c->path becomes its cleaned
// name, which the redirect names with the slash and the query, when that
// fits the Location's room.
static void folder_asked(httpd_conn *c) {
    size_t n = strlen(httpd_engine.page_buf);
    c->path[0] = '/';
    memcpy(c->path + 1, httpd_engine.page_buf, n + 1);
    char location[HTTPD_LOCATION_MAX + 1];
    c->resp_folder = httpd_encode_uri(c->path, true, c->query, location, sizeof location) >= 0;
}

int httpd_resolve(httpd_conn *c, uint32_t flags, uint32_t *length) {
    // Behind requests that wait for a handle a file request waits too; it is
    // looked up when its turn comes.
    if (!list_empty(&httpd_engine.file_queue) && httpd_engine.file_queue.next != &c->file_link) return -2;
    size_t len = strlen(c->path);
    int32_t h;
    if (len > 0 && c->path[len - 1] == '/') {
        static_assert(sizeof c->path >= HTTPD_PATH_MAX + sizeof "index.html", "room for the index name");
        memcpy(c->path + len, "index.htm", sizeof "index.htm");
        h = open_name(c, flags, false);
        if (h == -1) {
            memcpy(c->path + len + 9, "l", 2);
            h = open_name(c, flags, true);
            if (h == -1) c->path[len] = 0;
        }
    } else {
        h = open_name(c, flags, true);
        if (h == -3) {
            folder_asked(c);
            return -3;
        }
    }
    if (h == -3) return -1; // a directory is no file to send
    if (h < 0) return h;
    // The length comes from the open handle, not from the lookup before it:
    // a file replaced in between must not announce another file's length.
    // The version of the same call gives it; a new handle stands at the start.
    if (fs_version_of(h, &c->version) != 0 || c->version.size > INT32_MAX) {
        fs_close(h);
        return -1;
    }
    c->file = h;
    *length = c->version.size;
    return 0;
}
