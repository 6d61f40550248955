// POSIX threads, the binary semaphore (an unnamed semaphore, or a mutex
// and a condition where those are missing), local time and the random
// source of the platform contract.  The random source is getrandom() where the build
// found it, getentropy() where that exists (macOS, the BSDs), /dev/urandom
// otherwise.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#if PLAT_HAVE_SEM_INIT
#include <semaphore.h>
#endif
#include <thread>
#include <unistd.h>
#if PLAT_HAVE_MADV_HUGEPAGE
#include <sys/mman.h>
#endif
#if PLAT_HAVE_GETRANDOM || PLAT_HAVE_GETENTROPY
#include <sys/random.h>
#endif

// ------------------------------------------------------------- threads ----

void *plat_start_thread(plat_thread_fn body, void *arg) {
    // The handle only tells success; threads are detached and never joined.
    static char started;
    try {
        std::thread t([body, arg] { body(arg); });
        t.detach();
    } catch (...) {
        return nullptr;
    }
    return &started;
}

void plat_set_highest_priority(void) {
    // Real-time priority needs privileges; without them the default stays.
    sched_param p;
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
        p.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    }
}

void plat_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ----------------------------------------------------- binary semaphore ----

#if PLAT_HAVE_SEM_INIT
// A POSIX semaphore: taking and releasing it costs no system call while
// nobody waits (the server takes the RAM drive's lock several times per
// request), and any thread may release it.
struct plat_sem {
    sem_t sem;
};

plat_sem *plat_sem_create(void) {
    plat_sem *s = new (std::nothrow) plat_sem;
    if (s && sem_init(&s->sem, 0, 1) != 0) {
        delete s;
        return nullptr;
    }
    return s;
}

void plat_sem_wait(plat_sem *s) {
    while (sem_wait(&s->sem) != 0 && errno == EINTR) {
    }
}

// The count never passes 1: a release of a free semaphore changes nothing.
void plat_sem_release(plat_sem *s) {
    int v = 0;
    if (sem_getvalue(&s->sem, &v) == 0 && v >= 1) return;
    sem_post(&s->sem);
}

void plat_sem_close(plat_sem *s) {
    sem_destroy(&s->sem);
    delete s;
}
#else
// Where unnamed semaphores are missing (macOS has the calls, but they
// fail): a flag under a mutex, with a condition to wait on.
struct plat_sem {
    pthread_mutex_t lock;
    pthread_cond_t freed;
    int count; // 0 or 1
};

plat_sem *plat_sem_create(void) {
    plat_sem *s = new (std::nothrow) plat_sem;
    if (!s) return nullptr;
    if (pthread_mutex_init(&s->lock, nullptr) != 0) {
        delete s;
        return nullptr;
    }
    if (pthread_cond_init(&s->freed, nullptr) != 0) {
        pthread_mutex_destroy(&s->lock);
        delete s;
        return nullptr;
    }
    s->count = 1;
    return s;
}

void plat_sem_wait(plat_sem *s) {
    pthread_mutex_lock(&s->lock);
    while (s->count == 0) pthread_cond_wait(&s->freed, &s->lock);
    s->count = 0;
    pthread_mutex_unlock(&s->lock);
}

// The count never passes 1: a release of a free semaphore changes nothing.
void plat_sem_release(plat_sem *s) {
    pthread_mutex_lock(&s->lock);
    s->count = 1;
    pthread_cond_signal(&s->freed);
    pthread_mutex_unlock(&s->lock);
}

void plat_sem_close(plat_sem *s) {
    pthread_cond_destroy(&s->freed);
    pthread_mutex_destroy(&s->lock);
    delete s;
}
#endif

// ---------------------------------------------------------- local time ----

int plat_localtime_system(plat_time *out) {
    time_t now = time(nullptr);
    struct tm tm;
    if (now == (time_t)-1 || !localtime_r(&now, &tm)) return -1;
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    return 0;
}

int64_t plat_utc_seconds_system(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    return (int64_t)ts.tv_sec;
}

// ------------------------------------------------------------- memory ----

enum : size_t { SMALL_PAGE = 4096, LARGE_PAGE = 2u << 20 };

static size_t image_boundary(size_t size) { return size >= (LARGE_PAGE >> 1) ? LARGE_PAGE : SMALL_PAGE; }

void *plat_alloc_image(size_t size) {
    size_t b = image_boundary(size);
    size_t rounded = (size + b - 1) & ~(b - 1);
    if (rounded < size || rounded == 0) return nullptr;
    void *p = aligned_alloc(b, rounded);
#if PLAT_HAVE_MADV_HUGEPAGE
    if (p && b == LARGE_PAGE) madvise(p, rounded, MADV_HUGEPAGE); // a hint: refused, it stays small pages
#endif
    return p;
}

void plat_free_image(void *p, size_t) { free(p); }

// -------------------------------------------------------------- random ----

int plat_random(void *buf, size_t len) {
    uint8_t *p = (uint8_t *)buf;
#if PLAT_HAVE_GETRANDOM
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
#elif PLAT_HAVE_GETENTROPY
    while (len > 0) {
        size_t n = len < 256 ? len : 256; // getentropy's most per call
        if (getentropy(p, n) != 0) return -1;
        p += n;
        len -= n;
    }
    return 0;
#else
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            close(fd);
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    close(fd);
    return 0;
#endif
}
