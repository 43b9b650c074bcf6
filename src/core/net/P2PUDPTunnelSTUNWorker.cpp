/*
 * Runs STUN probes on one lazily started thread. request() raises a counter and installs a fresh
 * cancel source; loop() sees the counter move, takes the matching token and runs a probe, which
 * calls ask() for a server. ask() registers a waiter, sends the request and sleeps until the
 * waiter, called from the receive side, fills the shared slot. A newer request, cancel() or stop()
 * ends that sleep early through the token.
 */
#include "core/net/P2PUDPTunnelSTUNWorker.hpp"

namespace zerva {

namespace {

// One exchange's answer slot, shared by the waiting probe and the waiter the receive loop calls.
struct STUNAnswerSlot {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::optional<STUNProbeAnswer> answer;
};

} // namespace

P2PUDPTunnelSTUNWorker::P2PUDPTunnelSTUNWorker(std::vector<STUNServer> servers,
                                               std::chrono::milliseconds timeout, Hooks hooks)
    : servers_(std::move(servers)), timeout_(timeout), hooks_(std::move(hooks)) {}

P2PUDPTunnelSTUNWorker::~P2PUDPTunnelSTUNWorker() {
    stop();
}

void P2PUDPTunnelSTUNWorker::request() {
    if (servers_.empty()) return;
    std::stop_source replaced;
    {
        std::lock_guard lock(mutex_);
        // The new source and the higher count change under one lock, so loop() cannot pair a new
        // request with the token that is about to be stopped.
        replaced = std::exchange(cancel_, std::stop_source());
        ++requested_;
        if (!thread_.joinable())
            thread_ = std::jthread([this](std::stop_token workerStop) { loop(workerStop); });
    }
    // Called after unlocking because request_stop() runs stop callbacks on this thread, including
    // the one that wakes a probe waiting in ask().
    replaced.request_stop();
    wake_.notify_all();
}

void P2PUDPTunnelSTUNWorker::cancel() {
    std::stop_source running;
    {
        std::lock_guard lock(mutex_);
        running = std::exchange(cancel_, std::stop_source());
    }
    running.request_stop();
}

void P2PUDPTunnelSTUNWorker::stop() {
    // Cancelling first wakes a probe waiting for an answer; the join below would otherwise last
    // until its time-out. Must not be called from a hook, since hooks run on the very thread being
    // joined.
    cancel();
    std::jthread worker;
    {
        std::lock_guard lock(mutex_);
        // The handle is moved out so that the join happens without `mutex_`, which the worker
        // needs to finish. It also leaves `thread_` empty, so a later request() starts a new
        // thread.
        worker = std::move(thread_);
    }
    if (!worker.joinable()) return;
    worker.request_stop();
    worker.join();
}

void P2PUDPTunnelSTUNWorker::addWaiter(const std::string& transactionID, ResponseHandler handler) {
    std::lock_guard lock(mutex_);
    waiters_[transactionID] = std::move(handler);
}

void P2PUDPTunnelSTUNWorker::removeWaiter(const std::string& transactionID) {
    std::lock_guard lock(mutex_);
    waiters_.erase(transactionID);
}

P2PUDPTunnelSTUNWorker::ResponseHandler
P2PUDPTunnelSTUNWorker::waiterFor(const std::string& transactionID) const {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(transactionID);
    // Returns a copy, so the handler can be called without the lock and may still run after
    // removeWaiter().
    return it == waiters_.end() ? ResponseHandler() : it->second;
}

void P2PUDPTunnelSTUNWorker::loop(std::stop_token workerStop) {
    uint64_t handled = 0;
    while (!workerStop.stop_requested()) {
        std::stop_token cancel;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, workerStop, [&] { return requested_ != handled; })) return;
            // Takes the newest count rather than adding one, so three requests made during a probe
            // lead to one further probe, not three.
            handled = requested_;
            cancel = cancel_.get_token();
        }
        if (!hooks_.running()) continue; // stopped since it was asked for
        probeOnce(cancel);
    }
}

void P2PUDPTunnelSTUNWorker::probeOnce(std::stop_token cancel) {
    const std::optional<STUNProbeResult> result = runSTUNProbe(
        servers_, [&](const STUNServer& server) { return ask(server, cancel); }, cancel);
    if (result) hooks_.found(*result, cancel);
}

std::optional<STUNProbeAnswer> P2PUDPTunnelSTUNWorker::ask(const STUNServer& server, std::stop_token cancel) {
    const std::optional<std::string> address = resolveIPv4(server.host);
    if (!address) return std::nullopt;
    const STUNTransactionID id = randomSTUNTransactionID();
    const std::string transaction(id.begin(), id.end());
    // Shared ownership, because a copy of the waiter may still be running when this call has timed
    // out and returned.
    auto slot = std::make_shared<STUNAnswerSlot>();
    const auto sentAt = std::chrono::steady_clock::now();
    // A reply without an address leaves the waiter in place for a better one until the time-out.
    addWaiter(transaction, [slot, id, sentAt](const std::string& datagram) {
        if (!isSTUNBindingSuccess(datagram, id)) return;
        std::optional<STUNMappedAddress> mapped = parseSTUNMappedAddress(datagram);
        if (!mapped) return;
        {
            std::lock_guard slotLock(slot->mutex);
            // The first usable answer wins; a duplicate reply changes neither the address nor the
            // measured round trip.
            if (slot->answer) return;
            slot->answer = STUNProbeAnswer{std::move(mapped->ip),
                                           mapped->port,
                                           stunRoundTripMs(std::chrono::steady_clock::now() - sentAt),
                                           {}};
        }
        slot->arrived.notify_all();
    });
    // Sent only after the waiter is registered, so even an immediate reply finds it.
    hooks_.send(stunBindingRequest(id), PeerAddress{*address, server.port});
    std::optional<STUNProbeAnswer> answer;
    {
        std::unique_lock slotLock(slot->mutex);
        // Ends on an answer, on the time-out or on `cancel`; in the last two cases the slot is
        // normally still empty and the result is none.
        slot->arrived.wait_for(slotLock, cancel, timeout_, [&] { return slot->answer.has_value(); });
        answer = slot->answer;
    }
    // From here on an answer finds no waiter and is dropped by the receive loop.
    removeWaiter(transaction);
    return answer;
}

} // namespace zerva
