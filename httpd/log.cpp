// What the library tells its host: the console messages, which go to the
// embedder's log callback when there is one and to the console writer
// otherwise, and the access log, one record per answered request, which
// costs one test of a flag per request while it is off.
#include <cstdio>
#include <cstring>

#include "httpd/console.h"
#include "httpd/engine.h"


int32_t httpd_set_log(httpd_log_fn fn, void *user) {
    if (httpd_is_running()) return -1;
    httpd_engine.log.log_user = user;
    httpd_engine.log.log_fn = fn;
    return 0;
}

int32_t httpd_set_access_log(httpd_access_fn fn, void *user) {
    if (httpd_is_running()) return -1;
    httpd_engine.log.access_user = user;
    httpd_engine.log.access_fn = fn;
    return 0;
}

void httpd_log_line(int32_t level, const char *line) {
    httpd_log_fn fn = httpd_engine.log.log_fn.load(std::memory_order_acquire);
    if (!fn) {
        // The console writer: a console that nobody reads never stops the loop.
        httpd_console_put(line);
        return;
    }
    // The callback gets the bare message: no prefix, no line end.
    static const char prefix[] = "HTTPD: ";
    if (strncmp(line, prefix, sizeof prefix - 1) == 0) line += sizeof prefix - 1;
    char text[256];
    size_t n = strcspn(line, "\r\n");
    if (n >= sizeof text) n = sizeof text - 1;
    memcpy(text, line, n);
    text[n] = 0;
    fn(httpd_engine.log.log_user.load(std::memory_order_relaxed), level, text);
}

void httpd_access_emit(httpd_conn *c) {
    httpd_access_fn fn = httpd_engine.log.access_fn.load(std::memory_order_acquire);
    int32_t status = c->log_status;
    c->log_status = 0;
    if (!fn) return;
    char peer[64];
    if (net_peer_name(c->sock, peer, sizeof peer) < 0) memcpy(peer, "-", 2);
    httpd_access_record r;
    r.peer = peer;
    r.method = httpd_method_name(c->method);
    r.path = c->path;
    r.status = status;
    // A HEAD answer counts its body as sent without sending it.
    r.bytes = (c->method == METHOD_HEAD ? 0 : c->resp_sent) + c->log_page_bytes;
    r.duration_ms = (plat_ticks() - c->head_since) * 10u;
    char query[3 * HTTPD_QUERY_MAX + 1];
    uint32_t n = 0;
    for (const char *item = c->query; *item && n + 4 < sizeof query; item += strlen(item) + 1) {
        if (n) query[n++] = '&';
        for (const uint8_t *p = (const uint8_t *)item; *p && n + 4 < sizeof query; p++) {
            if (*p > 32 && *p < 127 && *p != '%') {
                query[n++] = (char)*p;
            } else {
                static const char hex[] = "0123456789ABCDEF";
                query[n++] = '%';
                query[n++] = hex[*p >> 4];
                query[n++] = hex[*p & 15];
            }
        }
    }
    query[n] = 0;
    r.query = query;
    const char *agent = httpd_kept_header(c, "User-Agent");
    r.user_agent = agent ? agent : "-";
    r.protocol = c->method >= METHOD_OTHER ? "-" : c->minor_version ? "HTTP/1.1" : "HTTP/1.0";
    const char *referer = httpd_kept_header(c, "Referer");
    r.referer = referer ? referer : "-";
    fn(httpd_engine.log.access_user.load(std::memory_order_relaxed), &r);
}
