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
// Destroying the browse stops it: when the destructor returns no event runs and none follows. The destructor
// must not be called from an event of the same browse.
#include <functional>
#include <memory>
#include <string>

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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva
