/*
 * Collects changes to one folder from an inotify queue. open() sets up a non-blocking descriptor
 * with a single watch, and poll() drains the queued events into entry names or the overflow flag.
 */
#include "platform/DirectoryWatch.hpp"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace zerva {

std::unique_ptr<DirectoryWatch> DirectoryWatch::open(const Path& folder) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, folder.c_str(), kMask) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(fd));
}

DirectoryWatch::~DirectoryWatch() {
    ::close(fd_);
}

DirectoryWatch::Changes DirectoryWatch::poll() {
    Changes changes;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An empty queue fails with EAGAIN instead of waiting, which ends the drain.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                changes.overflowed = true;
            else if (event.len > 0)
                changes.names.emplace_back(buffer + at + sizeof event);
            // Records vary in length: len counts the name with its NUL padding, which the string
            // above leaves out.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
        // Ample room was left, so another read is spared.
        if (static_cast<size_t>(n) < sizeof buffer - sizeof(inotify_event) - 256) break;
    }
    return changes;
}

} // namespace zerva
