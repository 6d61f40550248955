// The servlet registry (registration, lookup, reference counting of entries
// that requests still use) and the running of a request's servlet with the
// translation of its result code into a response.  Relies on the engine for
// registry_lock, the status rows and the end of a request.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "ramdrive/fs_path.h"
#include "servlet/servlet.h"

httpd_servlet_state httpd_servlets;

// Status row of each servlet result from 0 down to -12, indexed by -result.
// HTTPD_OK and HTTPD_LATER are handled before the table is consulted.
static const int32_t result_rows[] = {
    ROW_200_OK,              //   0 HTTPD_OK
    ROW_500_INTERNAL,        //  -1 HTTPD_ERROR
    ROW_500_INTERNAL,        //  -2 HTTPD_LATER
    ROW_400_BAD_REQUEST,     //  -3 HTTPD_BAD_REQUEST
    ROW_404_NOT_FOUND,       //  -4 HTTPD_NOT_FOUND
    ROW_500_INTERNAL,        //  -5 not a result code
    ROW_201_CREATED,         //  -6 HTTPD_CREATED
    ROW_202_ACCEPTED,        //  -7 HTTPD_ACCEPTED
    ROW_206_PARTIAL,         //  -8 HTTPD_PARTIAL
    ROW_403_FORBIDDEN,       //  -9 HTTPD_FORBIDDEN
    ROW_413_TOO_LARGE,       // -10 HTTPD_TOO_LARGE
    ROW_503_UNAVAILABLE,     // -11 HTTPD_UNAVAILABLE
    ROW_200_BUSY,            // -12 HTTPD_BUSY
};
static_assert(sizeof result_rows / sizeof result_rows[0] == 13, "one row per result 0..-12");

static httpd_servlet *entry_of(httpd_list *l) {
    return (httpd_servlet *)((char *)l - offsetof(httpd_servlet, node));
}

// Unlinks an entry; it is freed now when no request refers to it, else by
// the last reference.  The caller holds registry_lock.
static void unregister(httpd_servlet *s) {
    list_remove(&s->node);
    httpd_servlets.servlet_entries.fetch_sub(1, std::memory_order_relaxed);
    if (s->refs == 0)
        free(s);
    else
        s->removed = 1;
}

// Drops one reference; the caller holds registry_lock.
static void drop_ref(httpd_servlet *s) {
    s->refs--;
    if (s->removed && s->refs == 0) free(s);
}

// Newest entry with this handler, or null; the caller holds registry_lock.
static httpd_servlet *find_handler(servlet_fn handler) {
    for (httpd_list *l = httpd_servlets.servlet_list.next; l != &httpd_servlets.servlet_list; l = l->next)
        if (entry_of(l)->handler == handler) return entry_of(l);
    return nullptr;
}

int32_t httpd_add_servlet(servlet_fn handler, const char *name) {
    if (!handler || !name || !*name || !httpd_servlets.registry_lock) return -1;
    while (*name == '/') name++;
    size_t len = strlen(name);
    // A longer name could never be matched by a request path in full.
    if (len > SERVLET_NAME_MAX) return -1;

    // The entry is made first: a failed allocation changes nothing.
    httpd_servlet *s = (httpd_servlet *)calloc(1, sizeof *s);
    if (!s) return -1;
    s->handler = handler;
    memcpy(s->name, name, len + 1);

    plat_sem_wait(httpd_servlets.registry_lock);
    bool open = httpd_servlets.registry_open;
    if (open) {
        if (httpd_servlet *old = find_handler(handler)) unregister(old);
        list_push_front(&httpd_servlets.servlet_list, &s->node);
        httpd_servlets.servlet_entries.fetch_add(1, std::memory_order_relaxed);
    }
    plat_sem_release(httpd_servlets.registry_lock);
    if (!open) free(s);
    return open ? 0 : -1;
}

int32_t httpd_remove_servlet(servlet_fn handler) {
    if (!httpd_servlets.registry_lock) return -1;
    plat_sem_wait(httpd_servlets.registry_lock);
    httpd_servlet *s = httpd_servlets.registry_open ? find_handler(handler) : nullptr;
    if (s) unregister(s);
    plat_sem_release(httpd_servlets.registry_lock);
    return s ? 0 : -1;
}

