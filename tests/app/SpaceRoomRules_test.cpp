// The rooms page's rules without a view: names, members, targets, hop steps, change counts, row kinds.
#include "app/presenters/SpaceMessageRows.hpp"
#include "app/presenters/SpaceRoomRules.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using namespace SpaceRoomRules;

// Calls the room rules and the message row builders directly with literal inputs and compares what
// they return, so no view model, window or event loop takes part. Several tests walk a table of
// cases, and the text streamed after an expectation tells which case failed. The member and target
// rules return a new collection, so a sequence of taps is played by feeding each result into the
// next call. The last test changes a field or two of a message or live state and rebuilds its row,
// which ties each difference in the row to those fields.
TEST(SpaceRoomRules, NewRoomNames) {
    // A typed name is trimmed and wins over the folder. One that is blank after trimming falls
    // back to the folder's last component plus a suffix, and without a folder to a fixed name.
    // "/p/acme/" must give the same name as "/p/acme", so a trailing slash may not produce an
    // empty component.
    struct Case {
        const char* typed;
        const char* cwd;
        const char* name;
    } cases[] = {{"", "/p/acme", "acme 协作群"},  {" \n ", "/p/acme/", "acme 协作群"},
                 {"", "", "协作空间"},            {"  架构评审 ", "/p/acme", "架构评审"},
                 {"\t评审\n", "", "评审"}};
    for (const Case& c : cases)
        EXPECT_EQ(newRoomName(c.typed, c.cwd), c.name) << "[" << c.typed << "] " << c.cwd;
    EXPECT_EQ(workspaceCaption(""), "隔离工作区");
    EXPECT_EQ(workspaceCaption("/home/u/src/acme-api"), "acme-api");
}

TEST(SpaceRoomRules, NewRoomsTakeTheFirstFourEnabledAgentsInOrder) {
    std::vector<AgentProfile> agents;
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        AgentProfile agent(id, AgentKind::codex);
        // "b" is disabled inside the first four places, so filtering has to come before the limit:
        // taking four first would leave only a, c, d. "f" is enabled but fifth, and stays out.
        agent.enabled = std::string(id) != "b";
        agents.push_back(agent);
    }
    EXPECT_EQ(newRoomMembers(agents), (std::vector<std::string>{"a", "c", "d", "e"}));
    for (AgentProfile& agent : agents)
        agent.enabled = false;
    EXPECT_TRUE(newRoomMembers(agents).empty());
}

TEST(SpaceRoomRules, MemberTogglesKeepOtherIdsAndTheirOrder) {
    const std::vector<std::string> members{"x", "codex", "ghost", "codex", "claude"};
    // Removing drops every occurrence; adding back appends at the end.
    const auto removed = toggledMember(members, "codex");
    EXPECT_EQ(removed, (std::vector<std::string>{"x", "ghost", "claude"}));
    EXPECT_EQ(toggledMember(removed, "codex"), (std::vector<std::string>{"x", "ghost", "claude", "codex"}));
    // Adding a non-member and removing it again restores the list.
    EXPECT_EQ(toggledMember(toggledMember(removed, "gemini"), "gemini"), removed);
}

TEST(SpaceRoomRules, TheHopStepperStaysWithinOneToTwenty) {
    // The step is added first and the sum is then clamped: 30 - 1 = 29 becomes 20, where clamping
    // first would give 19.
    struct Case {
        int64_t stored;
        int step;
        int64_t stored2;
    } cases[] = {{30, 1, 20}, {30, -1, 20}, {12, 1, 13}, {12, -1, 11}, {1, -1, 1}, {20, 1, 20}, {50, -1, 20}};
    for (const Case& c : cases)
        EXPECT_EQ(steppedHops(c.stored, c.step), c.stored2) << c.stored << " " << c.step;
}

TEST(SpaceRoomRules, ChangeCountCountsNonEmptyStatusLines) {
    EXPECT_EQ(changeCount("a\n\nb\n"), 2);
    EXPECT_EQ(changeCount(""), 0);
    EXPECT_EQ(changeCount(" M x"), 1);
    EXPECT_EQ(changeCount("\n\n"), 0);
}

