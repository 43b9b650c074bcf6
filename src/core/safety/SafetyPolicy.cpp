/*
 * Turns a safety policy into JSON and back, and sorts agent kinds into account buckets that have a
 * raw text and a display text. The stored form and the API form hold the same nine values under
 * different key styles, and only the stored form is read back here. A new policy field therefore
 * needs a line in to_json, from_json and jsonDict. For a turn, accountBucketFrom picks the bucket,
 * and the text functions and isCloudAccount work from that result. None of these functions keeps
 * state.
 */
#include "core/safety/SafetyPolicy.hpp"

namespace zerva {

void to_json(Json& j, const SafetyPolicy& p) {
    j = Json{
        {"enabled", p.enabled},
        {"serializePerAccount", p.serializePerAccount},
        {"minIntervalSeconds", p.minIntervalSeconds},
        {"maxTurnsPerMinute", p.maxTurnsPerMinute},
        {"turnTimeoutSeconds", p.turnTimeoutSeconds},
        {"autoCircuitBreakOnRiskSignals", p.autoCircuitBreakOnRiskSignals},
        {"dailyBudgetUSD", p.dailyBudgetUSD},
        {"sessionBudgetUSD", p.sessionBudgetUSD},
        {"maxToolStepsPerTurn", p.maxToolStepsPerTurn},
    };
}

void from_json(const Json& j, SafetyPolicy& out) {
    // Decoded into a local so that a failure leaves `out` untouched.
    const SafetyPolicy d;
    SafetyPolicy p;
    // Defaults come from the struct's own initialisers, so they are set in one place. An object
    // holding just "maxTurnsPerMinute": 5 gives 5 for that field and the default elsewhere, such
    // as 600 for turnTimeoutSeconds; earlier values in `out` do not survive.
    p.enabled = strict::optBool(j, "enabled").value_or(d.enabled);
    p.serializePerAccount = strict::optBool(j, "serializePerAccount").value_or(d.serializePerAccount);
    p.minIntervalSeconds = strict::optDouble(j, "minIntervalSeconds").value_or(d.minIntervalSeconds);
    p.maxTurnsPerMinute = strict::optInt(j, "maxTurnsPerMinute").value_or(d.maxTurnsPerMinute);
    p.turnTimeoutSeconds = strict::optInt(j, "turnTimeoutSeconds").value_or(d.turnTimeoutSeconds);
    p.autoCircuitBreakOnRiskSignals =
        strict::optBool(j, "autoCircuitBreakOnRiskSignals").value_or(d.autoCircuitBreakOnRiskSignals);
    p.dailyBudgetUSD = strict::optDouble(j, "dailyBudgetUSD").value_or(d.dailyBudgetUSD);
    p.sessionBudgetUSD = strict::optDouble(j, "sessionBudgetUSD").value_or(d.sessionBudgetUSD);
    p.maxToolStepsPerTurn = strict::optInt(j, "maxToolStepsPerTurn").value_or(d.maxToolStepsPerTurn);
    out = p;
}

Json jsonDict(const SafetyPolicy& p) {
    return Json{
        {"enabled", p.enabled},
        {"serialize_per_account", p.serializePerAccount},
        {"min_interval_seconds", p.minIntervalSeconds},
        {"max_turns_per_minute", p.maxTurnsPerMinute},
        {"turn_timeout_seconds", p.turnTimeoutSeconds},
        {"auto_circuit_break_on_risk_signals", p.autoCircuitBreakOnRiskSignals},
        {"daily_budget_usd", p.dailyBudgetUSD},
        {"session_budget_usd", p.sessionBudgetUSD},
        {"max_tool_steps_per_turn", p.maxToolStepsPerTurn},
    };
}

AccountBucket accountBucketFrom(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
    case AgentKind::gemini:
    case AgentKind::geminiCLI:
        return AccountBucket::googleAgy;
    case AgentKind::codex:
    case AgentKind::gpt:
        return AccountBucket::openaiCodex;
    case AgentKind::claudeCode:
    case AgentKind::claudeAI:
        return AccountBucket::anthropicClaude;
    case AgentKind::hermes:
        return AccountBucket::hermes;
    case AgentKind::opencode:
        return AccountBucket::opencode;
    // A kind added to AgentKind without a case here lands in this bucket without notice, and
    // isCloudAccount then answers false for it.
    default:
        return AccountBucket::localCustom;
    }
}

std::string_view rawValue(AccountBucket bucket) {
    switch (bucket) {
    case AccountBucket::googleAgy:
        return "googleAgy";
    case AccountBucket::openaiCodex:
        return "openaiCodex";
    case AccountBucket::anthropicClaude:
        return "anthropicClaude";
    case AccountBucket::hermes:
        return "hermes";
    case AccountBucket::opencode:
        return "opencode";
    case AccountBucket::localCustom:
        return "localCustom";
    }
    // Reached only by a value outside the enumerators. With no default label above, compilers that
    // check enum switches can report a forgotten case.
    return "localCustom";
}

std::optional<AccountBucket> accountBucketFromRaw(std::string_view raw) {
    // Searches through rawValue itself, so the two directions cannot drift apart, but a bucket
    // left out of kAllAccountBuckets would not be found. The match is exact: "googleagy" gives
    // none.
    for (AccountBucket bucket : kAllAccountBuckets)
        if (rawValue(bucket) == raw) return bucket;
    return std::nullopt;
}

std::string_view displayName(AccountBucket bucket) {
    switch (bucket) {
    case AccountBucket::googleAgy:
        return "Google / Antigravity · Gemini";
    case AccountBucket::openaiCodex:
        return "OpenAI / ChatGPT · Codex";
    case AccountBucket::anthropicClaude:
        return "Anthropic / Claude";
    case AccountBucket::hermes:
        return "Hermes";
    case AccountBucket::opencode:
        return "OpenCode";
    case AccountBucket::localCustom:
        return "本地 / 自定义服务";
    }
    return "本地 / 自定义服务";
}

bool isCloudAccount(AccountBucket bucket) {
    return bucket != AccountBucket::localCustom;
}

} // namespace zerva
