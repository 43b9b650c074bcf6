#include "server/HTTPWebSocketServer.hpp"

#include "platform/Text.hpp"
#include "server/ClientConnection.hpp"
#include "server/ConnectionAcceptor.hpp"
#include "server/ListenAddress.hpp"
#include "server/LoopPoller.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zerva {

size_t HTTPWebSocketServer::connectionCap(size_t configured, uint64_t descriptorLimit) {
    if (descriptorLimit == 0) return std::max<size_t>(configured, 1);
    const uint64_t reserve = std::min<uint64_t>(descriptorLimit / 2, kDescriptorReserve);
    const uint64_t room = descriptorLimit - reserve;
    return static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(configured, room), 1));
}

uint16_t HTTPWebSocketServer::clampPort(int port) {
    return static_cast<uint16_t>(std::clamp(port, 0, 65535));
}

std::string HTTPWebSocketServer::normalizeRemoteHost(std::string_view address) {
    std::string_view host = address.substr(0, address.find('%'));
    if (Text::asciiStartsWithIgnoringCase(host, "::ffff:")) host.remove_prefix(7);
    return Text::trim(host);
}

namespace {

using asio::ip::tcp;

constexpr std::chrono::milliseconds kRefusedLinger{1000};

// An accepted descriptor on its way to its event loop; closed if it never gets there (the loop stopped).
class PendingSocket {
public:
    explicit PendingSocket(int fd) : fd_(fd) {}
    PendingSocket(PendingSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PendingSocket& operator=(PendingSocket&&) = delete;
    ~PendingSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// An admitted connection's place in the server's count, from the accept to the close. Guarded by the
// server's lock_.
struct Admission {
    enum class Stage { pending, headComplete, signedIn };
    uint64_t order;   // of admission: the oldest pending connection is evicted first
    std::string peer; // the per-peer key
    Stage stage = Stage::pending;
    bool released = false;                      // no longer counted (evicted, or closed)
    std::weak_ptr<ClientConnection> connection; // once its loop has opened it
};

// What the listener's thread decided about a connection, for its loop to act on.
// Which listener took a connection.
enum class Listener { gateway, tunnel, preview };

struct AcceptedSocket {
    PendingSocket socket;
    std::string peer;
    uint16_t peerPort;
    uint16_t localPort; // the listener's
    asio::ip::tcp protocol;
    Listener listener;
    std::shared_ptr<Admission> admission; // none: refused
    uint64_t generation;
};

class Countdown {
public:
    explicit Countdown(size_t count) : left_(count) {}
    void countDown() {
        std::lock_guard lock(mutex_);
        if (left_ > 0 && --left_ == 0) done_.notify_all();
    }
    void waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, timeout, [&] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    size_t left_;
};

// Open connections by their id, which each connection holds for as long as the map holds it.
using ConnectionMap = std::unordered_map<std::string_view, std::shared_ptr<ClientConnection>>;

class Server final : public HTTPWebSocketServer {
public:
    Server(std::shared_ptr<GatewayRouter> router, Options options)
        : router_(std::move(router)), options_(options), workers_(std::max<size_t>(options.workerThreads, 1)),
          gate_(std::make_shared<IoGate>()) {
        // Every connection holds a descriptor: the cap stays below what the process may open (its soft
        // limit, which GatewayProcess::prepare raised), with room for everything else.
        rlimit files{};
        const uint64_t limit =
            ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 0;
        options_.maxConnections = connectionCap(options_.maxConnections, limit);
        unsignedCap_ = std::max<size_t>(options_.maxConnections - signedInShare(options_.maxConnections), 1);
        size_t threads = options_.ioThreads;
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        // One context per thread: a connection lives on one thread, so its reads, writes and frames stay in
        // order without cross-thread hand-offs, and the threads share nothing but the listener.
        for (size_t i = 0; i < threads; ++i) {
            ios_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*ios_.back()));
            // Each loop's descriptors (epoll, eventfd, timerfd) are made now, not with its first connection,
            // which could come when descriptors have run out.
            asio::steady_timer warmUp(*ios_.back());
        }
        handedOff_ = std::make_unique<std::atomic<size_t>[]>(threads);
        const size_t polling =
            options_.pollingLoops ? options_.pollingLoops : std::max<size_t>(threads / 4, 1);
        pollBudget_ = std::make_unique<LoopPoller::Budget>(polling);
        for (size_t i = 0; i < threads; ++i)
            pollers_.push_back(
                std::make_unique<LoopPoller>(*ios_[i], *pollBudget_, options_.pollAfterMessage));
        for (size_t i = 0; i < threads; ++i)
            ioThreads_.emplace_back([poller = pollers_[i].get()] { poller->run(); });
    }

