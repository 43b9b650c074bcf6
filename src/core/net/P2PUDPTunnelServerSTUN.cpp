// The tunnel's own STUN probe: Binding requests sent from the tunnel socket, answers matched by transaction
// id through the waiter table, the result kept as the tunnel's endpoint record.
#include "core/net/P2PUDPTunnelServerImpl.hpp"

namespace zerva {

namespace {

// A type other than "cone" gets the symmetric label, so an empty or unknown value does too.
std::string natLabel(const std::string& natType) {
    return natType == "cone" ? "锥型 NAT · 支持直连打洞" : "对称 NAT";
}

// One exchange's answer slot, shared by the waiting probe and the waiter the receive loop calls.
struct STUNAnswerSlot {
    std::mutex mutex;
    // The `_any` variant is needed because askSTUN waits with a stop token, which plain
    // std::condition_variable does not accept.
    std::condition_variable_any arrived;
    std::optional<STUNProbeAnswer> answer;
};

} // namespace

// The installed probe is copied under the lock and called after it is released; requestSTUNProbe
// takes `mutex` itself, so calling it from inside the block would deadlock.
void P2PUDPTunnelServer::Impl::runProbe() {
    std::function<void()> probe;
    {
        std::lock_guard lock(mutex);
        probe = stunProbe;
    }
    if (probe)
        probe();
    else
        requestSTUNProbe();
}

// A new request replaces the probe in flight: its stop source is swapped out and stopped, and the
// counter wakes the worker. Requests made while the worker is busy merge: if the counter goes from
// 3 to 5 meanwhile, the worker sets `handled` to 5 and probes once.
void P2PUDPTunnelServer::Impl::requestSTUNProbe() {
    std::stop_source replaced;
    {
        std::lock_guard lock(mutex);
        if (!running || options.stunServers.empty()) return;
        replaced = std::exchange(stunCancel, std::stop_source());
        ++stunRequested;
        if (!stunWorker.joinable())
            stunWorker = std::jthread([this](std::stop_token workerStop) { stunWorkerLoop(workerStop); });
    }
    // request_stop runs registered stop callbacks on this thread, so it waits until `mutex` is
    // free.
    replaced.request_stop();
    stunWake.notify_all();
}

void P2PUDPTunnelServer::Impl::cancelSTUNProbe() {
    std::stop_source running;
    {
        std::lock_guard lock(mutex);
        running = std::exchange(stunCancel, std::stop_source());
    }
    running.request_stop();
}

void P2PUDPTunnelServer::Impl::stopSTUNWorker() {
    cancelSTUNProbe();
    std::jthread worker;
    {
        std::lock_guard lock(mutex);
        // Moving the thread out leaves `stunWorker` not joinable, so a later request can start a
        // new one. The join happens without the lock because the worker loop needs it to finish.
        worker = std::move(stunWorker);
    }
    if (!worker.joinable()) return;
    worker.request_stop();
    worker.join();
}

void P2PUDPTunnelServer::Impl::stunWorkerLoop(std::stop_token workerStop) {
    // The counter is raised before the thread is created, so a fresh worker starting at 0 finds
    // its first request pending.
    uint64_t handled = 0;
    while (!workerStop.stop_requested()) {
        std::stop_token cancel;
        {
            std::unique_lock lock(mutex);
            // The wait gives false only when a stop is requested and no request is pending.
            if (!stunWake.wait(lock, workerStop, [&] { return stunRequested != handled; })) return;
            handled = stunRequested;
            if (!running) continue; // stopped since it was asked for
            // Taken under the same lock as the counter, so the token belongs to the newest request
            // counted.
            cancel = stunCancel.get_token();
        }
        probeOnce(cancel);
    }
}

void P2PUDPTunnelServer::Impl::probeOnce(std::stop_token cancel) {
    const std::optional<STUNProbeResult> result = runSTUNProbe(
        options.stunServers, [&](const STUNServer& server) { return askSTUN(server, cancel); }, cancel);
    if (!result) return;
    P2PEndpointInfo info;
    EndpointCallback callback;
    bool changed = false;
    {
        std::lock_guard lock(mutex);
        // The probe ran unlocked, so the tunnel may have stopped or a newer request taken over;
        // such a result is dropped.
        if (!running || cancel.stop_requested()) return;
        info = P2PEndpointInfo{result->first.ip, result->first.port,   localUDPPort,
                               result->natType,  result->first.server, result->first.rttMs};
        // A different server or round-trip time alone is stored but neither logged nor reported.
        changed = !endpoint || endpoint->publicIP != info.publicIP ||
                  endpoint->publicPort != info.publicPort || endpoint->natType != info.natType;
        endpoint = info;
        callback = onEndpointUpdated;
    }
    if (!changed) return;
    log(PylonLogEntry::Level::success,
        "国内 STUN（" + info.stunServer + ", " + std::to_string(info.stunLatencyMs) + "ms）：" +
            info.publicIP + ":" + std::to_string(info.publicPort) + " [" + natLabel(info.natType) + "]");
    if (callback) callback(info);
}

std::optional<STUNProbeAnswer> P2PUDPTunnelServer::Impl::askSTUN(const STUNServer& server,
                                                                 std::stop_token cancel) {
    const std::optional<std::string> address = resolveIPv4(server.host);
    if (!address) return std::nullopt;
    const STUNTransactionID id = randomSTUNTransactionID();
    const std::string transaction(id.begin(), id.end());
    auto slot = std::make_shared<STUNAnswerSlot>();
    // Taken before the send is posted, so the measured round trip includes the time spent in the
    // io queue.
    const auto sentAt = std::chrono::steady_clock::now();
    {
        // The waiter is registered before the request goes out, otherwise a fast reply could find
        // none. It shares ownership of the slot, so the slot outlives this call if the waiter is
        // still running.
        std::lock_guard lock(mutex);
        // A reply without an address leaves the waiter in place for a better one until the time-out.
        stunResponseWaiters[transaction] = [slot, id, sentAt](const std::string& datagram) {
            if (!isSTUNBindingSuccess(datagram, id)) return;
            std::optional<STUNMappedAddress> mapped = parseSTUNMappedAddress(datagram);
            if (!mapped) return;
            {
                std::lock_guard slotLock(slot->mutex);
                if (slot->answer) return;
                slot->answer = STUNProbeAnswer{std::move(mapped->ip),
                                               mapped->port,
                                               stunRoundTripMs(std::chrono::steady_clock::now() - sentAt),
                                               {}};
            }
            slot->arrived.notify_all();
        };
    }
    asio::post(io, [this, request = stunBindingRequest(id), to = PeerAddress{*address, server.port}] {
        sendRaw(request, to);
    });
    std::optional<STUNProbeAnswer> answer;
    {
        std::unique_lock slotLock(slot->mutex);
        slot->arrived.wait_for(slotLock, cancel, options.stunTimeout,
                               [&] { return slot->answer.has_value(); });
        // Still empty after a time-out or a cancel.
        answer = slot->answer;
    }
    // From here on an answer finds no waiter and is dropped by the receive loop.
    std::lock_guard lock(mutex);
    stunResponseWaiters.erase(transaction);
    return answer;
}

} // namespace zerva
