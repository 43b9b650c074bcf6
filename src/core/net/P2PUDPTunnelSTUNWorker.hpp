#pragma once
// The UDP tunnel's STUN worker: Binding requests sent from the tunnel socket (through the owner's send
// hook), answers matched by transaction id through the waiter table, one probe at a time.
//
// Thread rule: the worker owns one thread, started by the first request and joined by stop() or the
// destructor; probes run there only. request(), cancel(), stop() and the waiter table may be used from any
// thread; `mutex_` guards the request count, the cancel source, the thread handle and the waiters, and is
// never held while calling a hook or a waiter. The hooks run on the worker thread.
#include "core/net/P2PEndpointInfo.hpp"
#include "core/net/STUNBindingClient.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zerva {

class P2PUDPTunnelSTUNWorker {
public:
    using ResponseHandler = std::function<void(const std::string& datagram)>;

    struct Hooks {
        // Whether the tunnel still runs; asked before each probe.
        std::function<bool()> running;
        // Sends one request from the tunnel socket.
        std::function<void(std::string request, PeerAddress to)> send;
        // The probe's result; `cancel` tells whether a newer probe or a stop replaced it meanwhile.
        std::function<void(const STUNProbeResult& result, std::stop_token cancel)> found;
    };

    P2PUDPTunnelSTUNWorker(std::vector<STUNServer> servers, std::chrono::milliseconds timeout, Hooks hooks);
    ~P2PUDPTunnelSTUNWorker();
    P2PUDPTunnelSTUNWorker(const P2PUDPTunnelSTUNWorker&) = delete;
    P2PUDPTunnelSTUNWorker& operator=(const P2PUDPTunnelSTUNWorker&) = delete;

    bool hasServers() const { return !servers_.empty(); }
    // Asks for a probe and returns at once; cancels the one running. Nothing without servers.
    void request();
    // Cancels the probe running, if any; its answers are then dropped.
    void cancel();
    // Cancels and joins the thread.
    void stop();

    void addWaiter(const std::string& transactionID, ResponseHandler handler);
    void removeWaiter(const std::string& transactionID);
    // The handler waiting for this transaction id, if any.
    ResponseHandler waiterFor(const std::string& transactionID) const;

private:
    void loop(std::stop_token workerStop);
    void probeOnce(std::stop_token cancel);
    std::optional<STUNProbeAnswer> ask(const STUNServer& server, std::stop_token cancel);

    const std::vector<STUNServer> servers_;
    const std::chrono::milliseconds timeout_;
    const Hooks hooks_;

    mutable std::mutex mutex_;
    // Under `mutex_`:
    uint64_t requested_ = 0;  // probes asked for; the thread runs the newest
    std::stop_source cancel_; // cancels the probe running
    std::condition_variable_any wake_;
    std::jthread thread_;
    std::unordered_map<std::string, ResponseHandler> waiters_;
};

} // namespace zerva
