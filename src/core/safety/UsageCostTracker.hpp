#pragma once
// The token and cost ledger ("usage_costs.json"). Stand-in until the ledger is built: it holds only its
// folder, creates and reads no file, records nothing and refuses no turn. A test can make it report a
// budget violation and watch what would have been recorded (the seam below).
// Thread rule: any thread; one mutex guards the seam.
#include "core/safety/SafetyPolicy.hpp"
#include "platform/FileSystem.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zerva {

// A budget that has been reached: `kind` "daily_budget" or "session_budget", and a Chinese message.
struct BudgetViolation {
    std::string kind;
    std::string message;
    bool operator==(const BudgetViolation&) const = default;
};

// What one finished turn reports to the ledger.
struct UsageRecord {
    std::string sessionID, agentID, agentName, model;
    int64_t inputTokens = 0;
    int64_t outputTokens = 0;
    std::optional<double> explicitCostUSD;
    bool operator==(const UsageRecord&) const = default;
};

class UsageCostTracker {
public:
    // `baseDirectory` absent: the data root.
    explicit UsageCostTracker(std::optional<Path> baseDirectory = std::nullopt);
    UsageCostTracker(const UsageCostTracker&) = delete;
    UsageCostTracker& operator=(const UsageCostTracker&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }

    // None when the policy is disabled; otherwise the injected violation, if any. Never fails.
    std::optional<BudgetViolation> checkBudgetBeforeTurn(const std::string& sessionID,
                                                         const SafetyPolicy& policy);
    // Keeps nothing; returns the injected violation, if any, when the policy is enabled.
    std::optional<BudgetViolation> recordUsage(const UsageRecord& record, const SafetyPolicy& policy);

    // Test seam: the violations to report before a turn and after recording one (none: no violation),
    // and an observer called (without the lock) with every record handed in.
    void setBudgetViolationsForTesting(std::optional<BudgetViolation> beforeTurn,
                                       std::optional<BudgetViolation> afterRecord);
    void setRecordObserverForTesting(std::function<void(const UsageRecord&)> observer);

private:
    Path baseDirectory_;
    std::mutex mutex_;
    std::optional<BudgetViolation> beforeTurn_;        // guarded by mutex_
    std::optional<BudgetViolation> afterRecord_;       // guarded by mutex_
    std::function<void(const UsageRecord&)> observer_; // guarded by mutex_
};

} // namespace zerva
