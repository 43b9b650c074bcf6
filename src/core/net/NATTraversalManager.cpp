/*
 * Finds the addresses under which the local gateway port can be reached and publishes them as one
 * status. start() opens the P2P tunnel, watches for network changes and starts a renewal loop;
 * these triggers and a manual request all go through triggerRefresh, which runs refresh() on a
 * worker thread. mutex_ guards the shared state, and the owner's callbacks are copied under it and
 * called after it is released. Each start and stop raises run_, and a refresh whose run number no
 * longer matches throws its result away.
 */
#include "core/net/NATTraversalManager.hpp"

#include "core/net/ReverseTunnelSupervisor.hpp"
#include "platform/Text.hpp"

#include <shared_mutex>

namespace zerva {

namespace {

constexpr std::string_view kLogSource = "NAT打洞";

// For IPv4 addresses and names only: an IPv6 address needs brackets, which refresh() adds itself.
std::string hostURL(const std::string& host, int64_t port) {
    return "http://" + host + ":" + std::to_string(port);
}

} // namespace

// Owned jointly by the manager and the two tunnel handlers, so it is still there when a handler
// runs late. A handler holds the mutex shared for its whole call. The destructor takes it
// exclusively to clear open, which waits for handlers already inside and turns away later ones.
struct NATTraversalManager::CallbackGate {
    std::shared_mutex mutex;
    bool open = true;
};

NATTraversalManager::NATTraversalManager() : NATTraversalManager(Options()) {}

NATTraversalManager::NATTraversalManager(Options options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : makeSystemSafetyClock()),
      http_(options_.http ? options_.http : makeCurlHttpClient()), gate_(std::make_shared<CallbackGate>()) {
    P2PUDPTunnelServer::Options tunnelOptions = options_.tunnel;
    // The manager's own list replaces the one in the tunnel options, so the tunnel and trySTUN in
    // refresh() use the same servers.
    tunnelOptions.stunServers = options_.stunServers;
    p2pServer_ = std::make_shared<P2PUDPTunnelServer>("", std::move(tunnelOptions));
    status_ = NATTraversalStatus::idle(NATTraversalStatus::kDefaultLocalPort, clock_->now());
    // The tunnel calls these with none of its locks held; the gate keeps them out of a manager going away.
    p2pServer_->setOnLog([this, gate = gate_](const PylonLogEntry& entry) {
        std::shared_lock open(gate->mutex);
        if (!gate->open) return;
        LogCallback callback;
        {
            std::lock_guard lock(mutex_);
            callback = onLog_;
        }
        if (callback) callback(entry);
    });
    p2pServer_->setOnEndpointUpdated([this, gate = gate_](const std::optional<P2PEndpointInfo>& info) {
        std::shared_lock open(gate->mutex);
        if (gate->open) onEndpointUpdated(info);
    });
    // Done last because the factory is handed the manager itself: the clock, the P2P server and
    // the first status must be in place by then.
    if (options_.reverseTunnel) reverseTunnel_ = options_.reverseTunnel(*this);
}

// The order matters. stop() cancels the waits, closing the gate keeps the tunnel's handlers out,
// and the workers are joined while reverseTunnel_ and p2pServer_ still exist, because a refresh in
// progress uses both. The P2P server is stopped again at the end, when no worker is left to call
// it.
NATTraversalManager::~NATTraversalManager() {
    stop();
    {
        std::unique_lock closing(gate_->mutex);
        gate_->open = false;
    }
    std::vector<Worker> workers;
    {
        // Moved out so that the join happens without mutex_, which a worker may still need in
        // order to finish.
        std::lock_guard lock(mutex_);
        workers = std::move(workers_);
    }
    workers.clear(); // joins: stop() has cancelled every wait and exchange they may be in
    reverseTunnel_.reset();
    p2pServer_->stop();
}

void NATTraversalManager::setOnStatusChanged(StatusCallback callback) {
    std::lock_guard lock(mutex_);
    onStatusChanged_ = std::move(callback);
}

void NATTraversalManager::setOnLog(LogCallback callback) {
    std::lock_guard lock(mutex_);
    onLog_ = std::move(callback);
}

// A new value reaches the P2P server at the next start() and the reverse tunnel at the next
// refresh. At 0, refresh() starts no reverse tunnel.
void NATTraversalManager::setTunnelListenerPort(int64_t port) {
    std::lock_guard lock(mutex_);
    tunnelListenerPort_ = std::clamp<int64_t>(port, 0, 65535);
}

// May be called while already running: the new run number and stop source retire the earlier run's
// refreshes, and the three calls at the end replace its monitor, waiting refresh and renewal loop.
// running_ has to be set before them, since each gives up when it is false.
void NATTraversalManager::start(int64_t port, std::string_view pairingToken,
                                std::optional<std::string> customPublicURL) {
    std::stop_source previousRun;
    int64_t listenerPort;
    {
        std::lock_guard lock(mutex_);
        listenerPort = tunnelListenerPort_;
        activePort_ = port;
        customPublicURL_ = std::move(customPublicURL);
        running_ = true;
        ++run_;
        previousRun = std::exchange(runStop_, std::stop_source());
    }
    previousRun.request_stop();
    p2pServer_->updatePairingToken(pairingToken);
    // The socket sits next to the gateway port; its streams go to the tunnel listener (none: no streams).
    p2pServer_->start(static_cast<int>(listenerPort),
                      static_cast<int>(std::clamp<int64_t>(port, 0, 65534) + 1));
    startPathMonitor();
    triggerRefresh(kReasonStart);
    startRenewalLoop();
}

// Can be called repeatedly, as the destructor does; only the call that ends a run publishes the
// idle status.
void NATTraversalManager::stop() {
    bool wasRunning;
    std::unique_ptr<NetworkPathSource> pathSource;
    std::stop_source runStop, refreshCancel, renewalStop;
    {
        // All of it changes in one locked step, so a later triggerRefresh finds running_ false and
        // starts nothing. The stop sources are exchanged for new ones because a source that has
        // been asked to stop stays that way.
        std::lock_guard lock(mutex_);
        wasRunning = std::exchange(running_, false);
        ++run_;
        pathSource = std::move(pathSource_);
        runStop = std::exchange(runStop_, std::stop_source());
        refreshCancel = std::exchange(refreshCancel_, std::stop_source());
        renewalStop = std::exchange(renewalStop_, std::stop_source());
    }
    refreshCancel.request_stop();
    renewalStop.request_stop();
    runStop.request_stop();
    if (reverseTunnel_) reverseTunnel_->stop();
    p2pServer_->stop();
    // mutex_ must be free here: the thread being joined may be in onPath, which takes it.
    pathSource.reset(); // joins its thread: stopped with the run
    if (!wasRunning) return;
    int64_t port;
    {
        std::lock_guard lock(mutex_);
        port = activePort_;
    }
    updateStatus(NATTraversalStatus::idle(port, clock_->now()));
}

void NATTraversalManager::refreshNow() {
    triggerRefresh(kReasonManual);
}

void NATTraversalManager::updatePairingToken(std::string_view pairingToken) {
    p2pServer_->updatePairingToken(pairingToken);
}

NATTraversalStatus NATTraversalManager::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool NATTraversalManager::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// The given function decides on the current status and running_ while mutex_ is held, so no other
// update can slip in between its look and the store. It must not call back into methods that take
// mutex_. When it returns nothing, the status stays as it is and nobody is notified.
bool NATTraversalManager::changeStatus(const StatusChange& change) {
    NATTraversalStatus stored;
    StatusCallback callback;
    {
        std::lock_guard lock(mutex_);
        std::optional<NATTraversalStatus> next = change(status_, running_);
        if (!next) return false;
        status_ = *next;
        stored = std::move(*next);
        callback = onStatusChanged_;
    }
    if (callback) callback(stored);
    return true;
}

ReverseTunnelHost::P2PInfo NATTraversalManager::currentP2PInfo() const {
    return p2pServer_->endpointInfo();
}

void NATTraversalManager::log(PylonLogEntry::Level level, std::string message) {
    LogCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = onLog_;
    }
    if (callback) callback(PylonLogEntry::make(level, std::string(kLogSource), std::move(message)));
}

