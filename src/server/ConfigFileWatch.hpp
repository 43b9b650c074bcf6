#pragma once
// Tells when a file in one folder was written or replaced by another process: a thread of its own blocks on
// inotify for the folder, so a gateway sees an edited config.json (a rotated pairing token) at once, with
// no timer while nothing changes.
// Thread rule: construct and destroy on one thread; `onChange` runs on the watch's thread, one call at a
// time, and must not destroy the watch.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zerva {

class ConfigFileWatch {
public:
    // Watches `folder` for `fileName` being closed after a write, moved in or created. A folder that cannot
    // be watched leaves the watch idle (started() is false).
    ConfigFileWatch(const std::filesystem::path& folder, std::string fileName,
                    std::function<void()> onChange);
    // Wakes the thread and joins it.
    ~ConfigFileWatch();
    ConfigFileWatch(const ConfigFileWatch&) = delete;
    ConfigFileWatch& operator=(const ConfigFileWatch&) = delete;

    bool started() const { return thread_.joinable(); }

private:
    void run();

    int inotify_ = -1;
    int wake_ = -1; // an eventfd: written once to stop the thread
    std::string fileName_;
    std::function<void()> onChange_;
    std::thread thread_;
};

} // namespace zerva
