#include "core/safety/ProviderSafetyGuard.hpp"

namespace zerva {

std::string_view rawValue(AccountBucket bucket) {
    switch (bucket) {
    case AccountBucket::googleAgy: return "googleAgy";
    case AccountBucket::openaiCodex: return "openaiCodex";
    case AccountBucket::anthropicClaude: return "anthropicClaude";
    case AccountBucket::hermes: return "hermes";
    case AccountBucket::opencode: return "opencode";
    case AccountBucket::localCustom: return "localCustom";
    }
    return "localCustom";
}

AccountBucket accountBucketFrom(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
    case AgentKind::gemini:
    case AgentKind::geminiCLI: return AccountBucket::googleAgy;
    case AgentKind::codex:
    case AgentKind::gpt: return AccountBucket::openaiCodex;
    case AgentKind::claudeCode:
    case AgentKind::claudeAI: return AccountBucket::anthropicClaude;
    case AgentKind::hermes: return AccountBucket::hermes;
    case AgentKind::opencode: return AccountBucket::opencode;
    default: return AccountBucket::localCustom;
    }
}

ProviderSafetyGuard::Acquired ProviderSafetyGuard::acquire(AgentKind kind, const SafetyPolicy& policy,
                                                           std::stop_token stop) {
    if (stop.stop_requested()) return SafetyError{SafetyError::Kind::cancelled, "请求已在排队等待期间取消。"};
    return SafetyPermit{accountBucketFrom(kind), policy.enabled};
}

void ProviderSafetyGuard::release(const SafetyPermit& permit) {
    if (!permit.enforced) return;
    notify();
}

void ProviderSafetyGuard::recordSuccess(AccountBucket) { notify(); }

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
