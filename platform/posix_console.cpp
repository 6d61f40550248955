// The operator's console on POSIX: bytes from standard input, SIGINT and
// SIGTERM taken as interrupt events instead of ending the process, and
// writes to standard output that fail, not raise SIGPIPE, once its reader
// has gone.  The signals come through a signalfd where the build found one
// (blocked in every thread), else through a pipe that their handler writes
// to.
#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#if PLAT_HAVE_SIGNALFD
#include <sys/signalfd.h>
#endif

static int interrupt_fd = -1; // readable while an interrupt is pending
static bool input_ended = false;

#if PLAT_HAVE_SIGNALFD
int plat_console_start(void) {
    // Blocked here, the mask passes to every thread started afterwards, so
    // that the signals reach only the signalfd.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    interrupt_fd = signalfd(-1, &sigs, SFD_CLOEXEC);
    return interrupt_fd >= 0 ? 0 : -1;
}

static void take_interrupt(void) {
    signalfd_siginfo info;
    if (read(interrupt_fd, &info, sizeof info) < 0) {
        // Taken by another reader: it was reported all the same.
    }
}
#else
static int interrupt_pipe[2] = {-1, -1};

static void on_signal(int) {
    int saved = errno;
    char one = 1;
    if (write(interrupt_pipe[1], &one, 1) < 0) {
        // The pipe is full: an interrupt is pending anyway.
    }
    errno = saved;
}

int plat_console_start(void) {
    if (pipe(interrupt_pipe) != 0) return -1;
    for (int fd : interrupt_pipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
    interrupt_fd = interrupt_pipe[0];
    return 0;
}

static void take_interrupt(void) {
    char one;
    if (read(interrupt_fd, &one, 1) < 0) {
        // Taken by another reader: it was reported all the same.
    }
}
#endif

int plat_console_read(char *ch) {
    for (;;) {
        pollfd fds[2] = {{interrupt_fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, input_ended ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            if (input_ended) return PLAT_CONSOLE_INTERRUPT; // nothing left to wait for
            input_ended = true;
            return PLAT_CONSOLE_END;
        }
        if (fds[0].revents & POLLIN) {
            take_interrupt();
            return PLAT_CONSOLE_INTERRUPT;
        }
        if (input_ended || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(0, ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) return PLAT_CONSOLE_BYTE;
        input_ended = true;
        return PLAT_CONSOLE_END;
    }
}

int plat_console_write(const char *text, size_t len) {
    plat_sigpipe_held held;
    plat_sigpipe_hold(&held);
    bool failed = false;
    while (len > 0 && !failed) {
        ssize_t n = write(1, text, len);
        if (n > 0) {
            text += n;
            len -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out = {1, POLLOUT, 0}; // another program made it non-blocking
            poll(&out, 1, 100);
        } else {
            failed = true;
        }
    }
    plat_sigpipe_release(&held, failed);
    return failed ? -1 : 0;
}
