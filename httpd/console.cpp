// The console writer: a ring of CONSOLE_BUF_SIZE bytes filled by any thread
// and emptied by a writer thread of its own, started with the first text.
// The server thread's text is dropped (and counted) rather than waited for,
// and so is text that standard output refuses (its reader has gone); the
// count is reported once the ring has drained and output is taken again.
// Relies on the platform for the thread, the two semaphores, sleeping and
// the writes.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "httpd/console.h"
#include "httpd/engine.h"
#include "platform/platform.h"

// The writer's state, one per process, held by httpd_engine.console.
struct httpd_console_state {
    plat_sem *lock;   // guards everything below
    plat_sem *wake;   // released when text was queued; the writer waits on it
    uint32_t head;    // bytes queued so far (the ring index is modulo its size)
    uint32_t tail;    // bytes taken out by the writer so far
    uint32_t dropped; // lines dropped since the last report
    bool writing;     // the writer holds text it has not flushed yet
    bool refused;     // the last write failed: the count waits for one that works
    bool lost_open;   // writer only: the last bytes lost ended inside a line
    // Last and not zeroed at creation: its pages are touched only as far as
    // text has reached.
    char ring[CONSOLE_BUF_SIZE];
};

namespace {

using console_state = httpd_console_state;

// Lines touched by `n` bytes that a failed write lost; a line whose start
// was lost before is not counted again.
uint32_t lines_lost(console_state *s, const char *text, uint32_t n) {
    uint32_t lines = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!s->lost_open) lines++;
        s->lost_open = text[i] != '\n';
    }
    return lines;
}

// The writer: takes what is queued in pieces, writes each, and reports the
// dropped lines when nothing is left.  Text that output refuses is dropped
// and counted like text that found no room; the count is reported after the
// next text that output takes, not retried in a loop.
int writer(void *arg) {
    console_state *s = (console_state *)arg;
    char out[4096];
    for (;;) {
        plat_sem_wait(s->wake);
        for (;;) {
            plat_sem_wait(s->lock);
            uint32_t n = s->head - s->tail;
            if (n > sizeof out) n = sizeof out;
            for (uint32_t i = 0; i < n; i++) out[i] = s->ring[(s->tail + i) % CONSOLE_BUF_SIZE];
            s->tail += n;
            uint32_t report = 0;
            if (s->head == s->tail && s->dropped && !s->refused) {
                report = s->dropped;
                s->dropped = 0;
            }
            s->writing = n > 0 || report > 0;
            plat_sem_release(s->lock);
            if (!n && !report) break;
            bool wrote = plat_console_write(out, n) == 0;
            uint32_t lost = wrote ? 0 : lines_lost(s, out, n);
            if (wrote) s->lost_open = false;
            if (wrote && report) {
                char line[40];
                int len = snprintf(line, sizeof line, "(%u lines dropped)\n", report);
                wrote = plat_console_write(line, (size_t)len) == 0;
            }
            plat_sem_wait(s->lock);
            if (!wrote) s->dropped += lost + report;
            s->refused = !wrote;
            s->writing = false;
            plat_sem_release(s->lock);
        }
    }
}

// The state, made with the first text of the process; null when the
// semaphores or the thread could not be had (text then goes straight out).
console_state *state(void) {
    httpd_console_hold *h = &httpd_engine.console;
    int32_t phase = h->phase.load(std::memory_order_acquire);
    if (phase == 2) return h->state;
    if (phase == 0 && h->phase.compare_exchange_strong(phase, 1, std::memory_order_acq_rel)) {
        console_state *s = new console_state;
        s->head = s->tail = s->dropped = 0;
        s->writing = s->refused = s->lost_open = false;
        s->lock = plat_sem_create();
        s->wake = plat_sem_create();
        h->state = s->lock && s->wake && plat_start_thread(writer, s) ? s : nullptr;
        h->phase.store(2, std::memory_order_release);
        return h->state;
    }
    // Another thread makes it: text waits the moment that takes.
    while (h->phase.load(std::memory_order_acquire) != 2) plat_sleep_ms(1);
    return h->state;
}

// Copies the text into the ring when it fits whole; the caller holds the lock.
bool queue(console_state *s, const char *text, uint32_t len) {
    if (len > CONSOLE_BUF_SIZE - (s->head - s->tail)) return false;
    for (uint32_t i = 0; i < len; i++) s->ring[(s->head + i) % CONSOLE_BUF_SIZE] = text[i];
    s->head += len;
    return true;
}

void write_direct(const char *text) { plat_console_write(text, strlen(text)); }

} // namespace

void httpd_console_put(const char *text) {
    console_state *s = state();
    if (!s) return write_direct(text);
    uint32_t len = (uint32_t)strlen(text);
    plat_sem_wait(s->lock);
    if (!queue(s, text, len)) s->dropped++;
    plat_sem_release(s->lock);
    plat_sem_release(s->wake);
}

void httpd_console_printf(const char *format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    httpd_console_put(buf);
}

void httpd_console_say(const char *text) {
    console_state *s = state();
    if (!s) return write_direct(text);
    // Text longer than the ring goes in pieces, each waiting for room.
    for (size_t left = strlen(text); left > 0;) {
        uint32_t piece = left < CONSOLE_BUF_SIZE ? (uint32_t)left : (uint32_t)CONSOLE_BUF_SIZE;
        for (;;) {
            plat_sem_wait(s->lock);
            bool queued = queue(s, text, piece);
            plat_sem_release(s->lock);
            plat_sem_release(s->wake);
            if (queued) break;
            plat_sleep_ms(1);
        }
        text += piece;
        left -= piece;
    }
    while (httpd_console_drain(1000) != 0) {
    }
}

int httpd_console_drain(uint32_t timeout_ms) {
    console_state *s = state();
    if (!s) return 0;
    for (uint32_t waited = 0;; waited++) {
        plat_sem_wait(s->lock);
        // Lines dropped while output refuses text are done with.
        bool done = s->head == s->tail && !s->writing && (!s->dropped || s->refused);
        plat_sem_release(s->lock);
        if (done) return 0;
        if (waited >= timeout_ms) return -1;
        plat_sem_release(s->wake);
        plat_sleep_ms(1);
    }
}
