// The servlet registry (registration, lookup, reference counting of entries
// that requests still use) and the running of a request's servlet with the
// translation of its result code into the step the engine takes.  Calls
// nothing of the engine: the engine acts on the step.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "ramdrive/fs_path.h"
#include "servlet/servlet.h"

httpd_servlet_state httpd_servlets;
httpd_test_seam httpd_test;

// The status row that answers each result code of a servlet other than
// HTTPD_OK and HTTPD_LATER; any other code answers "500 Internal Server
// Error".
struct result_row {
    int32_t result; // HTTPD_*
    int32_t row;    // ROW_*
};
static const result_row result_rows[] = {
    {HTTPD_ERROR, ROW_500_INTERNAL},          {HTTPD_BAD_REQUEST, ROW_400_BAD_REQUEST},
    {HTTPD_NOT_FOUND, ROW_404_NOT_FOUND},     {HTTPD_CREATED, ROW_201_CREATED},
    {HTTPD_ACCEPTED, ROW_202_ACCEPTED},       {HTTPD_PARTIAL, ROW_206_PARTIAL},
    {HTTPD_FORBIDDEN, ROW_403_FORBIDDEN},     {HTTPD_TOO_LARGE, ROW_413_TOO_LARGE},
    {HTTPD_UNAVAILABLE, ROW_503_UNAVAILABLE}, {HTTPD_BUSY, ROW_200_BUSY},
};
static_assert(sizeof result_rows / sizeof *result_rows == 10, "one row per result code but OK and LATER");

static int32_t row_of_result(int32_t result) {
    for (const result_row &r : result_rows)
        if (r.result == result) return r.row;
    return ROW_500_INTERNAL;
}

static httpd_servlet *entry_of(httpd_list *l) { return HTTPD_CONTAINER_OF(l, httpd_servlet, node); }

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

enum : uint32_t {
    ALL_METHODS = HTTPD_METHOD_GET | HTTPD_METHOD_HEAD | HTTPD_METHOD_POST | HTTPD_METHOD_PUT | HTTPD_METHOD_PATCH |
                  HTTPD_METHOD_DELETE | HTTPD_METHOD_OPTIONS,
};
static_assert(HTTPD_METHOD_OPTIONS == 1u << METHOD_OPTIONS && HTTPD_METHOD_POST == 1u << METHOD_POST,
              "a method's flag is its code's bit");

