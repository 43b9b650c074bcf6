#pragma once
// Per-provider-account gate of agent turns. Every turn is charged to the account bucket of its agent kind;
// per bucket the guard serialises turns (the others wait in arrival order), keeps a pause after the
// previous turn ended, caps the turns started per minute, refuses turns while the account cools down
// after a rate limit, and refuses every turn while a risk signal keeps its circuit open until a reset.
// Nothing is persisted: a new guard knows no cooldown, circuit or counter.
//
// Thread rule: any thread. One mutex guards all bucket state; waits and sleeps happen outside it, and
// onStatusChanged is called on the caller's thread with no lock held.
#include "core/models/AgentKind.hpp"
#include "core/safety/SafetyClock.hpp"
#include "core/safety/SafetyPolicy.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace zerva {

struct SafetyPermit {
    AccountBucket bucket = AccountBucket::localCustom;
    bool enforced = false; // false when the policy was disabled; release() then ignores it
    bool operator==(const SafetyPermit&) const = default;
};

// Why acquire() refused a turn; `description()` is the text the turn fails with.
struct SafetyError {
    enum class Kind { circuitOpen, coolingDown, localRateCapReached, cancelled, queueWaitExpired };
    Kind kind = Kind::cancelled;
    AccountBucket bucket = AccountBucket::localCustom;
    int64_t remainingSeconds = 0; // coolingDown, localRateCapReached
    int64_t limit = 0;            // localRateCapReached; queueWaitExpired: the seconds waited
    std::string reason;           // circuitOpen, coolingDown

    static SafetyError circuitOpen(AccountBucket bucket, std::string reason);
    static SafetyError coolingDown(AccountBucket bucket, int64_t remainingSeconds, std::string reason);
    static SafetyError localRateCapReached(AccountBucket bucket, int64_t remainingSeconds, int64_t limit);
    static SafetyError cancelled();
    // Nobody cancelled the turn: the account's other turns held its slot for the whole allowed wait.
    static SafetyError queueWaitExpired(AccountBucket bucket, int64_t waitedSeconds);

    std::string description() const;
    bool operator==(const SafetyError&) const = default;
};

// What a bucket is doing, in the order the status rows rank them: an open circuit outranks a cooldown.
struct BucketHealthState {
    enum class Kind { coolingDown, circuitOpen, healthy, running };
    Kind kind = Kind::healthy;
    Timestamp until{};  // coolingDown only
    std::string reason; // coolingDown and circuitOpen
    bool operator==(const BucketHealthState&) const = default;
};

// One row of snapshot().
struct BucketStatus {
    AccountBucket bucket = AccountBucket::localCustom;
    BucketHealthState state;
    int64_t activeCount = 0;
    int64_t queuedCount = 0;
    int64_t recentTurnsLastMinute = 0;
    int64_t consecutiveRateLimits = 0;
    bool operator==(const BucketStatus&) const = default;

    // API form; "cooldown_remaining_seconds" counts from `now`.
    Json jsonDict(Timestamp now) const;
};

class ProviderSafetyGuard {
public:
    using Acquired = std::variant<SafetyPermit, SafetyError>;
    // How long a queued turn waits for its slot unless the caller says otherwise.
    static constexpr std::chrono::seconds kDefaultMaxQueueWait{3600};

    explicit ProviderSafetyGuard(std::shared_ptr<SafetyClock> clock = makeSystemSafetyClock());
    ProviderSafetyGuard(const ProviderSafetyGuard&) = delete;
    ProviderSafetyGuard& operator=(const ProviderSafetyGuard&) = delete;

    // Blocks until the turn may start and returns its permit, or refuses it. A turn whose `stop` is
    // requested while it waits (in the queue or in the pause after the previous turn) leaves and gets
    // `cancelled`; one that waits in the queue longer than `maxQueueWait` leaves with `queueWaitExpired`.
    // Either then holds no slot.
    Acquired acquire(AgentKind kind, const SafetyPolicy& policy, std::stop_token stop = {},
                     std::chrono::milliseconds maxQueueWait = kDefaultMaxQueueWait);
    // Once for every permit, whatever the turn's outcome; hands the slot to the oldest waiter.
    void release(const SafetyPermit& permit);
    void recordSuccess(AccountBucket bucket);
    // The text to show instead of `message`: a risk phrase opens the bucket's circuit, a rate-limit phrase
    // starts a cooldown that grows with every rate limit in a row; any other text comes back unchanged.
    // `exitCode` is not consulted.
    std::string classifyAndRecordFailure(const std::string& message, std::optional<int> exitCode,
                                         AccountBucket bucket, const SafetyPolicy& policy);

    // Six rows in kAllAccountBuckets order.
    std::vector<BucketStatus> snapshot();
    // Closes the circuit and ends the cooldown; slots, the queue and the turn stamps stay.
    void resetBucket(AccountBucket bucket);
    void resetAll();
    Timestamp now() { return clock_->now(); }

    void setOnStatusChanged(std::function<void()> callback);

private:
    struct Waiter;
    struct BucketRuntime {
        int64_t inFlight = 0;
        std::deque<std::shared_ptr<Waiter>> waiters;
        std::deque<Timestamp> turnTimestamps; // may hold instants up to one pause ahead
        std::optional<Timestamp> lastFinishedAt;
        std::optional<Timestamp> cooldownUntil;
        std::string cooldownReason;
        int64_t consecutiveRateLimits = 0;
        std::optional<std::string> circuitOpenReason;
    };

    BucketRuntime& runtime(AccountBucket bucket) { return runtimes_[static_cast<size_t>(bucket)]; }
    static std::optional<SafetyError> checkBlocked(AccountBucket bucket, BucketRuntime& runtime,
                                                   const SafetyPolicy& policy, Timestamp now);
    static void clearBlocks(BucketRuntime& runtime);
    static Timestamp::duration requiredSpacing(AccountBucket bucket, const BucketRuntime& runtime,
                                               const SafetyPolicy& policy, Timestamp now);
    // The queued half of acquire: waits for the hand-over, then runs the checks and the pause again.
    Acquired awaitHandOver(const std::shared_ptr<Waiter>& waiter, const SafetyPermit& permit,
                           const SafetyPolicy& policy, std::stop_token stop,
                           std::chrono::milliseconds maxQueueWait);
    std::optional<int64_t> retryHintSeconds(const std::string& lowered) const;
    void notify();

    const std::shared_ptr<SafetyClock> clock_;
    std::mutex mutex_;
    std::array<BucketRuntime, kAllAccountBuckets.size()> runtimes_; // guarded by mutex_
    std::function<void()> onStatusChanged_;                         // guarded by mutex_
};

} // namespace zerva