    ~Server() override {
        setOnStatusChange(nullptr);
        // Close every connection on its strand (unregistering sockets from the router) before the I/O threads
        // stop; a connection stuck behind a busy strand is given up after a bound.
        closeAll(stopListenerAndTakeConnections());
        {
            std::unique_lock lock(gate_->mutex);
            gate_->open = false;
        }
        work_.clear();
        for (auto& io : ios_)
            io->stop();
        for (auto& thread : ioThreads_)
            thread.join();
        // Router calls in flight finish; what they post back is dropped with the I/O context, which goes
        // before the pool (connections it still holds own strands of the pool).
        workers_.join();
    }

    using HTTPWebSocketServer::start;
    void start(int requestedPort, const std::string& bindAddress) override {
        stop();
        const uint16_t port = clampPort(requestedPort);
        std::optional<ListenAddress> address = ListenAddress::parse(bindAddress);
        if (!address) {
            std::string message = "bindAddress \"" + bindAddress + "\" is no IP address";
            log(PylonLogEntry::Level::error, "网关启动失败：" + message);
            reportStatus(false, message);
            return;
        }
        tcp::acceptor socket(*ios_.front());
        asio::error_code error = openAndListen(socket, port, *address);
        if (error) {
            std::string message = "bind " +
                                  (address->address ? address->address->to_string() : std::string()) + ":" +
                                  std::to_string(port) + ": " + error.message();
            log(PylonLogEntry::Level::error, "网关启动失败：" + message);
            reportStatus(false, message);
            return;
        }
        uint16_t bound = socket.local_endpoint(error).port();
        if (error || bound == 0) bound = port;
        auto listener = listen(std::move(socket), Listener::gateway);
        // Previewed pages get an origin of their own: the same address, a port the system picks.
        tcp::acceptor previewSocket(*ios_.front());
        asio::error_code previewError = openAndListen(previewSocket, 0, *address);
        uint16_t previewPort = previewError ? 0 : previewSocket.local_endpoint(previewError).port();
        std::unique_ptr<ConnectionAcceptor> previewListener;
        if (!previewError && previewPort != 0)
            previewListener = listen(std::move(previewSocket), Listener::preview);
        else
            previewPort = 0;
        {
            std::lock_guard lock(stateLock_);
            listener_ = std::move(listener);
            previewListener_ = std::move(previewListener);
            isRunning_ = true;
            boundPort_ = bound;
            previewPort_ = previewPort;
        }
        router_->setPreviewListenerPort(previewPort);
        log(PylonLogEntry::Level::success, "网关已启动，监听端口 :" + std::to_string(bound));
        if (previewPort == 0)
            log(PylonLogEntry::Level::warning, "预览入口启动失败：" + previewError.message());
        reportStatus(true, std::nullopt);
    }

    void stop() override {
        closeAll(stopListenerAndTakeConnections());
        reportStatus(false, std::nullopt);
    }

    // Each channel gets its close frame before its socket closes; a peer that reads nothing is given up
    // after a bound (its socket closes with the I/O context).
    static void closeAll(ConnectionMap closing) {
        auto left = std::make_shared<Countdown>(closing.size());
        for (auto& [id, connection] : closing)
            connection->closeGoingAway([left] { left->countDown(); });
        left->waitFor(std::chrono::seconds(2));
    }

    uint16_t startTunnelListener() override {
        asio::error_code error;
        {
            std::lock_guard lock(stateLock_);
            if (!isRunning_) return 0;
            if (tunnelListener_) return tunnelPort_;
            tcp::acceptor socket(*ios_.front());
            socket.open(tcp::v4(), error);
            if (!error) socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
            if (!error) socket.listen(asio::socket_base::max_listen_connections, error);
            const uint16_t bound = error ? 0 : socket.local_endpoint(error).port();
            if (!error && bound != 0) {
                tunnelListener_ = listen(std::move(socket), Listener::tunnel);
                tunnelPort_ = bound;
                return bound;
            }
        }
        log(PylonLogEntry::Level::error, "UDP 隧道入口启动失败：" + error.message());
        return 0;
    }

