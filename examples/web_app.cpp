// A device's web application in three handlers: a settings form that posts
// (form fields, then a redirect), a JSON endpoint that takes a JSON body,
// and an upload handler that streams multipart/form-data files into the
// RAM drive, from where they are served.  Serves until standard input ends.
// Usage: web_app [port] (default 8080, 0: any).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "httpd/httpd.h"
#include "ramdrive/fs.h"

static char device_name[32] = "sensor"; // servlets run on the server thread only
static long volume = 3;

// ------------------------------------------------------ the form handler --

// GET shows the form; POST takes its fields and redirects back (303), so
// that reloading the page does not post again.
static int32_t settings(httpd_conn *conn) {
    if (httpd_get_method(conn) == HTTPD_METHOD_POST) {
        const char *name = httpd_get_form_field(conn, "name");
        const char *level = httpd_get_form_field(conn, "volume");
        if (!name || !level || !*name || strlen(name) >= sizeof device_name) return HTTPD_BAD_REQUEST;
        snprintf(device_name, sizeof device_name, "%s", name);
        volume = strtol(level, nullptr, 10);
        return httpd_redirect(conn, 303, "/settings") == 0 ? HTTPD_OK : HTTPD_ERROR;
    }
    httpd_printf(conn, "<form method=\"post\" action=\"/settings\">\n");
    httpd_printf(conn, "<input name=\"name\" value=\"%s\"> <input name=\"volume\" value=\"%ld\">\n", device_name,
                 volume);
    httpd_printf(conn, "<input type=\"submit\" value=\"Save\"></form>\n");
    return HTTPD_OK;
}

// ------------------------------------------------------ the JSON endpoint --

// GET answers the settings as JSON; POST takes {"volume": N} (a whole body
// of at most 8192 bytes, the default limit) and answers the new state.
static int32_t api_settings(httpd_conn *conn) {
    httpd_set_content_type(conn, "application/json");
    if (httpd_get_method(conn) == HTTPD_METHOD_POST) {
        uint32_t len;
        const uint8_t *body = httpd_get_body(conn, &len);
        char text[128] = "";
        if (body) snprintf(text, sizeof text, "%.*s", (int)len, (const char *)body);
        const char *key = strstr(text, "\"volume\":");
        if (!key) return httpd_set_status(conn, 422) == 0 ? HTTPD_OK : HTTPD_ERROR;
        volume = strtol(key + 9, nullptr, 10);
    }
    httpd_printf(conn, "{\"name\": \"%s\", \"volume\": %ld}\n", device_name, volume);
    return HTTPD_OK;
}

// ----------------------------------------------------- the upload handler --

struct upload {
    int32_t file;   // RAM drive handle + 1, 0 while none is open
    char name[128]; // the last file's name, for the redirect
};

// Each file of the form goes to files/NAME as its bytes arrive; the body is
// never held whole (its limit, set in main, is above 8192: it streams).
static int32_t upload_files(httpd_conn *conn) {
    upload *u = (upload *)httpd_request_store(conn, sizeof(upload));
    if (!u) return HTTPD_BAD_REQUEST; // no body
    httpd_part part;
    for (;;) {
        switch (httpd_next_part(conn, &part)) {
        case HTTPD_PART_BEGIN: {
            if (!part.has_filename || !*part.filename || strpbrk(part.filename, "/\\")) break;
            snprintf(u->name, sizeof u->name, "%s", part.filename);
            char path[160];
            snprintf(path, sizeof path, "files/%s", u->name);
            u->file = fs_open(path, FS_CREATE | FS_TRUNCATE | FS_WRITE_ONLY) + 1;
            break;
        }
        case HTTPD_PART_DATA:
            if (u->file && fs_write(u->file - 1, part.data, (int32_t)part.len) != (int32_t)part.len) {
                fs_close(u->file - 1);
                return HTTPD_ERROR; // the drive is full
            }
            break;
        case HTTPD_PART_END:
            if (u->file) fs_close(u->file - 1);
            u->file = 0;
            break;
        case HTTPD_PARTS_DONE: {
            char location[7 + 3 * sizeof u->name] = "/files/";
            httpd_url_encode(u->name, location + 7, sizeof location - 8);
            return httpd_redirect(conn, 303, location) == 0 ? HTTPD_OK : HTTPD_ERROR;
        }
        case HTTPD_LATER: return HTTPD_LATER; // run again when more of the body is there
        case HTTPD_BODY_GONE:                 // the client went: free what the request holds
            if (u->file) fs_close(u->file - 1);
            return HTTPD_OK;
        default:
            if (u->file) fs_close(u->file - 1);
            return HTTPD_BAD_REQUEST;
        }
    }
}

int main(int argc, char **argv) {
    if (fs_init(1 << 20, 0, 0) != 0 || fs_mkdir("files") != 0) return 1;
    httpd_register_servlet_methods(settings, "settings", HTTPD_METHOD_POST);
    httpd_register_servlet_methods(api_settings, "api/settings", HTTPD_METHOD_POST);
    httpd_register_servlet_methods(upload_files, "upload", HTTPD_METHOD_POST);
    httpd_set_servlet_body_limit(upload_files, 512 * 1024);
    httpd_set_port((uint16_t)(argc > 1 ? atoi(argv[1]) : 8080));
    int32_t r = httpd_start("/");
    if (r != 0) {
        fprintf(stderr, "web_app: %s\n", httpd_start_error_text(r));
        fs_shutdown();
        return 1;
    }
    printf("serving on port %d\n", (int)httpd_port());
    fflush(stdout);
    while (getchar() != EOF) {
    }
    if (httpd_shutdown() != 0) return 1; // its thread may still read files
    fs_shutdown();
    return 0;
}
