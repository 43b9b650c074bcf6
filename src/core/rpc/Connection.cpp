/*
 * Ties a transport to a table of waiting calls. An outgoing call enters the table first and is
 * then written as one line. receive() classifies what comes back and either completes the table
 * entry with the same id or hands the message to a handler. Timeout, cancellation and closing end
 * a call through that same table, so removing the entry settles which outcome the caller sees.
 */
#include "core/rpc/Connection.hpp"

#include "core/rpc/Framing.hpp"

#include <condition_variable>

namespace zerva::rpc {

Connection::Connection(std::shared_ptr<Transport> transport, Options options)
    : transport_(std::move(transport)), options_(std::move(options)), pending_(options_.maxPendingCalls) {}

Status Connection::send(const Json& message) {
    return transport_->send(encodeLine(message));
}

Status Connection::call(const Json& id, std::string_view method, const Json& params, CallCallback onDone,
                        std::optional<SteadyTime> deadline) {
    // Tracked before it is sent, so that a fast reply finds its call.
    Status added = pending_.add(id, std::string(method), std::move(onDone), deadline);
    if (!added) return added;
    Status sent = send(makeRequest(id, method, params, options_.withVersion));
    // The entry must go when the write fails, or it would hold its id and a place in the table
    // with no reply to come.
    if (!sent) pending_.withdraw(id);
    return sent;
}

Status Connection::expect(const Json& id, std::string method, CallCallback onDone,
                          std::optional<SteadyTime> deadline) {
    return pending_.add(id, std::move(method), std::move(onDone), deadline);
}

CallOutcome Connection::callAndWait(const Json& id, std::string_view method, const Json& params,
                                    std::chrono::milliseconds timeout, std::stop_token stop,
                                    Status* sendFailure) {
    // Shared between the waiting thread and the callback. The callback holds its own reference to
    // the slot, so it does not depend on this stack frame.
    struct Slot {
        std::mutex mutex;
        std::condition_variable_any done;
        std::optional<CallOutcome> outcome;
    };
    auto slot = std::make_shared<Slot>();
    // No deadline goes into the table, so expireDue() leaves this call alone and the timeout is
    // kept by the wait below.
    Status sent = call(id, method, params, [slot](CallOutcome outcome) {
        std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
        slot->done.notify_all();
    });
    if (!sent) {
        if (sendFailure) *sendFailure = sent;
        return CallOutcome{CallOutcome::Kind::closed, {}, {}};
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(slot->mutex);
        if (slot->done.wait_until(lock, stop, deadline, [&] { return slot->outcome.has_value(); }))
            return *slot->outcome;
    }
    // Whoever removes the call from the table decides its outcome; a reply may have won the race.
    pending_.complete(
        id, CallOutcome{
                stop.stop_requested() ? CallOutcome::Kind::cancelled : CallOutcome::Kind::timedOut, {}, {}});
    // This wait needs no time limit: if complete() found the entry, the callback has already run;
    // if not, another thread removed it and is about to run it.
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->outcome.has_value(); });
    return *slot->outcome;
}

Status Connection::notify(std::string_view method, const Json& params) {
    return send(makeNotification(method, params, options_.withVersion));
}

MessageKind Connection::receive(const Json& message) {
    Message m = classify(message, options_.idRule);
    switch (m.kind) {
    case MessageKind::request: {
        // A handler may keep the Reply for long, and the weak pointer stops it from keeping the
        // transport alive. An answer given after the transport is gone is dropped.
        auto transport = std::weak_ptr<Transport>(transport_);
        Reply reply(
            m.id, m.method,
            [transport](const Json& answer) {
                if (auto t = transport.lock()) (void)t->send(encodeLine(answer)); // a lost peer gets nothing
            },
            options_.onLog, options_.withVersion);
        if (onRequest_)
            onRequest_(m, std::move(reply));
        else
            reply.error(ErrorCode::methodNotFound, "Method not found: " + m.method);
        break;
    }
    case MessageKind::notification:
        if (onNotification_) onNotification_(m);
        break;
    case MessageKind::result:
    case MessageKind::errorResponse: {
        CallOutcome outcome;
        outcome.kind = m.kind == MessageKind::result ? CallOutcome::Kind::result : CallOutcome::Kind::error;
        // Copied, not moved, because the unmatched handler may still need the whole message below.
        outcome.result = m.result;
        outcome.error = m.error;
        if (!pending_.complete(m.id, std::move(outcome)) && onUnmatched_) onUnmatched_(m);
        break;
    }
    case MessageKind::invalid:
        break;
    }
    return m.kind;
}

void Connection::closed() {
    pending_.completeAll(CallOutcome::Kind::closed, /*refuseLater=*/true);
}

bool Connection::cancel(const Json& id) {
    // Local only: the peer is not told, and a reply that still arrives goes to the unmatched
    // handler.
    return pending_.complete(id, CallOutcome{CallOutcome::Kind::cancelled, {}, {}});
}

} // namespace zerva::rpc
