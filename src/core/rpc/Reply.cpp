/*
 * Holds the sender for one answer, and a non-empty send_ means the answer is still owed.
 * Answering, abandoning and moving away all empty it, which is how the destructor knows whether to
 * send an error.
 */
#include "core/rpc/Reply.hpp"

#include "core/rpc/Message.hpp"

namespace zerva::rpc {

Reply::Reply(Json id, std::string method, Sender send, Logger log, bool withVersion)
    : id_(std::move(id)), method_(std::move(method)), send_(std::move(send)), log_(std::move(log)),
      withVersion_(withVersion) {}

// A moved-from std::function may still hold its target, so send_ is explicitly emptied; otherwise
// both objects could answer.
Reply::Reply(Reply&& other) noexcept
    : id_(std::move(other.id_)), method_(std::move(other.method_)),
      send_(std::exchange(other.send_, nullptr)), log_(std::move(other.log_)),
      withVersion_(other.withVersion_) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // Must come first, while id_, method_ and send_ still belong to the old request.
        dropUnanswered();
        id_ = std::move(other.id_);
        method_ = std::move(other.method_);
        send_ = std::exchange(other.send_, nullptr);
        log_ = std::move(other.log_);
        withVersion_ = other.withVersion_;
    }
    return *this;
}

Reply::~Reply() {
    dropUnanswered();
}

void Reply::result(const Json& value) {
    answer(makeResult(id_, value, withVersion_));
}

void Reply::error(int code, std::string_view message) {
    answer(makeError(id_, code, message, withVersion_));
}

void Reply::abandon() {
    send_ = nullptr;
}

void Reply::answer(const Json& message) {
    if (!send_) {
        if (log_) log_("second answer to request " + dumpCompact(id_) + " (" + method_ + ") dropped");
        return;
    }
    // Emptied before the call, so a sender that leads back into this Reply finds it already
    // answered.
    Sender send = std::exchange(send_, nullptr);
    send(message);
}

void Reply::dropUnanswered() {
    if (!send_) return;
    if (log_)
        log_("request " + dumpCompact(id_) + " (" + method_ +
             ") was not answered; sending an internal error");
    answer(makeError(id_, ErrorCode::internalError, "Internal error: request dropped without a reply",
                     withVersion_));
}

} // namespace zerva::rpc
