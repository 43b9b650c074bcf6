#pragma once
// One JSON-RPC conversation over a Transport: our outbound calls with their pending table, notifications,
// and routing of incoming messages (replies complete their call; requests come with a Reply that must be
// answered once; notifications and replies that match no call go to their handlers).
// Thread rule: receive() is called by one reader at a time; every other member from any thread. Handlers
// and call callbacks run on the thread that caused them (the reader, or whoever closes, cancels or
// expires), never under the connection's lock. Set the handlers before the first receive().
#include "core/rpc/Message.hpp"
#include "core/rpc/PendingCalls.hpp"
#include "core/rpc/Reply.hpp"
#include "core/rpc/Transport.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

namespace zerva::rpc {

class Connection {
public:
    struct Options {
        bool withVersion = true;                // send "jsonrpc": "2.0"
        IdRule idRule = IdRule::stringOrNumber; // which incoming ids make a request
        size_t maxPendingCalls = 64;
        Reply::Logger onLog; // protocol misuse of our own (double answers, dropped replies)
    };
    using RequestHandler = std::function<void(const Message& request, Reply reply)>;
    using MessageHandler = std::function<void(const Message& message)>;

    explicit Connection(std::shared_ptr<Transport> transport) : Connection(std::move(transport), Options{}) {}
    Connection(std::shared_ptr<Transport> transport, Options options);

    // Without a request handler every request is answered "method not found".
    void setRequestHandler(RequestHandler handler) { onRequest_ = std::move(handler); }
    void setNotificationHandler(MessageHandler handler) { onNotification_ = std::move(handler); }
    // Replies whose id matches no pending call (unknown, late or repeated).
    void setUnmatchedResponseHandler(MessageHandler handler) { onUnmatched_ = std::move(handler); }

    // Sends a request under `id` and tracks it. On failure (id in use, table full, connection closed, send
    // failed) returns the error and `onDone` never runs; otherwise `onDone` runs exactly once, possibly
    // before call() returns.
    Status call(const Json& id, std::string_view method, const Json& params, CallCallback onDone,
                std::optional<SteadyTime> deadline = {});
    // Tracks a request that was written to the peer some other way (fixed start-up bytes).
    Status expect(const Json& id, std::string method, CallCallback onDone,
                  std::optional<SteadyTime> deadline = {});
    // Sends a request and blocks until its reply, `timeout`, closed() or `stop`, whichever comes first.
    // A call that could not be sent gives `closed`, and its reason in `sendFailure` when one is given.
    CallOutcome callAndWait(const Json& id, std::string_view method, const Json& params,
                            std::chrono::milliseconds timeout, std::stop_token stop = {},
                            Status* sendFailure = nullptr);
    Status notify(std::string_view method, const Json& params = Json());
    // Writes one message we built ourselves.
    Status send(const Json& message);
    // A fresh integer id (1, 2, 3, ...) for protocols that leave ids to the caller.
    int64_t nextId() { return nextId_.fetch_add(1) + 1; }

    // Routes one incoming message and says what it was; invalid messages are ignored.
    MessageKind receive(const Json& message);
    // The peer is gone: every pending call completes with `closed`, and later calls fail.
    void closed();
    // Completes one pending call with `cancelled`; false when it is not pending.
    bool cancel(const Json& id);
    // Completes the calls whose deadline has passed with `timedOut`.
    size_t expireDue(SteadyTime now = std::chrono::steady_clock::now()) { return pending_.expire(now); }
    std::optional<SteadyTime> nextDeadline() const { return pending_.nextDeadline(); }
    size_t pendingCount() const { return pending_.size(); }

    const Options& options() const { return options_; }
    Transport& transport() { return *transport_; }

private:
    std::shared_ptr<Transport> transport_;
    Options options_;
    PendingCalls pending_;
    std::atomic<int64_t> nextId_{0};
    RequestHandler onRequest_;
    MessageHandler onNotification_;
    MessageHandler onUnmatched_;
};

} // namespace zerva::rpc
