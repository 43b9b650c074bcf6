#include "server/HTTPWebSocketServer.hpp"

#include "platform/Text.hpp"
#include "server/ClientConnection.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zerva {

uint16_t HTTPWebSocketServer::clampPort(int port) {
    return static_cast<uint16_t>(std::clamp(port, 0, 65535));
}

std::string HTTPWebSocketServer::normalizeRemoteHost(std::string_view address) {
    std::string host(address.substr(0, address.find('%')));
    if (Text::asciiStartsWithIgnoringCase(host, "::ffff:")) host.erase(0, 7);
    return Text::trim(host);
}

namespace {

using asio::ip::tcp;

constexpr std::chrono::milliseconds kRefusedLinger{1000};

// One listening socket. The acceptor is touched only under `mutex`, so stop() can close it from any thread
// and the port is free again when stop() returns.
struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retryTimer(io) {}
    std::mutex mutex;
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    tcp::endpoint peer; // filled by the one accept in flight, so no separate peer lookup is needed
    bool closed = false;
    bool tunnel = false; // connections bridged from the UDP tunnel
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

class Server final : public HTTPWebSocketServer {
public:
    Server(std::shared_ptr<GatewayRouter> router, Options options)
        : router_(std::move(router)), options_(options), workers_(std::max<size_t>(options.workerThreads, 1)),
          gate_(std::make_shared<IoGate>()) {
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
        for (size_t i = 0; i < threads; ++i)
            ioThreads_.emplace_back([io = ios_[i].get()] { io->run(); });
    }

