/*
 * Checks the two JSON forms of SafetyPolicy and the grouping of agent kinds into account buckets.
 * The stored form is decoded from text and encoded back: a missing or null key falls back to its
 * default, while a value of the wrong type rejects the whole record. The form built by jsonDict is
 * compared key by key with its snake_case names. The bucket tests walk kAllAgentKinds and
 * kAllAccountBuckets, so the tables here have to agree with those lists in content, and for
 * buckets also in order.
 */
#include "core/safety/SafetyPolicy.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace zerva;

TEST(SafetyPolicy, MissingAndNullKeysTakeDefaults) {
    for (const char* text :
         {"{}", R"({"enabled": null, "maxTurnsPerMinute": null, "minIntervalSeconds": null})"}) {
        SafetyPolicy p = Json::parse(text).get<SafetyPolicy>();
        EXPECT_TRUE(p.enabled);
        EXPECT_TRUE(p.serializePerAccount);
        EXPECT_EQ(p.minIntervalSeconds, 2.0);
        EXPECT_EQ(p.maxTurnsPerMinute, 10);
        EXPECT_EQ(p.turnTimeoutSeconds, 600);
        EXPECT_TRUE(p.autoCircuitBreakOnRiskSignals);
        EXPECT_EQ(p.dailyBudgetUSD, 0);
        EXPECT_EQ(p.sessionBudgetUSD, 0);
        EXPECT_EQ(p.maxToolStepsPerTurn, 0);
        // The literals above pin the defaults; this comparison pins that decoding and default
        // construction give the same policy, so the two cannot drift apart.
        EXPECT_EQ(p, SafetyPolicy{});
    }
}

TEST(SafetyPolicy, RoundTripWritesAllNineKeys) {
    // These nine values all differ from the defaults, so a key lost in writing or reading would
    // come back as its default and break the equality below.
    SafetyPolicy p{false, false, 0.5, 3, 45, false, 12.5, 1.25, 7};
    Json j = p;
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j.get<SafetyPolicy>(), p);
    // Each field takes part in equality.
    SafetyPolicy q = p;
    q.maxToolStepsPerTurn = 8;
    EXPECT_NE(q, p);
}

TEST(SafetyPolicy, TheApiFormHasTheNineSnakeCaseKeys) {
    SafetyPolicy p{false, true, 1.5, 4, 90, false, 2.25, 0.5, 3};
    EXPECT_EQ(jsonDict(p), (Json{{"enabled", false},
                                 {"serialize_per_account", true},
                                 {"min_interval_seconds", 1.5},
                                 {"max_turns_per_minute", 4},
                                 {"turn_timeout_seconds", 90},
                                 {"auto_circuit_break_on_risk_signals", false},
                                 {"daily_budget_usd", 2.25},
                                 {"session_budget_usd", 0.5},
                                 {"max_tool_steps_per_turn", 3}}));
    // Comparing JSON numbers by value need not tell 4 from 4.0, so the integer form is checked on
    // its own.
    EXPECT_TRUE(jsonDict(p)["max_turns_per_minute"].is_number_integer());
}

TEST(SafetyPolicy, WrongTypeFailsTheRecord) {
    // Nothing is coerced: 1 is no bool, "600" no number, 2.5 no integer and an array no record.
    // Only null is let through as a default.
    for (const char* text : {R"({"enabled": 1})", R"({"turnTimeoutSeconds": "600"})",
                             R"({"maxTurnsPerMinute": 2.5})", R"({"dailyBudgetUSD": "5"})", R"([])"}) {
        EXPECT_THROW(Json::parse(text).get<SafetyPolicy>(), DecodeError) << text;
    }
}

TEST(AccountBucket, EveryKindMapsToItsVendorBucket) {
    std::map<AccountBucket, std::vector<AgentKind>> expected = {
        {AccountBucket::googleAgy, {AgentKind::antigravity, AgentKind::gemini, AgentKind::geminiCLI}},
        {AccountBucket::openaiCodex, {AgentKind::codex, AgentKind::gpt}},
        {AccountBucket::anthropicClaude, {AgentKind::claudeCode, AgentKind::claudeAI}},
        {AccountBucket::hermes, {AgentKind::hermes}},
        {AccountBucket::opencode, {AgentKind::opencode}},
    };
    // The five lists hold 3 + 2 + 2 + 1 + 1 = 9 kinds. With the 16 below that fixes the total at
    // 25, so a newly added kind fails here until the counts are updated.
    size_t cloudKinds = 0;
    for (AgentKind kind : kAllAgentKinds) {
        AccountBucket want = AccountBucket::localCustom;
        for (const auto& [bucket, kinds] : expected)
            if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) want = bucket;
        if (want != AccountBucket::localCustom) ++cloudKinds;
        EXPECT_EQ(accountBucketFrom(kind), want) << rawValue(kind);
    }
    EXPECT_EQ(cloudKinds, 9u);
    EXPECT_EQ(kAllAgentKinds.size() - cloudKinds, 16u); // every other kind is local or custom
}

TEST(AccountBucket, SixBucketsInOrderWithTheirNames) {
    struct Row {
        const char* raw;
        const char* display;
        bool cloud;
    };
    const Row rows[] = {{"googleAgy", "Google / Antigravity · Gemini", true},
                        {"openaiCodex", "OpenAI / ChatGPT · Codex", true},
                        {"anthropicClaude", "Anthropic / Claude", true},
                        {"hermes", "Hermes", true},
                        {"opencode", "OpenCode", true},
                        {"localCustom", "本地 / 自定义服务", false}};
    // Must stop the test on a mismatch, because the loop indexes kAllAccountBuckets by the row
    // number.
    ASSERT_EQ(kAllAccountBuckets.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        AccountBucket bucket = kAllAccountBuckets[i];
        EXPECT_EQ(rawValue(bucket), rows[i].raw);
        EXPECT_EQ(displayName(bucket), rows[i].display);
        EXPECT_EQ(isCloudAccount(bucket), rows[i].cloud);
        EXPECT_EQ(accountBucketFromRaw(rows[i].raw), bucket);
    }
    // Raw names match exactly: other casing, the snake_case spelling and the empty string give no
    // bucket instead of falling back to localCustom.
    for (const char* raw : {"", "LocalCustom", "local_custom", "all"})
        EXPECT_EQ(accountBucketFromRaw(raw), std::nullopt) << raw;
}