    ConnectionMap stopListenerAndTakeConnections() {
        std::unique_ptr<ConnectionAcceptor> listeners[3];
        {
            std::lock_guard lock(stateLock_);
            listeners[0] = std::move(listener_);
            listeners[1] = std::move(tunnelListener_);
            listeners[2] = std::move(previewListener_);
            isRunning_ = false;
            boundPort_ = 0;
            tunnelPort_ = 0;
            previewPort_ = 0;
        }
        router_->setPreviewListenerPort(0);
        // After this, nothing new is accepted; what was accepted but has not reached its loop yet is
        // dropped there (the listening generation has moved on).
        for (const auto& listener : listeners)
            if (listener) listener->stop();
        ConnectionMap snapshot;
        {
            std::lock_guard lock(lock_);
            snapshot.swap(connections_);
            ++generation_;
        }
        return snapshot;
    }

    bool isRunning() const override {
        std::lock_guard lock(stateLock_);
        return isRunning_;
    }

    uint16_t boundPort() const override {
        std::lock_guard lock(stateLock_);
        return boundPort_;
    }

    uint16_t previewPort() const override {
        std::lock_guard lock(stateLock_);
        return previewPort_;
    }

    void setOnStatusChange(StatusCallback callback) override {
        std::lock_guard lock(stateLock_);
        onStatusChange_ = std::move(callback);
    }

private:
    // On every interface: dual-stack "[::]" with v6_only off, plain IPv4 where the host has no IPv6.
    // On one address: that address alone.
    static asio::error_code openAndListen(tcp::acceptor& acceptor, uint16_t port,
                                          const ListenAddress& address) {
        asio::error_code error;
        tcp::endpoint endpoint =
            address.address ? tcp::endpoint(*address.address, port) : tcp::endpoint(tcp::v6(), port);
        acceptor.open(endpoint.protocol(), error);
        if (error && !address.address) {
            endpoint = tcp::endpoint(tcp::v4(), port);
            error = {};
            acceptor.open(endpoint.protocol(), error);
        } else if (!error && endpoint.protocol() == tcp::v6()) {
            acceptor.set_option(asio::ip::v6_only(address.address.has_value()), error);
        }
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error && acceptor.is_open()) {
            asio::error_code ignored;
            acceptor.close(ignored);
        }
        return error;
    }

    // Hands the listening socket to a thread of its own that accepts its connections.
    std::unique_ptr<ConnectionAcceptor> listen(tcp::acceptor socket, Listener kind) {
        asio::error_code ignored;
        const tcp::endpoint local = socket.local_endpoint(ignored);
        const int fd = socket.release(ignored);
        return std::make_unique<ConnectionAcceptor>(
            fd,
            [this, kind, local](int accepted, const tcp::endpoint& peer) {
                const bool tunnel = kind == Listener::tunnel;
                handOff(PendingSocket(accepted),
                        tunnel ? std::string(kTunnelRemoteHost)
                               : normalizeRemoteHost(peer.address().to_string()),
                        peer.port(), local.port(), kind, local.protocol());
            },
            [this](const std::error_code& error) { logAcceptFailure(error); });
    }

