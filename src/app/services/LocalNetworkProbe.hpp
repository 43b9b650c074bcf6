#pragma once
// One run of the local network check: a browse for the gateway's own service type and, when a LAN address
// is given, a TCP connection to that address. Each run reports through the events it was started with, on
// the thread that started it, until it is destroyed (destroying it abandons the run: nothing more arrives).
// Tests hand the permission manager a factory of scripted runs.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zerva {

class LocalNetworkProbe {
public:
    struct Events {
        std::function<void(const QString& serviceName)> found;     // the browse found a service
        std::function<void(std::optional<int> code)> browseFailed; // the browse could not search
        std::function<void()> connected;                          // the connection became ready
        std::function<void(int posixError)> connectFailed;        // the connection failed or waits
    };
    struct Target {
        QString host;
        quint16 port = 0;
    };

    virtual ~LocalNetworkProbe() = default;
    // Starts the browse, and the connection when `target` is given.
    virtual void start(std::optional<Target> target, Events events) = 0;
};

using LocalNetworkProbeFactory = std::function<std::unique_ptr<LocalNetworkProbe>()>;

// The engine's Avahi browse for the gateway's own service type, and a non-blocking TCP connection watched
// by the event loop. Where Avahi cannot search (no daemon, no system bus) `browseFailed` comes at once, but
// not before the connection's own outcome: a listener that answers on the LAN address is not hidden by a
// missing mDNS daemon.
std::unique_ptr<LocalNetworkProbe> makeSystemLocalNetworkProbe();

} // namespace zerva
