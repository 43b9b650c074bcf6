#pragma once
// What the reverse tunnel supervisor needs of the NAT traversal manager that owns it: the manager's running
// flag, its one status (changed atomically under the manager's lock, announced after it), the UDP tunnel's
// endpoint and the manager's log.
#include "core/models/PylonLogEntry.hpp"
#include "core/net/NATTraversalStatus.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zerva {

class ReverseTunnelHost {
public:
    using P2PInfo = decltype(NATTraversalStatus::p2pInfo);
    // Gets the current status and whether the manager runs; returns the status to store, or nothing to
    // leave it. Called under the manager's lock: it must not block or call out.
    using StatusChange =
        std::function<std::optional<NATTraversalStatus>(const NATTraversalStatus& current, bool running)>;

    virtual ~ReverseTunnelHost() = default;

    virtual bool isRunning() const = 0;
    // Applies `change` under the manager's lock; a stored status reaches onStatusChanged after the lock is
    // released. Returns whether a status was stored.
    virtual bool changeStatus(const StatusChange& change) = 0;
    // The UDP tunnel server's current public endpoint, read under that server's own lock only.
    virtual P2PInfo currentP2PInfo() const = 0;
    // Source "NAT打洞"; never called with a lock of the manager held.
    virtual void log(PylonLogEntry::Level level, std::string message) = 0;
};

// One launch of the reverse tunnel, as the manager's refresh gives it.
struct ReverseTunnelLaunch {
    int64_t port = NATTraversalStatus::kDefaultLocalPort; // the gateway's HTTP port, for the published URLs
    // Where the tunnel program forwards to: the server's tunnel listener, whose connections never get
    // loopback or LAN trust (the manager launches nothing without one). 0 means `port`.
    int64_t forwardPort = 0;
    std::string lanURL;
    std::optional<std::string> tailscaleURL;
    std::optional<std::string> customURL;
    std::string reason;
};

// The reverse tunnel supervisor as the manager drives it.
class ReverseTunnel {
public:
    virtual ~ReverseTunnel() = default;
    // Stops a supervisor that runs, then starts a new one; returns at once.
    virtual void start(ReverseTunnelLaunch launch) = 0;
    // Ends the supervisor and its program, then removes a published tunnel URL from the host's status.
    virtual void stop() = 0;
    // Whether a tunnel program is launched and has not ended.
    virtual bool isProgramRunning() const = 0;
};

} // namespace zerva