void NATTraversalManager::updateStatus(NATTraversalStatus status) {
    StatusCallback callback;
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        callback = onStatusChanged_;
    }
    if (callback) callback(status);
}

// Changes only the P2P part and the time, so the addresses found by the last refresh stay. It runs
// with the gate held shared and then takes mutex_; the destructor never holds both.
void NATTraversalManager::onEndpointUpdated(const std::optional<P2PEndpointInfo>& info) {
    NATTraversalStatus copy;
    StatusCallback callback;
    {
        std::lock_guard lock(mutex_);
        status_.p2pInfo = info;
        status_.updatedAt = clock_->now();
        copy = status_;
        callback = onStatusChanged_;
    }
    if (callback) callback(copy);
}

// Runs body on a new thread and hands back the workers that have finished. The caller holds mutex_
// and must let the returned list die only after releasing it, since destroying a Worker joins its
// thread. A worker that gets here itself, as the renewal loop does through triggerRefresh, is
// never in the list, because its done flag is still false.
std::vector<NATTraversalManager::Worker> NATTraversalManager::spawnLocked(std::function<void()> body) {
    std::vector<Worker> finished;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            finished.push_back(std::move(*it));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([body = std::move(body), done] {
        body();
        done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
    return finished;
}

void NATTraversalManager::startPathMonitor() {
    std::unique_ptr<NetworkPathSource> old;
    std::stop_token runStop;
    {
        std::lock_guard lock(mutex_);
        old = std::move(pathSource_);
        runStop = runStop_.get_token();
    }
    old.reset();
    std::unique_ptr<NetworkPathSource> source =
        options_.pathSource ? options_.pathSource() : std::make_unique<NetworkChangeMonitor>();
    if (!source) return;
    // The source stops with the run and is destroyed (its thread joined) before the manager goes, so
    // `this` outlives the handler.
    source->start([this](const NetworkPath& path) { onPath(path); }, runStop);
    // Stopped meanwhile, or another start stored its own: the loser is destroyed outside the lock, since
    // its thread may be waiting for the lock in onPath.
    std::unique_ptr<NetworkPathSource> loser;
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            loser = std::move(pathSource_);
            pathSource_ = std::move(source);
        } else {
            loser = std::move(source);
        }
    }
    loser.reset();
}

