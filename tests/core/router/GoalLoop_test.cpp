// The verify command at the end of a live-channel turn: rounds fed back until it passes or the limit is
// reached, what the socket sees, what is stored and pushed.
#include "PromptFixture.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

using GoalLoop = PromptRouterTest;

// The parameters of a prompt.submit with a verify command. `rounds` limits how often the command
// runs, not how many turns are added: with 1 it runs once and nothing is fed back. No script is
// registered for the text, so the fixture's default reply answers it.
Json goalParams(const std::string& sessionID, const std::string& command, int rounds) {
    return {{"session_id", sessionID},
            {"text", "make it pass"},
            {"goal_verify_command", command},
            {"goal_max_rounds", rounds}};
}

std::vector<std::string> toolNames(ChannelSink& sink, const std::string& type) {
    std::vector<std::string> names;
    for (const Json& payload : sink.payloads(type))
        names.push_back(payload["name"]);
    return names;
}

} // namespace

TEST_F(GoalLoop, AFailedRoundIsFedBackAndTheNextPassStoresAndPushes) {
    auto sink = connect("S1");
    PylonSession session = newSession();
    // Fails on its first run and passes on its second: the first finds no marker, creates it,
    // prints and exits 1, the second finds the file and exits 0 in silence. The path is relative,
    // so both runs must share a working directory.
    const std::string command = "test -f marker || { touch marker; echo not yet; exit 1; }";
    submit(sink, 1, goalParams(session.id, command, 3));
    ASSERT_TRUE(sink->waitFor("turn.completed"));

    EXPECT_EQ(toolNames(*sink, "tool.start"),
              (std::vector<std::string>{"自动验收 #1/3: " + command, "自动验收 #2/3: " + command}));
    EXPECT_EQ(toolNames(*sink, "tool.complete"),
              (std::vector<std::string>{"自动验收 #1/3 (exit 1)", "自动验收 #2/3 (exit 0)"}));
    EXPECT_EQ(sink->payloads("tool.complete")[0]["output"], "not yet");
    EXPECT_EQ(sink->payloads("tool.complete")[1]["tool_call_id"], "goal-verify-2");
    // The fed-back round ends without its own completion.
    EXPECT_EQ(sink->payloads("turn.completed").size(), 1u);

    // A copy taken under the lock. The size is asserted because the second entry is read below.
    std::vector<std::string> prompts = promptsRun();
    ASSERT_EQ(prompts.size(), 2u);
    // The fed-back prompt is compared whole: the round that failed, its exit code, the command and
    // its trimmed output.
    EXPECT_EQ(prompts[1], "[自动验收第 1/3 轮未通过 · exit 1]\n验收命令：`" + command +
                              "`\n失败输出摘要：\n```\nnot yet\n```\n请分析以上错误并修复代码，完成后我将自动再次验收。");
    // The driver stores a turn's prompt and settings under one lock, so index 1 is the fed-back
    // turn in both lists. That turn leads to the second run of the command, hence "2".
    EXPECT_EQ(settings[1].at("_goal_round"), "2");

    // One text serves twice: as the stored system message and as the body of the push.
    const std::string passed = "✅ 自动验收通过（第 2/3 轮，`" + command + "` 返回 0）。";
    PylonSession stored = *sessionStore->get(session.id);
    std::vector<std::string> systemTexts;
    for (const PylonMessage& m : stored.messages)
        if (m.role == PylonMessage::Role::system) systemTexts.push_back(m.content);
    // Comparing the whole list also shows that the failed first round stored no system message.
    EXPECT_EQ(systemTexts, std::vector<std::string>{passed});
    // Other alerts may have been pushed as well, so one full match is enough. "Fake" in the title
    // is the display name the fixture gives its agent.
    bool pushedPass = false;
    for (const ZeroKnowledgePushAlert& alert : pushed())
        pushedPass |= alert.title == "✅ Fake 自动验收通过" && alert.body == passed &&
                      alert.category == ZeroKnowledgePushAlert::Category::completed;
    EXPECT_TRUE(pushedPass);
}

TEST_F(GoalLoop, ACommandThatNeverPassesRunsOncePerRoundUpToTheLimit) {
    struct Case {
        int rounds;
        size_t turns; // turns run: the first plus one per feedback
    };
    // With a limit of 3 the turn fails #1, is fed back, fails #2, is fed back and fails #3, which
    // makes three turns and three runs. With a limit of 1 the first failure is already the last.
    for (const Case& c : {Case{3, 3}, Case{1, 1}}) {
        SCOPED_TRACE(c.rounds);
        auto sink = connect("S" + std::to_string(c.rounds));
        PylonSession session = newSession();
        // The fixture keeps its prompts across both cases, so the second starts with the three of
        // the first and only the difference counts.
        const size_t before = promptsRun().size();
        submit(sink, 1, goalParams(session.id, "echo boom >&2; exit 3", c.rounds));
        ASSERT_TRUE(sink->waitFor("turn.completed"));
        EXPECT_EQ(promptsRun().size() - before, c.turns);
        EXPECT_EQ(sink->payloads("tool.complete").size(), c.turns);
        // Standard error alone: the joining line break is trimmed away.
        EXPECT_EQ(sink->payloads("tool.complete").back()["output"], "boom");
        EXPECT_EQ(sink->payloads("turn.completed").size(), 1u);
        const PylonSession stored = *sessionStore->get(session.id);
        // Running out of rounds stores no system message, unlike a pass.
        for (const PylonMessage& m : stored.messages)
            EXPECT_NE(m.role, PylonMessage::Role::system);
    }
    // Counted after both cases, since the log is shared too: one entry for each case that ran out
    // of rounds.
    size_t warnings = 0;
    for (const PylonLogEntry& entry : logged())
        if (entry.source == "GoalLoop") ++warnings;
    EXPECT_EQ(warnings, 2u);
}

TEST_F(GoalLoop, RemoteAgentsAndPromptsWithoutACommandRunNothing) {
    // Makes the fixture's only agent remote. The active ID has to equal the profile's ID for the
    // target to be selected.
    configStore->update([](ZervaConfig& c) {
        RemoteTargetProfile box;
        box.id = "ssh:dev@box";
        box.transport = RemoteTargetProfile::TransportKind::ssh;
        box.sshHost = "box";
        box.sshUser = "dev";
        c.agents[0].remoteTargets = {box};
        c.agents[0].activeRemoteTargetID = "ssh:dev@box";
    });
    auto sink = connect("S1");
    PylonSession session = newSession();
    submit(sink, 1, goalParams(session.id, "touch ran", 3));
    ASSERT_TRUE(sink->waitFor("turn.completed"));
    EXPECT_TRUE(sink->payloads("tool.start").empty());
    // The session's directory is home, so a command run there would have left this file.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "ran"));
}
