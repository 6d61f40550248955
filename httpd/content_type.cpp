// Content types: the built-in types with their named indexes, the file
// extensions that map to them, the mappings an embedder adds before the
// server starts, and the type a servlet sets for its page.  The tables are
// written on the main thread before httpd_run and only read afterwards.
#include <cstring>

#include "httpd/engine.h"
#include "platform/text.h"

// ------------------------------------------------------ built-in types --
// Each type is one row: its index name and its text.  The first nine keep
// the indexes and texts they always had.
// clang-format off
#define HTTPD_CONTENT_TYPES(X)                                    \
    X(TYPE_TEXT, "text/plain")                                    \
    X(TYPE_HTML, "text/html")                                     \
    X(TYPE_OCTET, "application/octet-stream")                     \
    X(TYPE_PDF, "application/pdf")                                \
    X(TYPE_ZIP, "application/zip")                                \
    X(TYPE_JPEG, "image/jpeg")                                    \
    X(TYPE_GIF, "image/gif")                                      \
    X(TYPE_TIFF, "image/tiff")                                    \
    X(TYPE_PNG, "image/png")                                      \
    X(TYPE_CSS, "text/css")                                       \
    X(TYPE_JAVASCRIPT, "text/javascript")                         \
    X(TYPE_JSON, "application/json")                              \
    X(TYPE_SVG, "image/svg+xml")                                  \
    X(TYPE_ICO, "image/x-icon")                                   \
    X(TYPE_WEBP, "image/webp")                                    \
    X(TYPE_AVIF, "image/avif")                                    \
    X(TYPE_APNG, "image/apng")                                    \
    X(TYPE_BMP, "image/bmp")                                      \
    X(TYPE_WOFF, "font/woff")                                     \
    X(TYPE_WOFF2, "font/woff2")                                   \
    X(TYPE_TTF, "font/ttf")                                       \
    X(TYPE_OTF, "font/otf")                                       \
    X(TYPE_EOT, "application/vnd.ms-fontobject")                  \
    X(TYPE_WASM, "application/wasm")                              \
    X(TYPE_XML, "application/xml")                                \
    X(TYPE_XHTML, "application/xhtml+xml")                        \
    X(TYPE_ATOM, "application/atom+xml")                          \
    X(TYPE_RSS, "application/rss+xml")                            \
    X(TYPE_CSV, "text/csv")                                       \
    X(TYPE_MARKDOWN, "text/markdown")                             \
    X(TYPE_VTT, "text/vtt")                                       \
    X(TYPE_CALENDAR, "text/calendar")                             \
    X(TYPE_MANIFEST, "application/manifest+json")                 \
    X(TYPE_LD_JSON, "application/ld+json")                        \
    X(TYPE_GEO_JSON, "application/geo+json")                      \
    X(TYPE_YAML, "application/yaml")                              \
    X(TYPE_MP3, "audio/mpeg")                                     \
    X(TYPE_OGG_AUDIO, "audio/ogg")                                \
    X(TYPE_OPUS, "audio/opus")                                    \
    X(TYPE_WAV, "audio/wav")                                      \
    X(TYPE_FLAC, "audio/flac")                                    \
    X(TYPE_AAC, "audio/aac")                                      \
    X(TYPE_M4A, "audio/mp4")                                      \
    X(TYPE_MP4, "video/mp4")                                      \
    X(TYPE_WEBM, "video/webm")                                    \
    X(TYPE_OGG_VIDEO, "video/ogg")                                \
    X(TYPE_MPEG, "video/mpeg")                                    \
    X(TYPE_TAR, "application/x-tar")                              \
    X(TYPE_7Z, "application/x-7z-compressed")
// clang-format on

#define HTTPD_TYPE_INDEX(name, text) name,
#define HTTPD_TYPE_TEXT(name, text) text,
enum content_type_index { HTTPD_CONTENT_TYPES(HTTPD_TYPE_INDEX) TYPE_COUNT };
static const char *const httpd_content_types[] = {HTTPD_CONTENT_TYPES(HTTPD_TYPE_TEXT)};
static_assert(sizeof httpd_content_types / sizeof *httpd_content_types == TYPE_COUNT, "one text per type index");
static_assert(TYPE_HTML == 1 && TYPE_OCTET == 2 && TYPE_PNG == 8, "the first nine keep their indexes");

const char *const httpd_type_html = httpd_content_types[TYPE_HTML];

// -------------------------------------------------------- extensions ----

