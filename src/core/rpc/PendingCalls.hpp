#pragma once
// Outbound calls waiting for their answer, in a bounded table. Each call completes exactly once: by its
// reply, its deadline, the transport closing, or cancellation; whichever comes first removes it from the
// table, and every later attempt finds nothing. Callbacks run on the completing thread after the table's
// lock is released, so they may call back into the table.
// Thread rule: every member may be called from any thread.
#include "platform/Json.hpp"
#include "platform/Status.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zerva::rpc {

struct CallOutcome {
    enum class Kind { result, error, timedOut, closed, cancelled };
    Kind kind = Kind::closed;
    Json result; // Kind::result: the "result" member (null when absent)
    Json error;  // Kind::error: the "error" object

    // The error object's "message" when it is a string.
    std::optional<std::string> errorMessage() const;
    bool ok() const { return kind == Kind::result; }
};

using CallCallback = std::function<void(CallOutcome outcome)>;
using SteadyTime = std::chrono::steady_clock::time_point;

class PendingCalls {
public:
    explicit PendingCalls(size_t capacity = 64) : capacity_(capacity) {}

    // Fails with invalidArgument for an id that is neither string nor number or is already pending, and
    // with ioError when the table is full or closed; `onDone` is then never called.
    Status add(const Json& id, std::string method, CallCallback onDone,
               std::optional<SteadyTime> deadline = {});
    // Completes the call with that id; false when none is pending (an unknown or late reply).
    bool complete(const Json& id, CallOutcome outcome);
    // Removes the call without running its callback; used when its request could not be sent.
    bool withdraw(const Json& id);
    // Completes every call whose deadline is at or before `now` with timedOut; returns how many.
    size_t expire(SteadyTime now);
    // Completes every call with `kind` (closed or cancelled). With `refuseLater`, later adds fail.
    size_t completeAll(CallOutcome::Kind kind, bool refuseLater);

    std::optional<SteadyTime> nextDeadline() const;
    size_t size() const;
    bool contains(const Json& id) const;

private:
    struct Entry {
        std::string method;
        CallCallback onDone;
        std::optional<SteadyTime> deadline;
    };

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> calls_; // by idKey()
    bool closed_ = false;
};

} // namespace zerva::rpc