    // At most one line a second, however fast the failures come.
    void logAcceptFailure(const std::error_code& error) {
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(acceptLogLock_);
            if (lastAcceptFailureLog_ && now - *lastAcceptFailureLog_ < std::chrono::seconds(1)) return;
            lastAcceptFailureLog_ = now;
        }
        log(PylonLogEntry::Level::warning, "接受连接失败：" + error.message());
    }

    // On the listener's thread: admission follows the order of arrival, so a peer at its cap is refused its
    // later connections, never an earlier one. At the total, the oldest connection still without a whole
    // head makes room. The socket then goes to a loop (nextLoop), which opens it.
    void handOff(PendingSocket socket, std::string peer, uint16_t peerPort, uint16_t localPort, Listener kind,
                 tcp protocol) {
        const bool tunnel = kind == Listener::tunnel;
        std::shared_ptr<Admission> admission;
        std::shared_ptr<ClientConnection> evicted;
        uint64_t generation;
        size_t loop;
        {
            std::lock_guard lock(lock_);
            loop = nextLoop();
            handedOff_[loop].fetch_add(1, std::memory_order_relaxed);
            generation = generation_;
            const size_t peerCap = tunnel ? options_.maxTunnelConnections : options_.maxConnectionsPerPeer;
            auto peerCount = perPeer_.find(peer);
            bool admitted = peerCount == perPeer_.end() || peerCount->second < peerCap;
            if (admitted && isFull() && !pending_.empty()) {
                const std::shared_ptr<Admission> oldest = pending_.begin()->second;
                releaseAdmission(*oldest);
                // Its loop sets the connection under this lock when it opens it: read it here too.
                evicted = oldest->connection.lock();
            }
            admitted = admitted && !isFull();
            if (admitted) {
                admission = std::make_shared<Admission>();
                admission->order = nextOrder_++;
                admission->peer = peer;
                pending_.emplace(admission->order, admission);
                ++admitted_;
                ++perPeer_[peer];
            }
        }
        // Not yet opened: its loop finds it released and refuses it.
        if (evicted) evicted->evict();
        asio::io_context& io = *ios_[loop];
        asio::post(io,
                   [this, &io, loop,
                    accepted = AcceptedSocket{std::move(socket), std::move(peer), peerPort, localPort,
                                              protocol, kind, std::move(admission), generation}]() mutable {
                       handedOff_[loop].fetch_sub(1, std::memory_order_relaxed);
                       open(io, *pollers_[loop], std::move(accepted));
                   });
    }

    // Called with lock_ held. A loop that has not yet taken the connections handed to it is awake, or being
    // woken: it takes the next few too, in the same pass, instead of another loop being woken for each.
    // Past a few, or once it has caught up, the next loop in turn.
    size_t nextLoop() {
        constexpr size_t kBatch = 4;
        const size_t waiting = handedOff_[currentLoop_].load(std::memory_order_relaxed);
        if (waiting == 0 || waiting >= kBatch) currentLoop_ = (currentLoop_ + 1) % ios_.size();
        return currentLoop_;
    }

    // Called with lock_ held: no room for one more connection, in all or in the part of the total open to
    // callers who have not signed in.
    bool isFull() const {
        return admitted_ >= options_.maxConnections || admitted_ - signedIn_ >= unsignedCap_;
    }

    // Called with lock_ held, for an admitted connection that closed, never opened or was evicted.
    void releaseAdmission(Admission& admission) {
        if (admission.released) return;
        admission.released = true;
        if (admission.stage == Admission::Stage::pending) pending_.erase(admission.order);
        if (admission.stage == Admission::Stage::signedIn) --signedIn_;
        --admitted_;
        if (--perPeer_[admission.peer] == 0) perPeer_.erase(admission.peer);
    }

    // On the connection's loop: false when a whole head came too late, after its eviction.
    bool advance(Admission& admission, ConnectionProgress progress) {
        std::lock_guard lock(lock_);
        if (admission.released) return progress != ConnectionProgress::headComplete;
        if (admission.stage == Admission::Stage::pending) pending_.erase(admission.order);
        if (progress == ConnectionProgress::signedIn && admission.stage != Admission::Stage::signedIn) {
            admission.stage = Admission::Stage::signedIn;
            ++signedIn_;
        } else if (admission.stage == Admission::Stage::pending) {
            admission.stage = Admission::Stage::headComplete;
        }
        return true;
    }

    // On the connection's loop.
    void open(asio::io_context& io, LoopPoller& poller, AcceptedSocket accepted) {
        const std::string& peer = accepted.peer;
        const bool tunnel = accepted.listener == Listener::tunnel;
        std::shared_ptr<Admission> admission = std::move(accepted.admission);
        const bool admitted = admission != nullptr;
        ConnectionContext context;
        context.router = router_;
        context.workers = &workers_;
        context.gate = gate_;
        context.lingerTimeout = options_.lingerTimeout;
        context.headTimeout = options_.headTimeout;
        context.bodyIdleTimeout = options_.bodyIdleTimeout;
        context.bodyTotalTimeout = options_.bodyTotalTimeout;
        context.quickRoutesOnIOThread = options_.quickRoutesOnIOThread;
        context.messagesOnIOThread = options_.messagesOnIOThread;
        context.directFrames = options_.directFrames;
        context.poller = &poller;
        context.sendStallTimeout = options_.sendStallTimeout;
        if (tunnel) {
            context.remoteHostOverride = std::string(kTunnelRemoteHost);
        } else {
            context.remotePort = accepted.peerPort;
            context.localPort = accepted.localPort;
        }
        context.previewListener = accepted.listener == Listener::preview;
        if (admitted)
            context.onProgress = [this, admission](ConnectionProgress progress) {
                return advance(*admission, progress);
            };
        // A refused peer gets its answer but not the time to send much more.
        if (!admitted) context.lingerTimeout = std::min(context.lingerTimeout, kRefusedLinger);
        auto connection = std::make_shared<ClientConnection>(
            accepted.socket.release(), accepted.protocol, io.get_executor(), std::move(context), peer,
            [this, admission](const ClientConnection& closed) {
                std::lock_guard lock(lock_);
                connections_.erase(closed.connectionID());
                if (admission) releaseAdmission(*admission);
            });
        bool evicted = false;
        {
            std::lock_guard lock(lock_);
            if (accepted.generation == generation_) {
                connections_.emplace(connection->connectionID(), connection);
            } else {
                if (admitted) releaseAdmission(*admission);
                return; // the server stopped while the socket was on its way: dropping it closes it
            }
            if (admitted) {
                admission->connection = connection;
                evicted = admission->released; // its slot went to a newer connection on the way here
            }
        }
        if (evicted)
            connection->evict();
        else if (admitted)
            connection->start();
        else
            connection->refuse(503, "Service Unavailable");
    }

    void reportStatus(bool running, const std::optional<std::string>& error) {
        StatusCallback callback;
        {
            std::lock_guard lock(stateLock_);
            callback = onStatusChange_;
        }
        if (callback) callback(running, error);
    }

    void log(PylonLogEntry::Level level, std::string message) {
        router_->emitLog(PylonLogEntry::make(level, "Server", std::move(message)));
    }

    std::shared_ptr<GatewayRouter> router_;
    Options options_;
    // Declared before ios_ so it outlives them: connections that die with an I/O context hold pool strands.
    asio::thread_pool workers_;
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    // One poller per loop, which runs it; they outlive the threads, which are joined on destruction.
    std::unique_ptr<LoopPoller::Budget> pollBudget_;
    std::vector<std::unique_ptr<LoopPoller>> pollers_;
    std::vector<std::thread> ioThreads_;
    // Per loop: connections handed to it that it has not opened yet.
    std::unique_ptr<std::atomic<size_t>[]> handedOff_;
    std::shared_ptr<IoGate> gate_;

    mutable std::mutex stateLock_; // guards isRunning_, boundPort_, the listeners, onStatusChange_
    bool isRunning_ = false;
    uint16_t boundPort_ = 0;
    std::unique_ptr<ConnectionAcceptor> listener_;
    std::unique_ptr<ConnectionAcceptor> tunnelListener_; // connections bridged from the UDP tunnel
    uint16_t tunnelPort_ = 0;
    std::unique_ptr<ConnectionAcceptor> previewListener_; // previewed pages, on an origin of their own
    uint16_t previewPort_ = 0;
    StatusCallback onStatusChange_;

    // Guards connections_, the admissions and their counts, generation_, currentLoop_; never held with
    // stateLock_.
    std::mutex lock_;
    ConnectionMap connections_;
    size_t unsignedCap_ = 1;                                 // admitted connections not signed in, at most
    size_t admitted_ = 0;                                    // open connections that were not refused
    size_t signedIn_ = 0;                                    // ... whose caller signed in
    std::unordered_map<std::string, size_t> perPeer_;        // ... by peer address
    std::map<uint64_t, std::shared_ptr<Admission>> pending_; // ... without a whole head, oldest first
    uint64_t nextOrder_ = 0;
    uint64_t generation_ = 0; // moves on each time the server stops
    size_t currentLoop_ = 0;  // the loop the last connection went to (both listeners hand out)

    std::mutex acceptLogLock_;
    std::optional<std::chrono::steady_clock::time_point> lastAcceptFailureLog_;
};

} // namespace

std::unique_ptr<HTTPWebSocketServer> makeHTTPWebSocketServer(std::shared_ptr<GatewayRouter> router,
                                                             HTTPWebSocketServer::Options options) {
    return std::make_unique<Server>(std::move(router), options);
}

} // namespace zerva
