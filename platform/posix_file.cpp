// Host files for the demo's site image on POSIX: what a path names is looked
// at before it is opened, only a regular file is opened, and without waiting
// (a path swapped for a FIFO in between does not hold the open), then read
// in pieces.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int kind_of(mode_t m) {
    if (S_ISREG(m)) return PLAT_FILE_REGULAR;
    if (S_ISDIR(m)) return PLAT_FILE_DIRECTORY;
    if (S_ISFIFO(m)) return PLAT_FILE_FIFO;
    if (S_ISCHR(m) || S_ISBLK(m)) return PLAT_FILE_DEVICE;
    return PLAT_FILE_OTHER;
}

int plat_file_open(const char *path, int *kind, uint64_t *size) {
    *kind = PLAT_FILE_REGULAR;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if ((*kind = kind_of(st.st_mode)) != PLAT_FILE_REGULAR) return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || (*kind = kind_of(st.st_mode)) != PLAT_FILE_REGULAR) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *size = (uint64_t)st.st_size;
    return fd;
}

long plat_file_read(int file, void *buf, size_t len) {
    for (;;) {
        ssize_t n = read(file, buf, len);
        if (n >= 0 || errno != EINTR) return (long)n;
    }
}

void plat_file_close(int file) { close(file); }
