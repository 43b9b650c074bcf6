/*
 * Answers the safety routes by joining three sources: the stored policy, the live buckets of the
 * guard and the usage figures of the tracker. A policy change is applied inside the store's change
 * call, and only once its write has succeeded is it logged and announced through onConfigChanged_.
 * A bucket reset acts on the guard alone and leaves the configuration as it is. The object itself
 * holds no changing state.
 */
#include "core/router/SafetyRoutes.hpp"

#include "core/router/RequestBody.hpp"
#include "core/router/RouteGroupAnswer.hpp"
#include "core/safety/ProviderSafetyGuard.hpp"
#include "core/safety/SafetyPolicy.hpp"
#include "core/safety/UsageCostTracker.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace zerva {

SafetyRoutes::SafetyRoutes(std::shared_ptr<ConfigStore> configStore, ProviderSafetyGuard& guard,
                           std::shared_ptr<UsageCostTracker> usage, LogCallback onLog,
                           std::function<void()> onConfigChanged)
    : configStore_(std::move(configStore)), guard_(guard), usage_(std::move(usage)), onLog_(std::move(onLog)),
      onConfigChanged_(std::move(onConfigChanged)) {}

std::optional<HTTPResponseKind> SafetyRoutes::handle(const std::string& path,
                                                     const HTTPRequestData& request) const {
    if (request.method == "GET" && path == "/api/safety/overview")
        return overview(request.query("session_id"));
    if (request.method == "POST" && path == "/api/safety/policy") return updatePolicy(request.body);
    if (request.method == "POST" && path == "/api/safety/reset-bucket") return resetBucket(request);
    // None lets the caller try other routes; a known path with the wrong method ends here too.
    return std::nullopt;
}

void SafetyRoutes::applyPolicyChange(const Json& body, SafetyPolicy& policy) {
    // An absent key or one of the wrong type leaves its field untouched, so a body may carry just
    // the settings to change.
    if (auto v = bodyBoolean(body, "enabled")) policy.enabled = *v;
    if (auto v = bodyBoolean(body, "serialize_per_account")) policy.serializePerAccount = *v;
    // Clamped to 0 through 60 seconds: 90 is stored as 60 and -5 as 0.
    if (auto v = loose::number(body, "min_interval_seconds"))
        policy.minIntervalSeconds = std::max(std::min(*v, 60.0), 0.0);
    // The lower limit is 1, not 0, so a request for 0 turns per minute is stored as 1 and one for
    // 500 as 120.
    if (auto v = loose::integer(body, "max_turns_per_minute"))
        policy.maxTurnsPerMinute = std::max<int64_t>(std::min<int64_t>(*v, 120), 1);
    if (auto v = bodyBoolean(body, "auto_circuit_break_on_risk_signals"))
        policy.autoCircuitBreakOnRiskSignals = *v;
    // The two budgets have a lower limit only: a negative amount becomes 0, a large one is kept.
    if (auto v = loose::number(body, "daily_budget_usd")) policy.dailyBudgetUSD = std::max(*v, 0.0);
    if (auto v = loose::number(body, "session_budget_usd")) policy.sessionBudgetUSD = std::max(*v, 0.0);
    if (auto v = loose::integer(body, "max_tool_steps_per_turn"))
        policy.maxToolStepsPerTurn = std::max<int64_t>(std::min<int64_t>(*v, 500), 0);
}

Json SafetyRoutes::bucketList() const {
    // Read once, so every bucket in the list is described as of the same moment.
    const Timestamp now = guard_.now();
    Json list = Json::array();
    for (const auto& status : guard_.snapshot())
        list.push_back(status.jsonDict(now));
    return list;
}

void SafetyRoutes::log(const std::string& message) const {
    if (onLog_) onLog_(PylonLogEntry::make(PylonLogEntry::Level::info, "Safety", message));
}

HTTPResponseKind SafetyRoutes::overview(const std::optional<std::string>& sessionID) const {
    Json answer = {{"policy", jsonDict(configStore_->snapshot()->safetyPolicy)},
                   {"buckets", bucketList()},
                   {"usage", usage_->snapshot().jsonDict()}};
    if (sessionID && !sessionID->empty()) {
        // A session the tracker has no entry for just leaves the key out; the overview still
        // succeeds.
        if (auto entry = usage_->sessionUsage(*sessionID)) answer["session_usage"] = entry->jsonDict();
    }
    // The figures count turns the disk has not taken yet: say so, instead of passing them off as stored.
    if (Status written = usage_->writeStatus(); !written.ok())
        answer["usage_write_error"] = "用量账本未能写入磁盘：" + written.message();
    return groupSuccess(std::move(answer));
}

HTTPResponseKind SafetyRoutes::updatePolicy(const std::string& body) const {
    std::optional<Json> parsed = loose::parse(body);
    // Stricter than requestBodyObject: an empty or malformed body is refused here, where an empty
    // object would pass as a change that changes nothing and still be saved and logged.
    if (!parsed || !parsed->is_object()) return groupFailure(400, "请求体必须为 JSON");
    // The edit runs on the store's own configuration, so the other settings keep the values they
    // have at that moment. The call returns the resulting configuration together with the status
    // of its write.
    const auto [updated, written] =
        configStore_->change([&](ZervaConfig& config) { applyPolicyChange(*parsed, config.safetyPolicy); });
    // Returns before the log and the callback, so neither reports a change that was not saved.
    if (auto unsaved = groupUnsavedConfigAnswer(written)) return std::move(*unsaved);
    // Answers with the policy as the store returned it, so the caller sees the clamped values and
    // not the ones it sent.
    const SafetyPolicy& policy = updated.safetyPolicy;
    log(fmt::format("已更新风控与预算策略（日上限 ${:.2f} / 单轮步数上限 {}）", policy.dailyBudgetUSD,
                    policy.maxToolStepsPerTurn));
    if (onConfigChanged_) onConfigChanged_();
    return groupSuccess({{"policy", jsonDict(policy)}});
}

HTTPResponseKind SafetyRoutes::resetBucket(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    // A missing or blank "bucket" means all of them, as "all" does in any case.
    const std::string name = Text::trim(loose::string(*body, "bucket").value_or("all"));
    if (name.empty() || Text::asciiLower(name) == "all") {
        guard_.resetAll();
        log("已手动恢复全部账号风控通道");
    } else {
        // The name is looked up as written, only trimmed; an unknown one is refused before the
        // guard is touched.
        std::optional<AccountBucket> bucket = accountBucketFromRaw(name);
        if (!bucket) return groupFailure(400, "未知账号通道：" + name);
        guard_.resetBucket(*bucket);
        log("已手动恢复通道：" + std::string(displayName(*bucket)));
    }
    // The list is taken after the reset and so shows its effect.
    return groupSuccess({{"buckets", bucketList()}});
}

} // namespace zerva
