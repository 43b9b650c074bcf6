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
    return "localCustom";
}

} // namespace zerva
