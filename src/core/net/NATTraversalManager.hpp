#pragma once
// Keeps the gateway's HTTP port reachable from beyond the local network and one reachability status
// current. While it runs it owns the UDP tunnel server, drives the reverse tunnel it is given, and
// refreshes at start, 0.7 s after a network change (later changes within the pause cancel the waiting
// refresh), every 1500 s and on demand. A refresh works out the LAN, IPv6 and Tailscale URLs, starts the
// tunnel's STUN probe, makes sure a reverse tunnel runs, asks the router for a mapping by NAT-PMP, then
// UPnP IGD, falls back to a STUN lookup, and publishes the status.
//
// Threads: each refresh and the renewal loop run on threads of the manager, path updates on the path
// source's thread, endpoint updates on the tunnel's. start, stop, refreshNow and status return at once
// from any thread. One lock guards the fields; it is never held while calling a callback, the reverse
// tunnel or the path source, and the only other lock taken under it is the tunnel server's (to read its
// endpoint). Every wait is cancellable; the destructor stops everything and joins every thread, so the
// manager must not be destroyed from one of its own callbacks.
#include "core/net/NATTraversalStatus.hpp"
#include "core/net/NetworkChangeMonitor.hpp"
#include "core/net/NetworkInfo.hpp"
#include "core/net/P2PUDPTunnelServer.hpp"
#include "core/net/ReverseTunnelHost.hpp"
#include "core/net/RouterPortMapping.hpp"
#include "core/net/STUNBindingClient.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/safety/SafetyClock.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zerva {

class NATTraversalManager : public ReverseTunnelHost {
public:
    using StatusCallback = std::function<void(const NATTraversalStatus&)>;
    using LogCallback = std::function<void(const PylonLogEntry&)>;
    using ReverseTunnelFactory = std::function<std::unique_ptr<ReverseTunnel>(ReverseTunnelHost&)>;
    using PathSourceFactory = std::function<std::unique_ptr<NetworkPathSource>()>;

    static constexpr std::chrono::milliseconds kNetworkChangeDelay{700};
    static constexpr std::chrono::seconds kRenewalInterval{1500};
    // Refresh reasons, carried into the log lines.
    static constexpr std::string_view kReasonStart = "启动";
    static constexpr std::string_view kReasonManual = "手动刷新";
    static constexpr std::string_view kReasonNetworkChange = "网络环境切换";
    static constexpr std::string_view kReasonRenewal = "定时续租";

    // Every endpoint outside the machine is here, so tests can point all of them at loopback fakes.
    struct Options {
        std::shared_ptr<SafetyClock> clock;                 // none: the system clock
        RouterEndpoints router = RouterEndpoints::system(); // NAT-PMP gateway, SSDP address, time-outs
        std::shared_ptr<HttpClient> http;                   // UPnP; none: a curl client
        std::vector<STUNServer> stunServers = defaultSTUNServers(); // the lookup's and the tunnel probe's
        std::chrono::milliseconds stunTimeout{1200};                // the lookup's, per server
        P2PUDPTunnelServer::Options tunnel; // its stunServers are replaced by the above
        std::function<std::vector<NetworkAddressInfo>()> ipv4Addresses = NetworkInfo::localIPv4Addresses;
        std::function<std::vector<std::string>()> ipv6Addresses = NetworkInfo::globalIPv6Addresses;
        PathSourceFactory pathSource; // none: the system's NetworkChangeMonitor
        // None: no reverse tunnel runs. ReverseTunnelSupervisor::factory() gives the real one.
        ReverseTunnelFactory reverseTunnel;
    };

    NATTraversalManager();
    explicit NATTraversalManager(Options options);
    ~NATTraversalManager() override;
    NATTraversalManager(const NATTraversalManager&) = delete;
    NATTraversalManager& operator=(const NATTraversalManager&) = delete;

    // Starts the tunnel server on `port` + 1 (its streams go to the tunnel listener), the path source, the "启动" refresh and the renewal loop; a
    // second start repeats every step. The status stays as it is until that refresh publishes.
    void start(int64_t port, std::string_view pairingToken, std::optional<std::string> customPublicURL = {});
    // Stops everything; publishes the idle status for the last port when it was running. Results of
    // refreshes still under way are dropped.
    void stop();
    void refreshNow(); // also restarts the reverse tunnel
    void updatePairingToken(std::string_view pairingToken);
    NATTraversalStatus status() const;
    const std::shared_ptr<P2PUDPTunnelServer>& p2pServer() const { return p2pServer_; }

    // Set by the owner before start.
    void setOnStatusChanged(StatusCallback callback);
    void setOnLog(LogCallback callback);
    // The server's tunnel listener (HTTPWebSocketServer::startTunnelListener), where both tunnels deliver:
    // its connections get no loopback or LAN trust and have a cap of their own. Set before start. Until it
    // is set (0) neither tunnel delivers anywhere: the UDP tunnel opens no streams and no reverse tunnel is
    // launched, since the gateway port would take their connections for local programs.
    void setTunnelListenerPort(int64_t port);

    // ReverseTunnelHost
    bool isRunning() const override;
    bool changeStatus(const StatusChange& change) override;
    P2PInfo currentP2PInfo() const override;
    void log(PylonLogEntry::Level level, std::string message) override;

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct CallbackGate; // keeps the tunnel's callbacks out once the manager is going away

    void startPathMonitor();
    void onPath(const NetworkPath& path);
    void triggerRefresh(std::string_view reason);
    void startRenewalLoop();
    struct RefreshRequest {
        std::string reason;
        int64_t port = 0;
        int64_t forwardPort = 0;
        std::optional<std::string> customURL;
        uint64_t run = 0;
        std::optional<Timestamp> due; // a network change waits until then
    };
    void refresh(const RefreshRequest& request, std::stop_token cancel, std::stop_token runStop);
    void updateStatus(NATTraversalStatus status);
    void onEndpointUpdated(const std::optional<P2PEndpointInfo>& info);
    // Under mutex_: starts `body` on a new worker; hands back finished workers to join after unlocking.
    std::vector<Worker> spawnLocked(std::function<void()> body);

    Options options_;
    std::shared_ptr<SafetyClock> clock_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<CallbackGate> gate_;
    std::shared_ptr<P2PUDPTunnelServer> p2pServer_; // constant for the manager's life
    std::unique_ptr<ReverseTunnel> reverseTunnel_;  // constant; none when no factory was given

    mutable std::mutex mutex_;
    // Under mutex_:
    NATTraversalStatus status_;
    int64_t activePort_ = NATTraversalStatus::kDefaultLocalPort;
    std::optional<std::string> customPublicURL_;
    int64_t tunnelListenerPort_ = 0;
    bool running_ = false;
    uint64_t run_ = 0; // changes with every start and stop; a refresh of an earlier run publishes nothing
    std::string lastPathSignature_;
    std::unique_ptr<NetworkPathSource> pathSource_;
    std::stop_source runStop_;       // ends the blocking exchanges of this run's refreshes
    std::stop_source refreshCancel_; // the newest refresh, until it passes its cancellation check
    std::stop_source renewalStop_;
    std::vector<Worker> workers_;
    StatusCallback onStatusChanged_;
    LogCallback onLog_;
};

// The router's status provider over a manager: its status's candidate endpoints and JSON form; none once
// the manager is gone.
ZervaRouter::NATStatusProvider makeNATStatusProvider(std::weak_ptr<NATTraversalManager> manager);

} // namespace zerva
