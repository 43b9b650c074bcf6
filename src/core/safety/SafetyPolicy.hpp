#pragma once
// The user's pacing, time-out and budget policy for agent turns, stored in config.json under
// "safetyPolicy", and the upstream account bucket a turn is charged to.
// Plain values; no locking of their own.
#include "core/models/AgentKind.hpp"
#include "platform/Json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zerva {

struct SafetyPolicy {
    bool enabled = true;
    bool serializePerAccount = true;
    double minIntervalSeconds = 2.0;
    int64_t maxTurnsPerMinute = 10;
    int64_t turnTimeoutSeconds = 600;
    bool autoCircuitBreakOnRiskSignals = true;
    double dailyBudgetUSD = 0;       // 0: no daily budget
    double sessionBudgetUSD = 0;     // 0: no session budget
    int64_t maxToolStepsPerTurn = 0; // 0: no limit

    bool operator==(const SafetyPolicy&) const = default;
};

// Stored form: all nine keys are written. Reading accepts any subset (absent or null takes the default);
// a present value of the wrong type throws DecodeError.
void to_json(Json& j, const SafetyPolicy& policy);
void from_json(const Json& j, SafetyPolicy& policy);
// API form: the nine snake_case keys.
Json jsonDict(const SafetyPolicy& policy);

// The upstream account a turn is charged to; the five cloud buckets, then everything local or custom.
enum class AccountBucket { googleAgy, openaiCodex, anthropicClaude, hermes, opencode, localCustom };
inline constexpr std::array<AccountBucket, 6> kAllAccountBuckets = {
    AccountBucket::googleAgy, AccountBucket::openaiCodex, AccountBucket::anthropicClaude,
    AccountBucket::hermes,    AccountBucket::opencode,    AccountBucket::localCustom};

// The bucket of an agent kind: Google, OpenAI and Anthropic products share their vendor's bucket; Hermes and
// OpenCode have their own; every other kind is `localCustom`.
AccountBucket accountBucketFrom(AgentKind kind);
// The raw value: the case name ("googleAgy" ...).
std::string_view rawValue(AccountBucket bucket);
// The bucket whose raw value is exactly `raw`; none for any other text.
std::optional<AccountBucket> accountBucketFromRaw(std::string_view raw);
std::string_view displayName(AccountBucket bucket);
// Every bucket but `localCustom`; only cloud buckets are spaced and capped per minute.
bool isCloudAccount(AccountBucket bucket);

} // namespace zerva
