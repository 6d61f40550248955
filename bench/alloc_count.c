/* Heap allocation counter, preloaded into the demo by the benchmark: every
 * malloc, calloc, realloc, aligned allocation and C++ operator new is counted
 * and passed on to the C library's allocator.  SIGUSR1 writes the counts to
 * the file named by ALLOC_COUNT_FILE (replaced atomically through a rename).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* glibc's allocator under its internal names: calling these cannot recurse
 * into the wrappers below. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t align, size_t size);
extern void __libc_free(void *p);

enum { K_MALLOC, K_CALLOC, K_REALLOC, K_ALIGNED, K_NEW, K_FREE, K_COUNT };
static const char *const kind_names[K_COUNT] = {"malloc", "calloc", "realloc", "aligned", "new", "free"};

static atomic_ulong counts[K_COUNT];
static atomic_ulong reports; /* SIGUSR1 reports written so far */
static char out_path[512];

static void bump(int kind) { atomic_fetch_add_explicit(&counts[kind], 1, memory_order_relaxed); }

void *malloc(size_t size) {
    bump(K_MALLOC);
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
    bump(K_CALLOC);
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) {
    bump(K_REALLOC);
    return __libc_realloc(p, size);
}

void free(void *p) {
    if (p) bump(K_FREE);
    __libc_free(p);
}

void *memalign(size_t align, size_t size) {
    bump(K_ALIGNED);
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size) {
    bump(K_ALIGNED);
    return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size) {
    bump(K_ALIGNED);
    void *p = __libc_memalign(align, size);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

/* operator new in its four plain forms (mangled names).  A failed throwing
 * new aborts: the shim has no C++ runtime to throw std::bad_alloc with. */
static void *new_block(size_t size, int may_fail) {
    bump(K_NEW);
    void *p = malloc(size ? size : 1);
    if (!p && !may_fail) abort();
    return p;
}
void *_Znwm(size_t size) { return new_block(size, 0); }
void *_Znam(size_t size) { return new_block(size, 0); }
void *_ZnwmRKSt9nothrow_t(size_t size, const void *tag) {
    (void)tag;
    return new_block(size, 1);
}
void *_ZnamRKSt9nothrow_t(size_t size, const void *tag) {
    (void)tag;
    return new_block(size, 1);
}

/* ------------------------------------------------------------ reporting -- */

/* Decimal digits of v at the end of buf; returns where they begin. */
static char *format_ulong(char *end, unsigned long v) {
    do {
        *--end = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

static size_t append(char *buf, size_t at, size_t cap, const char *text, size_t n) {
    if (at + n > cap) n = cap - at;
    memcpy(buf + at, text, n);
    return at + n;
}

/* Runs in the signal handler: only async-signal-safe calls. */
static void write_report(void) {
    char line[512];
    size_t at = 0;
    unsigned long total = 0;
    char num[24];
    for (int k = 0; k < K_COUNT; k++) {
        unsigned long v = atomic_load_explicit(&counts[k], memory_order_relaxed);
        /* new is counted again by the malloc it calls; free is no allocation */
        if (k != K_NEW && k != K_FREE) total += v;
        at = append(line, at, sizeof line, kind_names[k], strlen(kind_names[k]));
        at = append(line, at, sizeof line, "=", 1);
        char *s = format_ulong(num + sizeof num, v);
        at = append(line, at, sizeof line, s, (size_t)(num + sizeof num - s));
        at = append(line, at, sizeof line, " ", 1);
    }
    char *s = format_ulong(num + sizeof num, total);
    at = append(line, at, sizeof line, "total=", 6);
    at = append(line, at, sizeof line, s, (size_t)(num + sizeof num - s));
    s = format_ulong(num + sizeof num, atomic_fetch_add(&reports, 1) + 1);
    at = append(line, at, sizeof line, " report=", 8);
    at = append(line, at, sizeof line, s, (size_t)(num + sizeof num - s));
    at = append(line, at, sizeof line, "\n", 1);

    char tmp[sizeof out_path + 4];
    size_t plen = strlen(out_path);
    memcpy(tmp, out_path, plen);
    memcpy(tmp + plen, ".tmp", 5);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, at);
    close(fd);
    if (w == (ssize_t)at) rename(tmp, out_path);
}

static void on_usr1(int sig) {
    (void)sig;
    int saved = errno;
    write_report();
    errno = saved;
}

/* Installed before main: the demo blocks only SIGINT and SIGTERM, so
 * SIGUSR1 reaches one of its threads. */
__attribute__((constructor)) static void alloc_count_start(void) {
    const char *path = getenv("ALLOC_COUNT_FILE");
    if (!path || strlen(path) >= sizeof out_path) return;
    memcpy(out_path, path, strlen(path) + 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, NULL);
}