    ~Server() override {
        setOnStatusChange(nullptr);
        // Close every connection on its strand (unregistering sockets from the router) before the I/O threads
        // stop; a connection stuck behind a busy strand is given up after a bound.
        auto closing = stopListenerAndTakeConnections();
        auto left = std::make_shared<Countdown>(closing.size());
        for (auto& [id, connection] : closing)
            connection->close([left] { left->countDown(); });
        left->waitFor(std::chrono::seconds(2));
        closing.clear();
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

    void start(int requestedPort) override {
        stop();
        const uint16_t port = clampPort(requestedPort);
        auto listener = std::make_shared<Listener>(*ios_.front());
        asio::error_code error = openAndListen(listener->acceptor, port);
        if (error) {
            std::string message = "bind :" + std::to_string(port) + ": " + error.message();
            log(PylonLogEntry::Level::error, "网关启动失败：" + message);
            reportStatus(false, message);
            return;
        }
        uint16_t bound = listener->acceptor.local_endpoint(error).port();
        if (error || bound == 0) bound = port;
        {
            std::lock_guard lock(stateLock_);
            listener_ = listener;
            isRunning_ = true;
            boundPort_ = bound;
        }
        {
            std::lock_guard lock(listener->mutex);
            acceptNext(listener);
        }
        log(PylonLogEntry::Level::success, "网关已启动，监听端口 :" + std::to_string(bound));
        reportStatus(true, std::nullopt);
    }

    void stop() override {
        for (auto& [id, connection] : stopListenerAndTakeConnections())
            connection->close();
        reportStatus(false, std::nullopt);
    }

    uint16_t startTunnelListener() override {
        asio::error_code error;
        {
            std::lock_guard lock(stateLock_);
            if (!isRunning_) return 0;
            if (tunnelListener_) return tunnelPort_;
            auto listener = std::make_shared<Listener>(*ios_.front());
            listener->tunnel = true;
            listener->acceptor.open(tcp::v4(), error);
            if (!error) listener->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
            if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
            const uint16_t bound = error ? 0 : listener->acceptor.local_endpoint(error).port();
            if (!error && bound != 0) {
                tunnelListener_ = listener;
                tunnelPort_ = bound;
                std::lock_guard listenerLock(listener->mutex);
                acceptNext(listener);
                return bound;
            }
        }
        log(PylonLogEntry::Level::error, "UDP 隧道入口启动失败：" + error.message());
        return 0;
    }

    std::unordered_map<std::string, std::shared_ptr<ClientConnection>> stopListenerAndTakeConnections() {
        std::shared_ptr<Listener> listeners[2];
        {
            std::lock_guard lock(stateLock_);
            listeners[0] = std::move(listener_);
            listeners[1] = std::move(tunnelListener_);
            listener_.reset();
            tunnelListener_.reset();
            isRunning_ = false;
            boundPort_ = 0;
            tunnelPort_ = 0;
        }
        for (const auto& listener : listeners) {
            if (!listener) continue;
            std::lock_guard lock(listener->mutex);
            listener->closed = true;
            asio::error_code ignored;
            listener->acceptor.close(ignored);
            listener->retryTimer.cancel();
        }
        std::unordered_map<std::string, std::shared_ptr<ClientConnection>> snapshot;
        {
            std::lock_guard lock(lock_);
            snapshot.swap(connections_);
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

    void setOnStatusChange(StatusCallback callback) override {
        std::lock_guard lock(stateLock_);
        onStatusChange_ = std::move(callback);
    }

private:
    // Dual-stack "[::]" with v6_only off; plain IPv4 where the host has no IPv6.
    static asio::error_code openAndListen(tcp::acceptor& acceptor, uint16_t port) {
        asio::error_code error;
        tcp::endpoint endpoint(tcp::v6(), port);
        acceptor.open(endpoint.protocol(), error);
        if (error) {
            endpoint = tcp::endpoint(tcp::v4(), port);
            error = {};
            acceptor.open(endpoint.protocol(), error);
            if (error) return error;
        } else {
            acceptor.set_option(asio::ip::v6_only(false), error);
            if (error) return error;
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            asio::error_code ignored;
            acceptor.close(ignored);
        }
        return error;
    }

    // Called with listener->mutex held.
    void acceptNext(const std::shared_ptr<Listener>& listener) {
        if (listener->closed) return;
        // Round robin over the I/O threads; the accepts run on the first, which takes no connections of
        // its own where there are four threads or more.
        const size_t first = ios_.size() >= 4 ? 1 : 0;
        auto strand = ios_[first + nextIo_++ % (ios_.size() - first)]->get_executor();
        listener->acceptor.async_accept(
            strand, listener->peer,
            [this, listener, strand](const asio::error_code& error, tcp::socket socket) mutable {
                {
                    std::lock_guard lock(listener->mutex);
                    if (listener->closed) return;
                    if (!error) {
                        accept(std::move(socket), std::move(strand), listener->peer.address().to_string(),
                               listener->tunnel);
                        acceptNext(listener);
                        return;
                    }
                    // Out of descriptors and the like: try again shortly instead of spinning.
                    listener->retryTimer.expires_after(std::chrono::milliseconds(50));
                    listener->retryTimer.async_wait([this, listener](const asio::error_code& timerError) {
                        if (timerError) return;
                        std::lock_guard relock(listener->mutex);
                        acceptNext(listener);
                    });
                }
                logAcceptFailure(error);
            });
    }

    // At most one line a second, however fast the failures come.
    void logAcceptFailure(const asio::error_code& error) {
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(acceptLogLock_);
            if (lastAcceptFailureLog_ && now - *lastAcceptFailureLog_ < std::chrono::seconds(1)) return;
            lastAcceptFailureLog_ = now;
        }
        log(PylonLogEntry::Level::warning, "接受连接失败：" + error.message());
    }

    void accept(tcp::socket socket, ClientConnection::Executor strand, const std::string& socketPeer,
                bool tunnel) {
        ConnectionContext context{router_,
                                  &workers_,
                                  gate_,
                                  options_.lingerTimeout,
                                  options_.headTimeout,
                                  options_.bodyIdleTimeout,
                                  options_.quickRoutesOnIOThread,
                                  options_.messagesOnIOThread,
                                  options_.directFrames,
                                  std::nullopt};
        if (tunnel) context.remoteHostOverride = std::string(kTunnelRemoteHost);
        const std::string peer = tunnel ? std::string(kTunnelRemoteHost) : socketPeer;
        bool admitted;
        {
            std::lock_guard lock(lock_);
            admitted = admitted_ < options_.maxConnections &&
                       (tunnel || perPeer_[peer] < options_.maxConnectionsPerPeer);
            if (admitted) {
                ++admitted_;
                ++perPeer_[peer];
            } else if (perPeer_[peer] == 0) {
                perPeer_.erase(peer);
            }
        }
        // A refused peer gets its answer but not the time to send much more.
        if (!admitted) context.lingerTimeout = std::min(context.lingerTimeout, kRefusedLinger);
        auto connection =
            std::make_shared<ClientConnection>(std::move(socket), std::move(strand), std::move(context), peer,
                                               [this, peer, admitted](const std::string& id) {
                                                   std::lock_guard lock(lock_);
                                                   connections_.erase(id);
                                                   if (!admitted) return;
                                                   --admitted_;
                                                   if (--perPeer_[peer] == 0) perPeer_.erase(peer);
                                               });
        {
            std::lock_guard lock(lock_);
            connections_.emplace(connection->connectionID(), connection);
        }
        if (admitted)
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
    std::vector<std::thread> ioThreads_;
    std::atomic<size_t> nextIo_{0}; // both listeners (the port and the tunnel entrance) hand out connections
    std::shared_ptr<IoGate> gate_;

    mutable std::mutex stateLock_; // guards isRunning_, boundPort_, the listeners, onStatusChange_
    bool isRunning_ = false;
    uint16_t boundPort_ = 0;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<Listener> tunnelListener_;
    uint16_t tunnelPort_ = 0;
    StatusCallback onStatusChange_;

    std::mutex lock_; // guards connections_, admitted_, perPeer_; never held together with stateLock_
    std::unordered_map<std::string, std::shared_ptr<ClientConnection>> connections_;
    size_t admitted_ = 0;                             // open connections that were not refused
    std::unordered_map<std::string, size_t> perPeer_; // ... by peer address

    std::mutex acceptLogLock_;
    std::optional<std::chrono::steady_clock::time_point> lastAcceptFailureLog_;
};

} // namespace

std::unique_ptr<HTTPWebSocketServer> makeHTTPWebSocketServer(std::shared_ptr<GatewayRouter> router,
                                                             HTTPWebSocketServer::Options options) {
    return std::make_unique<Server>(std::move(router), options);
}

} // namespace zerva
