#include "core/safety/ProviderSafetyGuard.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

TEST(ProviderSafetyGuardTest, GrantsAtOnceUnlessCancelled) {
    ProviderSafetyGuard guard;
    SafetyPolicy policy;
    auto granted = guard.acquire(AgentKind::claudeCode, policy);
    ASSERT_TRUE(std::holds_alternative<SafetyPermit>(granted));
    EXPECT_EQ(std::get<SafetyPermit>(granted), (SafetyPermit{AccountBucket::anthropicClaude, true}));
    policy.enabled = false;
    EXPECT_FALSE(std::get<SafetyPermit>(guard.acquire(AgentKind::codex, policy)).enforced);

    std::stop_source stop;
    stop.request_stop();
    auto refused = guard.acquire(AgentKind::codex, policy, stop.get_token());
    ASSERT_TRUE(std::holds_alternative<SafetyError>(refused));
    EXPECT_EQ(std::get<SafetyError>(refused).kind, SafetyError::Kind::cancelled);
    EXPECT_EQ(std::get<SafetyError>(refused).description(), "请求已在排队等待期间取消。");
}

} // namespace
} // namespace zerva
