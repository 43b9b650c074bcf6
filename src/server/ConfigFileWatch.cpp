/*
 * Waits on a thread for inotify events in a folder and calls back when one names the wanted file.
 * The constructor starts run() only once the folder is being watched. run() sleeps in poll until
 * events arrive or the destructor writes to the eventfd; the descriptors are closed after the
 * join, so the loop cannot use a closed one.
 */
#include "server/ConfigFileWatch.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace zerva {

ConfigFileWatch::ConfigFileWatch(const std::filesystem::path& folder, std::string fileName,
                                 std::function<void()> onChange)
    : fileName_(std::move(fileName)), onChange_(std::move(onChange)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0 ||
        ::inotify_add_watch(inotify_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0)
        return;
    thread_ = std::thread([this] { run(); });
}

ConfigFileWatch::~ConfigFileWatch() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
}

void ConfigFileWatch::run() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before any event is read, so a stop skips changes still pending.
        if (waits[1].revents != 0) return;
        bool named = false;
        // Empties the queue before calling back, so three writes read together give one call.
        for (;;) {
            const ssize_t got = ::read(inotify_, buffer.data(), buffer.size());
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // An overflow lost the names: the file may be among them.
                if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && fileName_ == event->name))
                    named = true;
                // Records vary in size: len counts the name with its padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (named) onChange_();
    }
}

} // namespace zerva
