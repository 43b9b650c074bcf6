#include "core/safety/UsageCostTracker.hpp"

#include "platform/Paths.hpp"

namespace zerva {

UsageCostTracker::UsageCostTracker(std::optional<Path> baseDirectory)
    : baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()) {}

std::optional<BudgetViolation> UsageCostTracker::checkBudgetBeforeTurn(const std::string&,
                                                                       const SafetyPolicy& policy) {
    if (!policy.enabled) return std::nullopt;
    std::lock_guard lock(mutex_);
    return beforeTurn_;
}

std::optional<BudgetViolation> UsageCostTracker::recordUsage(const UsageRecord& record,
                                                             const SafetyPolicy& policy) {
    std::function<void(const UsageRecord&)> observer;
    std::optional<BudgetViolation> violation;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
        if (policy.enabled) violation = afterRecord_;
    }
    if (observer) observer(record);
    return violation;
}

void UsageCostTracker::setBudgetViolationsForTesting(std::optional<BudgetViolation> beforeTurn,
                                                     std::optional<BudgetViolation> afterRecord) {
    std::lock_guard lock(mutex_);
    beforeTurn_ = std::move(beforeTurn);
    afterRecord_ = std::move(afterRecord);
}

void UsageCostTracker::setRecordObserverForTesting(std::function<void(const UsageRecord&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace zerva