struct extension_row {
    const char *ext; // without the dot; "" ends the table
    content_type_index type;
};

// Searched in order; letter case is ignored.  The first sixteen rows are the
// ones the server always had ("gz" and its kin stay application/zip).
// clang-format off
static constexpr extension_row httpd_extensions[] = {
    {"txt", TYPE_TEXT},       {"htm", TYPE_HTML},        {"html", TYPE_HTML},
    {"pdf", TYPE_PDF},        {"zip", TYPE_ZIP},         {"gz", TYPE_ZIP},
    {"bz2", TYPE_ZIP},        {"rar", TYPE_ZIP},         {"arj", TYPE_ZIP},
    {"lha", TYPE_ZIP},        {"jpg", TYPE_JPEG},        {"jpeg", TYPE_JPEG},
    {"gif", TYPE_GIF},        {"tif", TYPE_TIFF},        {"tiff", TYPE_TIFF},
    {"png", TYPE_PNG},
    // Style, script and data.
    {"css", TYPE_CSS},        {"js", TYPE_JAVASCRIPT},   {"mjs", TYPE_JAVASCRIPT},
    {"cjs", TYPE_JAVASCRIPT}, {"json", TYPE_JSON},       {"map", TYPE_JSON},
    {"webmanifest", TYPE_MANIFEST}, {"jsonld", TYPE_LD_JSON}, {"geojson", TYPE_GEO_JSON},
    {"wasm", TYPE_WASM},      {"xml", TYPE_XML},         {"xsl", TYPE_XML},
    {"xhtml", TYPE_XHTML},    {"atom", TYPE_ATOM},       {"rss", TYPE_RSS},
    {"csv", TYPE_CSV},        {"md", TYPE_MARKDOWN},     {"markdown", TYPE_MARKDOWN},
    {"vtt", TYPE_VTT},        {"ics", TYPE_CALENDAR},    {"yaml", TYPE_YAML},
    {"yml", TYPE_YAML},       {"log", TYPE_TEXT},
    // Images and fonts.
    {"svg", TYPE_SVG},        {"ico", TYPE_ICO},         {"webp", TYPE_WEBP},
    {"avif", TYPE_AVIF},      {"apng", TYPE_APNG},       {"bmp", TYPE_BMP},
    {"jfif", TYPE_JPEG},      {"woff", TYPE_WOFF},       {"woff2", TYPE_WOFF2},
    {"ttf", TYPE_TTF},        {"otf", TYPE_OTF},         {"eot", TYPE_EOT},
    // Sound and video.
    {"mp3", TYPE_MP3},        {"ogg", TYPE_OGG_AUDIO},   {"oga", TYPE_OGG_AUDIO},
    {"opus", TYPE_OPUS},      {"wav", TYPE_WAV},         {"flac", TYPE_FLAC},
    {"aac", TYPE_AAC},        {"m4a", TYPE_M4A},         {"mp4", TYPE_MP4},
    {"m4v", TYPE_MP4},        {"webm", TYPE_WEBM},       {"ogv", TYPE_OGG_VIDEO},
    {"mpeg", TYPE_MPEG},      {"mpg", TYPE_MPEG},
    // Archives.
    {"tar", TYPE_TAR},        {"7z", TYPE_7Z},
    {"", TYPE_OCTET},
};
// clang-format on

// Whether every row's extension is lower case (the lookup compares first
// letters as they are).
constexpr bool extensions_lower(void) {
    for (const extension_row &e : httpd_extensions)
        for (const char *c = e.ext; *c; c++)
            if (*c >= 'A' && *c <= 'Z') return false;
    return true;
}
static_assert(extensions_lower(), "the extensions of the table are lower case");

// -------------------------------------------------- run-time mappings ----

// The table is httpd_engine.extra_types, httpd_engine.extra_count rows long.

// A type goes into a header line as it is: printable ASCII only, so that it
// can never end the line or the header, with a '/' between type and subtype.
static bool type_ok(const char *type) {
    size_t n = strlen(type);
    if (n == 0 || n > HTTPD_TYPE_MAX || type[0] == ' ' || !strchr(type, '/')) return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)type[i] < 0x20 || (unsigned char)type[i] > 0x7e) return false;
    return true;
}

// An extension is what follows the last '.' of a path up to its end, a
// space or a '?', so none of those (nor a '/') can be part of one.
static bool extension_ok(const char *ext) {
    size_t n = strlen(ext);
    if (n == 0 || n > HTTPD_EXT_MAX) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)ext[i];
        if (ch <= 0x20 || ch > 0x7e || ch == '.' || ch == '/' || ch == '?' || ch == '\\') return false;
    }
    return true;
}

