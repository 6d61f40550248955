// Host files for the demo's site image on Windows: what a path names is
// looked at before it is opened, only a regular file is opened, then read
// in pieces.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

static int kind_of(unsigned mode) {
    switch (mode & _S_IFMT) {
    case _S_IFREG: return PLAT_FILE_REGULAR;
    case _S_IFDIR: return PLAT_FILE_DIRECTORY;
    case _S_IFIFO: return PLAT_FILE_FIFO;
    case _S_IFCHR: return PLAT_FILE_DEVICE;
    default: return PLAT_FILE_OTHER;
    }
}

int plat_file_open(const char *path, int *kind, uint64_t *size) {
    *kind = PLAT_FILE_REGULAR;
    struct _stat64 st;
    if (_stat64(path, &st) != 0) return -1;
    if ((*kind = kind_of(st.st_mode)) != PLAT_FILE_REGULAR) return -1;
    int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return -1;
    if (_fstat64(fd, &st) != 0 || (*kind = kind_of(st.st_mode)) != PLAT_FILE_REGULAR) {
        int e = errno;
        _close(fd);
        errno = e;
        return -1;
    }
    *size = (uint64_t)st.st_size;
    return fd;
}

long plat_file_read(int file, void *buf, size_t len) {
    return _read(file, buf, len > INT_MAX ? (unsigned)INT_MAX : (unsigned)len);
}

void plat_file_close(int file) { _close(file); }
