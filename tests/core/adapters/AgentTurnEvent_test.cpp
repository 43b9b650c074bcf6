/*
 * Pins down the JSON forms and the equality rules of the value types that describe an agent turn.
 * The JSON checks compare parsed documents, so key order does not matter but a missing or extra
 * key fails the test. The other checks show which differences between two values must stay visible
 * to code that compares them.
 */
#include "core/adapters/AgentTurnEvent.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

TEST(AgentPromptOptionTest, JsonFormCarriesTheIdTwiceAndDescriptionOnlyWhenSet) {
    // The id is written a second time as "value". An empty description drops its key instead of
    // writing an empty string.
    EXPECT_EQ(AgentPromptOption({"a", "Alpha", ""}).jsonDict(),
              Json::parse(R"({"id":"a","value":"a","label":"Alpha"})"));
    EXPECT_EQ(AgentPromptOption({"b", "Beta", "why"}).jsonDict(),
              Json::parse(R"({"id":"b","value":"b","label":"Beta","description":"why"})"));
}

TEST(PendingInteractionSnapshotTest, QuestionAndApprovalJsonForms) {
    PendingInteractionSnapshot question{"q1",
                                        PendingInteractionSnapshot::Kind::question,
                                        "s1",
                                        "claude-code",
                                        "AskUserQuestion",
                                        "标题",
                                        "Which one?",
                                        "",
                                        {},
                                        true,
                                        false};
    // The id appears again under a key named for the kind, here question_id, and the reason "Which
    // one?" is repeated as "question". An empty summary and an empty option list are still
    // written.
    EXPECT_EQ(question.jsonDict(), Json::parse(R"({
        "id":"q1","request_id":"q1","question_id":"q1","kind":"question","session_id":"s1",
        "agent_id":"claude-code","tool_name":"AskUserQuestion","title":"标题","reason":"Which one?",
        "question":"Which one?","summary":"","options":[],"allow_multiple":true,"allow_free_text":false})"));

    PendingInteractionSnapshot approval{"a1",
                                        PendingInteractionSnapshot::Kind::approval,
                                        "s1",
                                        "x",
                                        "Bash",
                                        "Bash",
                                        "needs a shell",
                                        "ls",
                                        {},
                                        false,
                                        false};
    // An approval leaves out question, options and both allow flags, although the snapshot has
    // members for them.
    EXPECT_EQ(approval.jsonDict(), Json::parse(R"({
        "id":"a1","request_id":"a1","approval_id":"a1","kind":"approval","session_id":"s1","agent_id":"x",
        "tool_name":"Bash","title":"Bash","reason":"needs a shell","summary":"ls"})"));
}

TEST(PendingInteractionSnapshotTest, KindParsesExactly) {
    EXPECT_EQ(PendingInteractionSnapshot::kindFrom("approval"), PendingInteractionSnapshot::Kind::approval);
    EXPECT_EQ(PendingInteractionSnapshot::kindFrom("question"), PendingInteractionSnapshot::Kind::question);
    // Matching is case-sensitive, and an unknown word gives nullopt rather than a default kind.
    EXPECT_EQ(PendingInteractionSnapshot::kindFrom("Question"), std::nullopt);
}

TEST(AgentTurnEventTest, EqualityDistinguishesAbsentFromZeroOrEmpty) {
    // A cost of 0.0 is a reported cost, while nullopt means none was reported, so the two must not
    // compare equal.
    EXPECT_NE(E(E::Usage{1, 2, std::nullopt, std::nullopt}), E(E::Usage{1, 2, 0.0, std::nullopt}));
    EXPECT_EQ(E(E::Usage{1, 2, 0.5, "m"}), E(E::Usage{1, 2, 0.5, "m"}));
    // A turn that completed without a text differs from one that completed with an empty text.
    EXPECT_NE(E::completed(), E::completed(""));
    EXPECT_NE(E::textDelta("a"), E::reasoningDelta("a"));
    EXPECT_TRUE(E::failed("x").isTerminal());
    EXPECT_FALSE(E::textDelta("x").isTerminal());
}

TEST(ActiveRunSnapshotTest, IdentityIsTheSessionButEqualityComparesTheStart) {
    // The copy differs from the original in its start time alone, so the last two checks show that
    // id() ignores that field while equality does not.
    ActiveRunSnapshot a{"s1", "a", "A", AgentKind::claudeCode, "~/p", "hi", Dates::fromUnixSeconds(1)};
    ActiveRunSnapshot b = a;
    b.startedAt = Dates::fromUnixSeconds(2);
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

} // namespace
} // namespace zerva
