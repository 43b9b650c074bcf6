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

// A non-blocking TCP connection watched by the event loop. The engine's mDNS layer publishes only, so this
// run does not browse: its time limit falls back to the gateway's own advertisement state.
std::unique_ptr<LocalNetworkProbe> makeSystemLocalNetworkProbe();

} // namespace zerva