// Reports that repeat the last signature are dropped. A path without connectivity is remembered
// but starts no refresh, so a return to the earlier path counts as a change and does start one.
void NATTraversalManager::onPath(const NetworkPath& path) {
    const std::string signature = path.signature();
    {
        std::lock_guard lock(mutex_);
        if (!running_ || signature == lastPathSignature_) return;
        lastPathSignature_ = signature;
    }
    if (path.satisfied) triggerRefresh(kReasonNetworkChange);
}

// Starts one refresh and cancels the previous one if it is still waiting. A network change waits
// for kNetworkChangeDelay first, so when several follow within that time only the last goes on to
// probe. Port, URL and run number are copied under the lock, so a later start() cannot mix its
// values into this request.
void NATTraversalManager::triggerRefresh(std::string_view reason) {
    std::stop_source replaced;
    std::vector<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        replaced = std::exchange(refreshCancel_, std::stop_source());
        RefreshRequest request{std::string(reason), activePort_, tunnelListenerPort_,
                               customPublicURL_,    run_,        std::nullopt};
        if (reason == kReasonNetworkChange) request.due = clock_->now() + kNetworkChangeDelay;
        finished = spawnLocked([this, request = std::move(request), cancel = refreshCancel_.get_token(),
                                runStop = runStop_.get_token()] { refresh(request, cancel, runStop); });
    }
    // Outside the lock, because request_stop runs any registered stop callbacks on this thread
    // before it returns.
    replaced.request_stop();
}

// Keeps one loop per run by stopping the one it replaces. The loop only asks for refreshes; the
// probing is done on another worker, so a slow router does not hold up the schedule.
void NATTraversalManager::startRenewalLoop() {
    std::stop_source replaced;
    std::vector<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        replaced = std::exchange(renewalStop_, std::stop_source());
        const Timestamp begin = clock_->now();
        finished = spawnLocked([this, begin, stop = renewalStop_.get_token()] {
            // Counted from the loop's start; other refreshes do not move it.
            for (int64_t round = 1;; ++round) {
                if (!clock_->sleepUntil(begin + round * kRenewalInterval, stop) || stop.stop_requested())
                    return;
                if (!isRunning()) return;
                triggerRefresh(kReasonRenewal);
            }
        });
    }
    replaced.request_stop();
}

