#pragma once
// Per-provider-account pacing of agent turns. This build carries the guard's interface with a policy that
// admits every turn at once: acquire() grants immediately unless the wait is cancelled, success and
// failure are noted but change nothing, and failure texts pass through unchanged.
// Thread rule: any thread; no lock is held while onStatusChanged runs.
#include "core/models/AgentKind.hpp"
#include "core/safety/SafetyPolicy.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace zerva {

struct SafetyPermit {
    AccountBucket bucket = AccountBucket::localCustom;
    bool enforced = false; // false when the policy was disabled; release() then ignores it
    bool operator==(const SafetyPermit&) const = default;
};

// Why acquire() refused a turn; `description()` is the text the turn fails with.
struct SafetyError {
    enum class Kind { circuitOpen, coolingDown, localRateCapReached, cancelled };
    Kind kind = Kind::cancelled;
    std::string message;
    const std::string& description() const { return message; }
};

class ProviderSafetyGuard {
public:
    using Acquired = std::variant<SafetyPermit, SafetyError>;

    // Returns a permit at once (enforced when the policy is enabled), or `cancelled` when `stop` was
    // requested.
    Acquired acquire(AgentKind kind, const SafetyPolicy& policy, std::stop_token stop = {});
    void release(const SafetyPermit& permit);
    void recordSuccess(AccountBucket bucket);
    // The text to show instead of `message`.
    std::string classifyAndRecordFailure(const std::string& message, std::optional<int> exitCode,
                                         AccountBucket bucket, const SafetyPolicy& policy);

    void setOnStatusChanged(std::function<void()> callback);

private:
    void notify();

    std::mutex mutex_;
    std::function<void()> onStatusChanged_;
};

} // namespace zerva
