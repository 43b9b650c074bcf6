/*
 * Checks, by tables of texts and expected results, how message text is turned into the agents it
 * addresses. The functions under test are static, so no engine, room or folder is needed: a text,
 * a candidate list, the speaker's id and a flag for honouring everyone-words go in, ids and an
 * "all" flag come out. Two helpers are tested by themselves: the search for the first whole
 * occurrence of an alias, and the removal of markdown in which a mention does not count.
 */
#include "core/spaces/SpaceOrchestrator.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

AgentProfile agent(std::string id, AgentKind kind, std::string name) {
    AgentProfile profile(std::move(id), kind);
    profile.displayName = std::move(name);
    return profile;
}

// Holds no claudeAI agent, which the "@claude" row of the parsing table relies on. The test that
// needs one adds it to a copy.
const std::vector<AgentProfile> kTeam = {
    agent("codex", AgentKind::codex, "Codex"),
    agent("claude-code", AgentKind::claudeCode, "Claude Code"),
    agent("helper", AgentKind::customAgent, "小助手"),
    agent("gem", AgentKind::geminiCLI, "Gemini CLI"),
};

TEST(SpaceMentions, ParsingTable) {
    using Ids = std::vector<std::string>;
    struct Case {
        std::string text;
        Ids ids;
        bool all;
    };
    // Ids are expected in order of first appearance in the text, not in team order, and once
    // however often an agent is named.
    const std::vector<Case> cases = {
        {"@codex 看一下", {"codex"}, false},
        {"@CODEX, then @Claude-Code", {"codex", "claude-code"}, false},
        {"@claude-code first, later @codex", {"claude-code", "codex"}, false},
        {"@claude please", {"claude-code"}, false}, // no claudeAI among the candidates
        {"请 @Claude Code 和 @小助手 处理", {"claude-code", "helper"}, false},
        {"@小助手。谢谢", {"helper"}, false},
        {"@gemini-cli and @geminicli and @gem", {"gem"}, false},
        {"@geminiCLI", {"gem"}, false}, // the kind's raw value
        {"```\n@codex\n```\n`@claude` > no", {}, false},
        {"> @codex quoted\n  \t> @helper\nreal", {}, false},
        {"mail me at bob@codex.dev", {}, false},
        {"x@codex", {}, false},
        {"@codex1 @codex- @codex_x", {}, false},
        {"@codex。", {"codex"}, false},
        {"（@codex）", {"codex"}, false},
        {"@codex @codex @codex", {"codex"}, false},
        {"@all", {}, true},
        {"`@all` 不算", {}, false},
        {"好的 @所有人 @codex", {"codex"}, true},
        {"@全员", {}, true},
        {"@EveryOne", {}, true},
        {"@allen", {}, false},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        SpaceOrchestrator::Mentions got =
            SpaceOrchestrator::parseMentionedAgentIDs(c.text, kTeam, std::nullopt, true);
        EXPECT_EQ(got.agentIDs, c.ids) << c.text;
        EXPECT_EQ(got.mentionsAll, c.all) << c.text;
    }
}

TEST(SpaceMentions, HandOffsExcludeTheSpeakerAndIgnoreEveryone) {
    // The speaker is matched without regard to case, so "CODEX" leaves out the agent "codex".
    auto got = SpaceOrchestrator::parseMentionedAgentIDs("@all @Codex @claude-code", kTeam, "CODEX", false);
    EXPECT_FALSE(got.mentionsAll);
    EXPECT_EQ(got.agentIDs, std::vector<std::string>{"claude-code"});
}

TEST(SpaceMentions, ClaudeMeansTheChatProductWheneverOneTakesPart) {
    std::vector<AgentProfile> both = kTeam;
    both.push_back(agent("claude", AgentKind::claudeAI, "Claude"));
    EXPECT_EQ(SpaceOrchestrator::parseMentionedAgentIDs("@CLAUDE", both, std::nullopt, true).agentIDs,
              std::vector<std::string>{"claude"});
    // Also when the chat product is the speaker and so no target itself.
    EXPECT_TRUE(SpaceOrchestrator::parseMentionedAgentIDs("@claude", both, "claude", false).agentIDs.empty());
}

TEST(SpaceMentions, EqualPositionsKeepCandidateOrderAndShortAliasesAreSkipped) {
    // "@same" matches both twins at offset 0, so the list order b, a decides and not the order of
    // the ids.
    std::vector<AgentProfile> twins = {agent("b", AgentKind::customAgent, "Same"),
                                       agent("a", AgentKind::customAgent, "Same"),
                                       agent("", AgentKind::customAgent, "")};
    // "@b" and "@a" pass (two characters); the third agent's "@" alone is too short.
    EXPECT_EQ(SpaceOrchestrator::parseMentionedAgentIDs("@same @", twins, std::nullopt, true).agentIDs,
              (std::vector<std::string>{"b", "a"}));
}

TEST(SpaceMentions, FirstMentionRangeSkipsRejectedOccurrences) {
    using Range = std::optional<std::pair<size_t, size_t>>;
    // Ranges are byte offsets with an exclusive end. The "@amp" at 1 follows a letter and the one
    // at 6 runs on into "s", so the one at 12 counts.
    EXPECT_EQ(SpaceOrchestrator::firstMentionRange("@amp", "a@amp @amps @amp!"), Range({12, 16}));
    EXPECT_EQ(SpaceOrchestrator::firstMentionRange("@amp", ""), Range());
    EXPECT_EQ(SpaceOrchestrator::firstMentionRange("@amp", "@amp_"), Range());
    // The Chinese character takes three UTF-8 bytes, hence the start at 3. Unlike a Latin letter,
    // it does not reject the mention beside it.
    EXPECT_EQ(SpaceOrchestrator::firstMentionRange("@amp", "中@amp中"), Range({3, 7}));
}

TEST(SpaceMentions, StrippingRemovesCodeAndQuotedLines) {
    // The fenced block and the inline code each become one space, which keeps "a" and "b" apart.
    // The quoted line goes together with its line break.
    EXPECT_EQ(SpaceOrchestrator::stripNonMentionMarkdown("a```x\ny```b `c` d\n > q\nend"), "a b   d\nend");
}

} // namespace
} // namespace zerva