// Registers with `methods` (0: the way of httpd_add_servlet).
static int32_t add_servlet(servlet_fn handler, const char *name, uint32_t methods) {
    if (!handler || !name || !*name || !httpd_servlets.registry_lock) return -1;
    while (*name == '/') name++;
    size_t len = strlen(name);
    // A longer name could never be matched by a request path in full.
    if (len > SERVLET_NAME_MAX) return -1;

    // The entry is made first: a failed allocation changes nothing.
    httpd_servlet *s = (httpd_servlet *)calloc(1, sizeof *s);
    if (!s) return -1;
    s->handler = handler;
    s->methods = methods;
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

int32_t httpd_add_servlet(servlet_fn handler, const char *name) { return add_servlet(handler, name, 0); }

int32_t httpd_add_servlet_methods(servlet_fn handler, const char *name, uint32_t methods) {
    if (methods & ~(ALL_METHODS | (uint32_t)HTTPD_SERVLET_FOLDER)) return -1;
    return add_servlet(handler, name, methods | HTTPD_METHOD_GET | HTTPD_METHOD_HEAD);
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

// Whether the folder servlet `s` takes the request: its method is one that
// `s` took besides GET and HEAD, and its path as it came (not cleaned, so
// that the servlet sees and refuses a name that would leave the folder)
// lies below the folder.
static bool folder_takes(const httpd_servlet *s, const httpd_conn *c) {
    uint32_t taken = s->methods & ~(uint32_t)(HTTPD_METHOD_GET | HTTPD_METHOD_HEAD);
    if (!(httpd_method_flag(c->method) & taken)) return false;
    const char *path = c->path;
    while (*path == '/') path++;
    size_t n = strlen(s->name);
    return plat_strncasecmp(path, s->name, n) == 0 && path[n] == '/' && path[n + 1];
}

// The newest entry of that name, else the newest folder servlet that takes
// the request: c->servlet set, a reference taken, and its first block
// wanted; false when no servlet has the name.  The caller holds
// registry_lock.
static bool find_servlet(httpd_conn *c, const char *name) {
    httpd_servlet *found = nullptr;
    for (httpd_list *l = httpd_servlets.servlet_list.next; l != &httpd_servlets.servlet_list && !found; l = l->next) {
        httpd_servlet *s = entry_of(l);
        // ASCII only: no locale
        if (!(s->methods & HTTPD_SERVLET_FOLDER) && plat_strcasecmp(name, s->name) == 0) found = s;
    }
    for (httpd_list *l = httpd_servlets.servlet_list.next; l != &httpd_servlets.servlet_list && !found; l = l->next) {
        httpd_servlet *s = entry_of(l);
        if ((s->methods & HTTPD_SERVLET_FOLDER) && folder_takes(s, c)) found = s;
    }
    if (!found) return false;
    found->refs++;
    c->servlet = found;
    c->out_wanted = 1;
    return true;
}

// The row that refuses the request before the servlet runs, or -1: a
// method it does not take (501 for a servlet of httpd_add_servlet, as for a
// file; 405, or 204 for OPTIONS, with its methods in Allow otherwise), or
// header lines beyond the store for a servlet that reads them.
static int32_t method_refusal(httpd_conn *c, const httpd_servlet *s) {
    uint32_t taken = s->methods ? s->methods : (uint32_t)(HTTPD_METHOD_GET | HTTPD_METHOD_HEAD);
    if (!(httpd_method_flag(c->method) & taken)) {
        if (!s->methods) return ROW_501_NOT_IMPLEMENTED;
        c->allow_methods = taken;
        c->allow_answer = 1;
        return c->method == METHOD_OPTIONS ? ROW_204_NO_CONTENT : ROW_405_NOT_ALLOWED;
    }
    if (s->methods && c->head_over) return ROW_431_HEADERS_TOO_LARGE;
    return -1;
}

void httpd_servlet_unref(httpd_conn *c) {
    if (!c->servlet) return;
    plat_sem_wait(httpd_servlets.registry_lock);
    drop_ref(c->servlet);
    plat_sem_release(httpd_servlets.registry_lock);
    c->servlet = nullptr;
}

httpd_step httpd_servlet_step(httpd_conn *c) {
    if (!c || c->state != CONN_RECEIVING) return {STEP_NONE, 0};
    // A request not yet answered looks its servlet up first: a servlet hides
    // a file of its name.
    bool first = !c->servlet;
    char buf[FS_PATH_MAX];
    const char *name = first ? lookup_name(c->path, buf) : nullptr;
    list_remove(&c->ready_link); // run now, whoever asked
    plat_sem_wait(httpd_servlets.registry_lock);
    if (first && !find_servlet(c, name)) {
        plat_sem_release(httpd_servlets.registry_lock);
        return {STEP_NONE, 0};
    }
    httpd_servlet *s = c->servlet;
    if (s->removed) {
        // The servlet was unregistered while the request was pending: it is
        // answered as a resource that does not exist.
        plat_sem_release(httpd_servlets.registry_lock);
        return {STEP_STATUS, ROW_404_NOT_FOUND};
    }
    if (first) {
        int32_t refused = method_refusal(c, s);
        if (refused < 0) refused = httpd_body_begin(c, s);
        if (refused == BODY_READ) {
            c->servlet_stage = STAGE_BODY;
            plat_sem_release(httpd_servlets.registry_lock);
            return {STEP_READ_BODY, 0};
        }
        if (refused >= 0) {
            plat_sem_release(httpd_servlets.registry_lock);
            return {STEP_STATUS, refused};
        }
        c->servlet_stage = STAGE_BODY;
    }
    if (c->servlet_stage == STAGE_BODY) {
        // Admitted, its whole body there: the session that its query or its
        // form names is attached once.
        int32_t refused = c->body && !c->body->stream ? httpd_body_whole(c) : -1;
        if (refused < 0 && httpd_attach_session(c) != 0) refused = ROW_200_SESSION_TIMEOUT;
        if (refused >= 0) {
            plat_sem_release(httpd_servlets.registry_lock);
            return {STEP_STATUS, refused};
        }
        c->servlet_stage = STAGE_RUNNING;
    }
    if (httpd_acquire_blocks(c) != 0) {
        plat_sem_release(httpd_servlets.registry_lock);
        return {STEP_WAIT_OUTPUT, 0};
    }
    httpd_body *b = c->body;
    if (b) b->ran = 1;
    int32_t result = s->handler(c);
    plat_sem_release(httpd_servlets.registry_lock);
    if (result == HTTPD_LATER) {
        httpd_yield_blocks(c);
        if (list_linked(&c->wait_link)) return {STEP_WAIT_OUTPUT, 0};
        if (b && b->stream && !b->ended && c->body_avail == 0) {
            // It took what there was of its body: run again once more is.
            b->waiting = 1;
            return {STEP_WAIT_BODY, 0};
        }
        return {STEP_AGAIN, 0};
    }
    if (b) {
        b->answered = 1;
        // Answered before its body was all read: the rest of it would be
        // taken for a next request.
        if (!b->ended) c->keep_alive = 0;
    }
    if (result == HTTPD_OK) return {STEP_PAGE, 0};
    return {STEP_STATUS, row_of_result(result)};
}
