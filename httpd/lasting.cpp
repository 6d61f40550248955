// Lasting registrations (httpd_register_servlet): a fixed table of handlers
// and names that outlives server runs.  Every start puts its entries into
// the registry; while the server runs, a change goes to the registry at
// once as well.  The table's own lock is always taken before registry_lock.
#include <atomic>
#include <cstring>

#include "servlet/servlet.h"

// The table and its lock are httpd_engine.lasting.
static httpd_lasting_entry *const lasting = httpd_engine.lasting.entries;
enum { LASTING_MAX = HTTPD_LASTING_MAX };

static plat_sem *table_lock(void) {
    plat_sem *s = httpd_engine.lasting.lock.load(std::memory_order_acquire);
    if (s) return s;
    plat_sem *mine = plat_sem_create();
    if (!mine) return nullptr;
    if (httpd_engine.lasting.lock.compare_exchange_strong(s, mine, std::memory_order_acq_rel)) return mine;
    plat_sem_close(mine); // another thread made one first
    return s;
}

static int find_slot(servlet_fn handler) {
    for (int i = 0; i < LASTING_MAX; i++)
        if (lasting[i].handler == handler) return i;
    return -1;
}

// Adds a lasting entry to the running registry, the way it was registered.
static int32_t install(const httpd_lasting_entry *e, const char *name) {
    return e->methods ? httpd_add_servlet_methods(e->handler, name, e->methods) : httpd_add_servlet(e->handler, name);
}

int32_t httpd_register_servlet(servlet_fn handler, const char *name) {
    return httpd_register_servlet_methods(handler, name, 0);
}

int32_t httpd_register_servlet_methods(servlet_fn handler, const char *name, uint32_t methods) {
    if (!handler || !name || !*name) return -1;
    if (methods & ~(uint32_t)(HTTPD_METHOD_GET | HTTPD_METHOD_HEAD | HTTPD_METHOD_POST | HTTPD_METHOD_PUT |
                              HTTPD_METHOD_PATCH | HTTPD_METHOD_DELETE | HTTPD_METHOD_OPTIONS | HTTPD_SERVLET_FOLDER))
        return -1;
    const char *stripped = name;
    while (*stripped == '/') stripped++;
    size_t len = strlen(stripped);
    if (len > SERVLET_NAME_MAX) return -1;
    plat_sem *lock = table_lock();
    if (!lock) return -1;
    plat_sem_wait(lock);
    int i = find_slot(handler);
    if (i < 0) i = find_slot(nullptr);
    int32_t r = -1;
    if (i >= 0) {
        lasting[i].handler = handler;
        lasting[i].methods = methods ? methods | HTTPD_METHOD_GET | HTTPD_METHOD_HEAD : 0;
        memcpy(lasting[i].name, stripped, len + 1);
        r = 0;
        // A server that runs takes it now; one that starts later takes it
        // from the table, as the table's lock orders the two.
        if (httpd_is_running() && install(&lasting[i], name) != 0) {
            lasting[i].handler = nullptr;
            r = -1;
        }
    }
    plat_sem_release(lock);
    return r;
}

int32_t httpd_unregister_servlet(servlet_fn handler) {
    if (!handler) return -1;
    plat_sem *lock = table_lock();
    if (!lock) return -1;
    plat_sem_wait(lock);
    int i = find_slot(handler);
    if (i >= 0) {
        lasting[i].handler = nullptr;
        if (httpd_is_running()) httpd_remove_servlet(handler);
    }
    plat_sem_release(lock);
    return i >= 0 ? 0 : -1;
}

void httpd_install_registered(void) {
    plat_sem *lock = table_lock();
    if (!lock) return;
    plat_sem_wait(lock);
    for (int i = 0; i < LASTING_MAX; i++)
        if (lasting[i].handler) install(&lasting[i], lasting[i].name);
    plat_sem_release(lock);
}