void httpd_registry_open(void) {
    plat_sem_wait(httpd_servlets.registry_lock);
    list_init(&httpd_servlets.servlet_list);
    httpd_servlets.registry_open = true;
    plat_sem_release(httpd_servlets.registry_lock);
}

void httpd_remove_all_servlets(void) {
    plat_sem_wait(httpd_servlets.registry_lock);
    httpd_servlets.registry_open = false; // from here on registration calls fail
    plat_sem_release(httpd_servlets.registry_lock);
    for (;;) {
        plat_sem_wait(httpd_servlets.registry_lock);
        bool empty = list_empty(&httpd_servlets.servlet_list);
        if (!empty) unregister(entry_of(httpd_servlets.servlet_list.next));
        plat_sem_release(httpd_servlets.registry_lock);
        if (empty) return;
    }
}

uint32_t httpd_servlet_count(void) { return httpd_servlets.servlet_entries.load(std::memory_order_relaxed); }

// The name that a request path looks servlets up by: cleaned as the file
// lookup cleans it (repeated slashes, "." and "..", backslashes), so that a
// servlet hides a file of its name under every spelling of the path.  A
// path that ends in '/' keeps it, as it names a directory; one that the
// cleaning refuses is compared as it is.
static const char *lookup_name(const char *path, char *buf) {
    while (*path == '/') path++;
    if (!*path) return path;
    int32_t n = fs_join_path(buf, path, "");
    if (n < 0) return path;
    if (n > 0 && path[strlen(path) - 1] != '/') buf[n - 1] = 0;
    return buf;
}

int httpd_find_servlet(httpd_conn *c) {
    char buf[FS_PATH_MAX];
    const char *path = lookup_name(c->path, buf);
    int found = -1;
    plat_sem_wait(httpd_servlets.registry_lock);
    for (httpd_list *l = httpd_servlets.servlet_list.next; l != &httpd_servlets.servlet_list; l = l->next) {
        httpd_servlet *s = entry_of(l);
        if (plat_strcasecmp(path, s->name) != 0) continue; // ASCII only: no locale
        if (c->servlet) drop_ref(c->servlet);
        s->refs++;
        c->servlet = s;
        c->out_wanted = 1;
        found = 0;
        break;
    }
    plat_sem_release(httpd_servlets.registry_lock);
    return found;
}

void httpd_servlet_unref(httpd_conn *c) {
    if (!c->servlet) return;
    plat_sem_wait(httpd_servlets.registry_lock);
    drop_ref(c->servlet);
    plat_sem_release(httpd_servlets.registry_lock);
    c->servlet = nullptr;
}

// Sends the response that a finished servlet run selected.  registry_lock
// is no longer held: sending may close the connection, which gives its
// blocks back and may run the next waiting servlet.
static void answer(httpd_conn *c, int32_t result) {
    if (result == HTTPD_OK) {
        if (!c->content_type) c->content_type = httpd_type_html; // unless the servlet set one
        httpd_send_resource(c);
        return;
    }
    int32_t row = result < 0 && result >= HTTPD_BUSY ? result_rows[-result] : ROW_500_INTERNAL;
    if (httpd_send_header(c, row) == 0) httpd_end_request(c);
}

void httpd_run_servlet(httpd_conn *c) {
    if (!c || !c->servlet || c->state != CONN_RECEIVING) return;
    plat_sem_wait(httpd_servlets.registry_lock);
    httpd_servlet *s = c->servlet;
    if (s->removed) {
        // The servlet was unregistered while the request was pending: it is
        // answered as a resource that does not exist.
        plat_sem_release(httpd_servlets.registry_lock);
        if (httpd_send_header(c, ROW_404_NOT_FOUND) == 0) httpd_end_request(c);
        return;
    }
    if (httpd_acquire_blocks(c) != 0) {
        plat_sem_release(httpd_servlets.registry_lock);
        return;
    }
    int32_t result = s->handler(c);
    plat_sem_release(httpd_servlets.registry_lock);
    if (result == HTTPD_LATER) {
        httpd_yield_blocks(c);
        return;
    }
    answer(c, result);
}