int32_t httpd_add_content_type(const char *extension, const char *type) {
    if (httpd_engine.run.running.load() || !extension) return -1;
    if (extension[0] == '.') extension++;
    if (!extension_ok(extension) || (type && !type_ok(type))) return -1;
    uint32_t i = 0;
    while (i < httpd_engine.extra_count && plat_strcasecmp(httpd_engine.extra_types[i].ext, extension) != 0) i++;
    if (!type) {
        if (i == httpd_engine.extra_count) return 0;
        httpd_engine.extra_types[i] =
            httpd_engine.extra_types[--httpd_engine.extra_count]; // order does not matter: extensions are unique
        return 0;
    }
    if (i == httpd_engine.extra_count) {
        if (httpd_engine.extra_count == HTTPD_EXTRA_TYPES) return -1;
        httpd_engine.extra_count++;
    }
    memcpy(httpd_engine.extra_types[i].ext, extension, strlen(extension) + 1);
    memcpy(httpd_engine.extra_types[i].type, type, strlen(type) + 1);
    return 0;
}

// ------------------------------------------------------- file requests --

const char *httpd_type_of(const char *path) {
    const char *end = path + strlen(path);
    const char *p = end;
    while (p > path && p[-1] != '.' && p[-1] != '/') p--;
    if (p == path || p[-1] == '/') return httpd_content_types[TYPE_OCTET]; // no extension
    size_t len = strcspn(p, " ?");
    // A mapping added at run time overrides the built-in one.
    for (uint32_t i = 0; i < httpd_engine.extra_count; i++) {
        if (strlen(httpd_engine.extra_types[i].ext) == len &&
            plat_strncasecmp(httpd_engine.extra_types[i].ext, p, len) == 0)
            return httpd_engine.extra_types[i].type;
    }
    // The rows are lower case: most are passed over on their first letter,
    // so that a name the table does not know costs little more than one it
    // knows.
    const char first = (char)plat_lower(*p);
    for (const extension_row *e = httpd_extensions; e->ext[0]; e++) {
        if (e->ext[0] == first && strlen(e->ext) == len && plat_strncasecmp(e->ext, p, len) == 0)
            return httpd_content_types[e->type];
    }
    return httpd_content_types[TYPE_OCTET];
}

void httpd_content_type(httpd_conn *c) { c->content_type = httpd_type_of(c->path); }

// ------------------------------------------------------ servlet pages ----

// True when one of the type's parameters is charset=utf-8 (letter case
// ignored, the value possibly quoted).
static bool says_utf8(const char *type) {
    for (const char *p = strchr(type, ';'); p; p = strchr(p, ';')) {
        p++;
        while (*p == ' ' || *p == '\t') p++;
        if (plat_strncasecmp(p, "charset=", 8) != 0) continue;
        const char *v = p + 8;
        bool quoted = *v == '"';
        if (quoted) v++;
        if (plat_strncasecmp(v, "utf-8", 5) != 0) continue;
        v += 5;
        if (quoted && *v++ != '"') continue;
        while (*v == ' ' || *v == '\t') v++;
        if (*v == 0 || *v == ';') return true;
    }
    return false;
}

// True for JSON, "application/json" or any "+json" type, that names no
// charset: JSON text is UTF-8 by definition.
static bool json_without_charset(const char *type) {
    size_t len = strcspn(type, ";");
    while (len > 0 && (type[len - 1] == ' ' || type[len - 1] == '\t')) len--;
    bool json = (len == 16 && plat_strncasecmp(type, "application/json", 16) == 0) ||
                (len > 5 && plat_strncasecmp(type + len - 5, "+json", 5) == 0);
    if (!json) return false;
    for (const char *p = strchr(type, ';'); p; p = strchr(p, ';')) {
        p++;
        while (*p == ' ' || *p == '\t') p++;
        if (plat_strncasecmp(p, "charset=", 8) == 0) return false;
    }
    return true;
}

int32_t httpd_set_content_type(httpd_conn *c, const char *type) {
    if (!c || !type || !c->servlet || c->state != CONN_RECEIVING || !type_ok(type)) return -1;
    memcpy(c->type_text, type, strlen(type) + 1);
    c->content_type = c->type_text;
    c->utf8_text = says_utf8(type) || json_without_charset(type) ? 1 : 0;
    return 0;
}
