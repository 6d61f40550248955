// SIGPIPE held back from the calling thread for the length of a call that
// cannot be told not to raise it: a move out of a pipe into a socket, a
// send where the host has neither MSG_NOSIGNAL nor SO_NOSIGPIPE, a write to
// the console whose reader may have gone.
#include "platform/posix_internal.h"

#include <ctime>
#include <pthread.h>

static void sigpipe_only(sigset_t *s) {
    sigemptyset(s);
    sigaddset(s, SIGPIPE);
}

void plat_sigpipe_hold(plat_sigpipe_held *h) {
    sigset_t s;
    sigpipe_only(&s);
    pthread_sigmask(SIG_BLOCK, &s, &h->before);
    // Where the thread let SIGPIPE through, none can be pending for it: a
    // pending one would have been taken at once.  Where the program keeps
    // it blocked, one may be pending that is the program's own.
    h->pending_before = false;
    if (sigismember(&h->before, SIGPIPE)) {
        sigset_t pending;
        h->pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    }
}

void plat_sigpipe_release(plat_sigpipe_held *h, bool may_have_raised) {
    if (may_have_raised && !h->pending_before) {
        sigset_t pending, s;
        sigpipe_only(&s);
        // The call raised at most one, directed at this thread, which
        // sigtimedwait takes before any directed at the whole process.
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            timespec zero = {0, 0};
            sigtimedwait(&s, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &h->before, nullptr);
}
