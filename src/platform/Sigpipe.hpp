#pragma once
// Writing to a pipe or socket whose reader is gone raises SIGPIPE, which ends the process unless someone
// ignores it. withoutSigpipe runs one such write with the signal blocked on this thread and swallows the one
// it raised (unless one was pending before), so the write fails with EPIPE instead; nothing global changes.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace zerva {

template <typename Write> auto withoutSigpipe(Write&& write) {
    sigset_t pipeSet, oldMask, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    auto result = write();
    const int err = errno;
    if (result < 0 && err == EPIPE && !wasPending) {
        struct timespec zero {};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = err;
    return result;
}

} // namespace zerva