// The composer's @-targets: each row taps a chip ("*" is "@全员") and names the set that results.
TEST(SpaceRoomRules, TargetPickerTable) {
    struct Case {
        std::vector<const char*> taps;
        std::set<std::string> chosen;
    } cases[] = {{{}, {}},
                 {{"codex"}, {"codex"}},
                 {{"codex", "claude"}, {"codex", "claude"}},
                 {{"codex", "codex"}, {}},
                 {{"codex", "claude", "codex"}, {"claude"}},
                 {{"codex", "claude", "*"}, {}},
                 {{"removed-member", "codex"}, {"removed-member", "codex"}},
                 {{"removed-member", "*", "codex"}, {"codex"}}};
    for (const Case& c : cases) {
        std::set<std::string> targets;
        // The "*" chip is played by assigning an empty set, the same state that tapping the last
        // chosen chip off leads to. An id that is no longer a member is kept like any other.
        for (const char* tap : c.taps)
            targets = std::string(tap) == "*" ? std::set<std::string>{} : toggledTarget(targets, tap);
        EXPECT_EQ(targets, c.chosen) << c.taps.size();
    }
}

TEST(SpaceRoomRules, RowsByKindWithHandOffsOnlyForHops) {
    SpaceMessage change;
    change.id = "m1";
    change.senderType = SpaceMessage::SenderType::system;
    change.senderID = "git-diff";
    change.content = "**1 file**";
    QVariantMap row = SpaceMessageRows::messageRow(change);
    EXPECT_EQ(row["kind"].toString(), "change");
    EXPECT_EQ(row["title"].toString(), "工作区变更 · Agent");
    change.triggeredBySenderName = "Codex";
    EXPECT_EQ(SpaceMessageRows::messageRow(change)["title"].toString(), "工作区变更 · Codex");
    // The sender id is compared with case, so this system message is no longer a change card and
    // falls back to a notice.
    change.senderID = "Git-Diff";
    EXPECT_EQ(SpaceMessageRows::messageRow(change)["kind"].toString(), "notice");

    SpaceMessage reply;
    reply.id = "m2";
    reply.senderType = SpaceMessage::SenderType::agent;
    reply.senderName = "Codex";
    reply.triggeredBySenderName = "Claude Code";
    reply.reasoning = "";
    row = SpaceMessageRows::messageRow(reply);
    EXPECT_EQ(row["kind"].toString(), "agent");
    EXPECT_EQ(row["iconKind"].toString(), "customAgent");
    EXPECT_EQ(row["handoff"].toString(), "");
    EXPECT_EQ(row["reasoning"].toString(), "");
    // The triggering name was already set above; only a depth above zero turns it into a hand-off
    // label.
    reply.hopDepth = 1;
    reply.senderKind = AgentKind::codex;
    row = SpaceMessageRows::messageRow(reply);
    EXPECT_EQ(row["handoff"].toString(), "接力自 Claude Code");
    EXPECT_EQ(row["iconKind"].toString(), "codex");

    SpaceLiveAgentState live;
    live.agentID = "codex";
    live.triggeredBy = "Claude Code";
    live.phase = SpaceAgentPhase::queued;
    row = SpaceMessageRows::liveRow(live);
    EXPECT_EQ(row["handoff"].toString(), "");
    EXPECT_TRUE(row["queued"].toBool());
    EXPECT_EQ(row["placeholder"].toString(), "已进入串行施工队列，前一位成员完成后自动接力…");
    live.hopDepth = 2;
    live.phase = SpaceAgentPhase::writing;
    row = SpaceMessageRows::liveRow(live);
    EXPECT_EQ(row["handoff"].toString(), "接力自 Claude Code");
    EXPECT_FALSE(row["queued"].toBool());
    EXPECT_EQ(row["placeholder"].toString(), "正在施工中…");
}

} // namespace
} // namespace zerva
