#include "core/safety/ProviderSafetyGuard.hpp"

namespace zerva {

ProviderSafetyGuard::Acquired ProviderSafetyGuard::acquire(AgentKind kind, const SafetyPolicy& policy,
                                                           std::stop_token stop) {
    if (stop.stop_requested()) return SafetyError{SafetyError::Kind::cancelled, "请求已在排队等待期间取消。"};
    return SafetyPermit{accountBucketFrom(kind), policy.enabled};
}

void ProviderSafetyGuard::release(const SafetyPermit& permit) {
    if (!permit.enforced) return;
    notify();
}

void ProviderSafetyGuard::recordSuccess(AccountBucket) {
    notify();
}

std::string ProviderSafetyGuard::classifyAndRecordFailure(const std::string& message, std::optional<int>,
                                                          AccountBucket, const SafetyPolicy&) {
    return message;
}

void ProviderSafetyGuard::setOnStatusChanged(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onStatusChanged_ = std::move(callback);
}

void ProviderSafetyGuard::notify() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        callback = onStatusChanged_;
    }
    if (callback) callback();
}

} // namespace zerva
