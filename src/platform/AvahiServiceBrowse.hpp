#pragma once
// AvahiServiceBrowse: a DNS-SD browse for one service type through the Avahi daemon, over the library that
// AvahiClientLibrary opens on first use, on a thread of its own with its own poll loop.
//
// Events run on that thread with no lock held. `found` comes once per service name (a service seen on
// several interfaces or protocols is one name); `failed` (a negative Avahi error code) is the last event:
// the browse could not start, or the daemon or the system bus went away. Where no system bus can be reached
// the failure is AVAHI_ERR_NO_DAEMON at once and the library is not loaded for it; where the bus runs
// without a daemon the daemon check answers at once too.
//
// Destroying the browse stops it: when the destructor returns no event runs (but the one that destroys it)
// and none follows. It waits for the thread at most kThreadExitWait.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zerva {

class AvahiServiceBrowse {
public:
    struct Events {
        std::function<void(const std::string& name)> found;
        std::function<void(int avahiError)> failed;
    };

    // Browses `type` (e.g. "_zerva._tcp.") in `domain` (e.g. "local."); a final dot is optional.
    AvahiServiceBrowse(std::string type, std::string domain, Events events);
    ~AvahiServiceBrowse();
    AvahiServiceBrowse(const AvahiServiceBrowse&) = delete;
    AvahiServiceBrowse& operator=(const AvahiServiceBrowse&) = delete;

    static constexpr std::chrono::milliseconds kThreadExitWait{1000};

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::thread thread_;
};

} // namespace zerva
