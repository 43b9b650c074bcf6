#include "DriverTestSupport.hpp"
#include "core/adapters/CodexAppServerSessionAdapter.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

AgentProfile appServerCodex() {
    AgentProfile a("codex", AgentKind::codex);
    a.mode = AgentAdapterMode::codexExec;
    a.supportsWorkspaces = false; // always the app-server path
    a.defaultModel = "";
    a.binaryPath = testing::kFixtures + "/fake-codex-app-server";
    return a;
}

// The default driver of the coordinator runs the turn through the bridge; the fake server streams text,
// asks for one approval and one answer, and completes once both come back through the pending table.
TEST(CodexAppServerSessionAdapterTest, TurnRunsThroughTheBridgeAndItsCards) {
    testing::TempHome home;
    testing::TempDir work;
    auto coordinator = AgentExecutionCoordinator::make();
    PylonSession session;
    session.id = "s-app";
    session.cwd = work.path().string();

    std::vector<PendingInteractionSnapshot> seenPending;
    std::vector<bool> resolved;
    auto react = [&](const E& e) {
        if (const auto* approval = e.as<E::ApprovalRequest>()) {
            auto pending = coordinator->listPendingInteractions("s-app", "codex");
            seenPending.insert(seenPending.end(), pending.begin(), pending.end());
            resolved.push_back(coordinator->resolveApproval(approval->id, true, std::nullopt).has_value());
        } else if (const auto* question = e.as<E::QuestionPrompt>()) {
            resolved.push_back(coordinator->resolveQuestion(question->id, {"Red"}, std::nullopt).has_value());
        }
    };
    auto events = testing::runTurn(*coordinator, session, appServerCodex(), "list", react);

    ASSERT_EQ(events.size(), 8u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], E::externalSessionID("th-new"));
    EXPECT_EQ(events[1], E::textDelta("Hello"));
    EXPECT_EQ(events[2], E::toolStart("c1", "执行命令"));
    ASSERT_TRUE(events[3].is<E::ApprovalRequest>());
    std::string approvalID = events[3].as<E::ApprovalRequest>()->id;
    EXPECT_EQ(events[3].as<E::ApprovalRequest>()->summary, "ls");
    // Answered from the event itself, so each card is resolved before the next request arrives; the
    // answer announced that, the bridge says it no second time.
    ASSERT_TRUE(events[4].is<E::QuestionPrompt>());
    EXPECT_EQ(events[5], E::toolComplete("c1", "执行命令", "a.txt\n"));
    EXPECT_EQ(events[6], E::textDelta("\n\nDone"));
    EXPECT_EQ(events[7], E::completed());

    ASSERT_EQ(seenPending.size(), 1u);
    EXPECT_EQ(seenPending[0].kind, PendingInteractionSnapshot::Kind::approval);
    EXPECT_EQ(seenPending[0].id, approvalID);
    EXPECT_EQ(resolved, (std::vector<bool>{true, true}));
    EXPECT_TRUE(coordinator->listPendingInteractions("s-app").empty());
}

} // namespace
} // namespace zerva
