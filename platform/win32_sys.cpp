// Windows threads, the binary semaphore, local time and the random source
// of the platform contract: Win32 threads, a Win32 semaphore of count 1,
// GetLocalTime and BCryptGenRandom.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h> // before windows.h, which would bring the old winsock.h

#include <bcrypt.h>
#include <malloc.h>
#include <new>
#include <process.h>
#include <windows.h>

#include "platform/platform.h"

// ------------------------------------------------------------- threads ----

namespace {
struct thread_start {
    plat_thread_fn body;
    void *arg;
};
} // namespace

static unsigned __stdcall thread_main(void *p) {
    thread_start start = *(thread_start *)p;
    delete (thread_start *)p;
    return (unsigned)start.body(start.arg);
}

void *plat_start_thread(plat_thread_fn body, void *arg) {
    // The handle only tells success; threads are detached and never joined.
    static char started;
    thread_start *start = new (std::nothrow) thread_start{body, arg};
    if (!start) return nullptr;
    uintptr_t h = _beginthreadex(nullptr, 0, thread_main, start, 0, nullptr);
    if (h == 0) {
        delete start;
        return nullptr;
    }
    CloseHandle((HANDLE)h);
    return &started;
}

void plat_set_highest_priority(void) { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }

void plat_sleep_ms(uint32_t ms) { Sleep(ms); }

// ----------------------------------------------------- binary semaphore ----

struct plat_sem {
    HANDLE sem;
};

plat_sem *plat_sem_create(void) {
    plat_sem *s = new (std::nothrow) plat_sem;
    if (!s) return nullptr;
    s->sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    if (!s->sem) {
        delete s;
        return nullptr;
    }
    return s;
}

void plat_sem_wait(plat_sem *s) { WaitForSingleObject(s->sem, INFINITE); }

// The count never passes 1: the release of a free semaphore fails and
// changes nothing.
void plat_sem_release(plat_sem *s) { ReleaseSemaphore(s->sem, 1, nullptr); }

void plat_sem_close(plat_sem *s) {
    CloseHandle(s->sem);
    delete s;
}

// ---------------------------------------------------------- local time ----

int plat_localtime_system(plat_time *out) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    out->year = st.wYear;
    out->month = st.wMonth;
    out->day = st.wDay;
    out->hour = st.wHour;
    out->minute = st.wMinute;
    out->second = st.wSecond;
    return 0;
}

int64_t plat_utc_seconds_system(void) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // 100 ns units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    uint64_t t = (uint64_t)ft.dwHighDateTime << 32 | ft.dwLowDateTime;
    return (int64_t)(t / 10000000u) - 11644473600;
}

// ------------------------------------------------------------- memory ----

void *plat_alloc_image(size_t size) {
    size_t rounded = (size + 4095) & ~(size_t)4095;
    return rounded < size || rounded == 0 ? nullptr : _aligned_malloc(rounded, 4096);
}

void plat_free_image(void *p, size_t) { _aligned_free(p); }

// -------------------------------------------------------------- random ----

int plat_random(void *buf, size_t len) {
    uint8_t *p = (uint8_t *)buf;
    while (len > 0) {
        ULONG n = len > 0x10000000 ? 0x10000000 : (ULONG)len;
        if (BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return -1;
        p += n;
        len -= n;
    }
    return 0;
}