// The two tokens differ in reach: cancel ends only the wait before the probing, while runStop is
// passed to the router and STUN exchanges. A newer refresh therefore leaves those exchanges alone,
// and a stop or restart cancels them.
void NATTraversalManager::refresh(const RefreshRequest& request, std::stop_token cancel,
                                  std::stop_token runStop) {
    const std::string& reason = request.reason;
    const int64_t port = request.port;
    const std::optional<std::string>& customURL = request.customURL;
    const uint64_t run = request.run;
    if (request.due) clock_->sleepUntil(*request.due, cancel);
    // The only look at cancellation: past it a refresh runs to its end even when a newer one replaced it.
    if (cancel.stop_requested()) return;

    const std::vector<NetworkAddressInfo> ipv4 = options_.ipv4Addresses();
    // With no IPv4 address the loopback address is used, so the LAN URL always has a host.
    const std::string lanHost = ipv4.empty() ? "127.0.0.1" : ipv4.front().ip;
    const std::string lanURL = hostURL(lanHost, port);
    std::optional<std::string> ipv6URL;
    if (const std::vector<std::string> ipv6 = options_.ipv6Addresses(); !ipv6.empty())
        ipv6URL = "http://[" + ipv6.front() + "]:" + std::to_string(port);
    std::optional<std::string> tailscaleURL;
    for (const NetworkAddressInfo& address : options_.ipv4Addresses())
        if (address.isTailscale) {
            tailscaleURL = hostURL(address.ip, port);
            break;
        }

    p2pServer_->probeSTUNAsync();

    {
        std::lock_guard lock(mutex_);
        if (run != run_) return; // a stop came first: no tunnel may start behind it
    }
    // A manual refresh calls start() even when the program is already running; for the other
    // reasons a running tunnel is left alone.
    if (reverseTunnel_ && request.forwardPort > 0 &&
        (reason == kReasonManual || !reverseTunnel_->isProgramRunning())) {
        ReverseTunnelLaunch launch;
        launch.port = port;
        launch.forwardPort = request.forwardPort;
        launch.lanURL = lanURL;
        launch.tailscaleURL = tailscaleURL;
        launch.customURL = customURL;
        launch.reason = reason;
        reverseTunnel_->start(std::move(launch));
    }

    std::optional<NATTraversalStatus::Mapped> mapping;
    // Tried in order: UPnP is asked only when NAT-PMP gives no mapping, and STUN further down only
    // when both fail, so at most one mapping is reported.
    if (auto mapped = tryNATPMP(port, options_.router, runStop)) {
        mapping = NATTraversalStatus::Mapped{"NAT-PMP", mapped->externalIP, mapped->externalPort};
        log(PylonLogEntry::Level::success,
            "NAT-PMP 直连映射成功（" + reason + "）：" + hostURL(mapped->externalIP, mapped->externalPort));
    } else if (auto upnp = tryUPnPIGD(lanHost, port, *http_, options_.router, runStop)) {
        mapping = NATTraversalStatus::Mapped{"UPnP", upnp->externalIP, upnp->externalPort};
        log(PylonLogEntry::Level::success,
            "UPnP 直连映射成功（" + reason + "）：" + hostURL(upnp->externalIP, upnp->externalPort));
    }
    std::optional<STUNMappedAddress> stun;
    if (!mapping) stun = trySTUN(options_.stunServers, options_.stunTimeout, runStop);

    NATTraversalStatus status;
    StatusCallback callback;
    {
        std::lock_guard lock(mutex_);
        if (run != run_) return; // stopped or restarted meanwhile: the idle status or a newer run's stands
        // The status is built anew, so the tunnel URL has to be carried over. Reading it here and
        // not before the probes keeps a URL that was stored while they ran.
        const std::optional<std::string> tunnelURL = status_.tunnelEndpointURL;
        // The first that applies sets the state: tunnel, router mapping, STUN address, and Probing
        // when there is none of them.
        if (tunnelURL && !tunnelURL->empty()) {
            status.state = NATTraversalStatus::Tunneled{
                std::string(ReverseTunnelSupervisor::providerLabel(*tunnelURL)), *tunnelURL};
        } else if (mapping) {
            status.state = *mapping;
        } else if (stun) {
            status.state = NATTraversalStatus::StunOnly{stun->ip, stun->port};
        } else {
            status.state = NATTraversalStatus::Probing{};
        }
        status.localPort = port;
        status.lanEndpointURL = lanURL;
        status.ipv6EndpointURL = ipv6URL;
        // Filled in even when a tunnel has taken the state, so the direct address is not lost.
        if (mapping) status.mappedEndpointURL = hostURL(mapping->externalIP, mapping->externalPort);
        status.tunnelEndpointURL = tunnelURL;
        status.tailscaleEndpointURL = tailscaleURL;
        status.customPublicURL = customURL;
        status.p2pInfo = p2pServer_->endpointInfo();
        status.updatedAt = clock_->now();
        status_ = status;
        callback = onStatusChanged_;
    }
    if (callback) callback(status);
}

// The provider holds only a weak reference, so it does not keep the manager alive between calls
// and returns nothing once the manager is gone. Endpoints and JSON are made from one copy of the
// status, so they agree with each other even if a refresh finishes in between.
ZervaRouter::NATStatusProvider makeNATStatusProvider(std::weak_ptr<NATTraversalManager> manager) {
    return [manager = std::move(manager)]() -> std::optional<ZervaRouter::NATStatusReport> {
        std::shared_ptr<NATTraversalManager> current = manager.lock();
        if (!current) return std::nullopt;
        const NATTraversalStatus status = current->status();
        return ZervaRouter::NATStatusReport{status.allCandidateEndpoints(), status.jsonDict()};
    };
}

} // namespace zerva
