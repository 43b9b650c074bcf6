/*
 * Pins down when SessionContextCompactor::compact shortens a history and what is left of it. The
 * tests pass a message limit (14) and a size limit (26000, or 100 to force folding). Within both,
 * the messages come back converted; beyond either, a system summary stands before the last eight.
 */
#include "core/runtime/SessionContextCompactor.hpp"
#include "platform/Text.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using Role = PylonMessage::Role;

PylonMessage message(Role role, std::string content) {
    PylonMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Odd numbers are user messages and even ones assistant messages, so a label such as m21 also
// tells the role.
std::vector<PylonMessage> numbered(int count) {
    std::vector<PylonMessage> out;
    for (int i = 1; i <= count; ++i)
        out.push_back(message(i % 2 ? Role::user : Role::assistant, "m" + std::to_string(i)));
    return out;
}

// Passing 1 as from skips the summary.
std::vector<std::string> contents(const std::vector<NativeConversationMessage>& messages, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < messages.size(); ++i)
        out.push_back(messages[i].content);
    return out;
}

TEST(SessionContextCompactor, FourteenStayTheFifteenthCompacts) {
    auto kept = SessionContextCompactor::compact(numbered(14), 14, 26000);
    ASSERT_EQ(kept.size(), 14u);
    EXPECT_EQ(kept[0].role, NativeConversationRole::user);
    EXPECT_EQ(kept[1].role, NativeConversationRole::assistant);

    auto folded = SessionContextCompactor::compact(numbered(15), 14, 26000);
    // 15 messages less the 8 recent ones leave 7 to fold; the summary plus 8 makes 9.
    ASSERT_EQ(folded.size(), 9u);
    EXPECT_EQ(folded[0].role, NativeConversationRole::system);
    EXPECT_EQ(folded[0].content,
              "[历史对话自动压缩摘要 · 共 7 条]\n- 用户：m1\n- 助手：m2\n- 用户：m3\n- 助手：m4\n"
              "- 用户：m5\n- 助手：m6\n- 用户：m7");
    EXPECT_EQ(contents(folded, 1),
              (std::vector<std::string>{"m8", "m9", "m10", "m11", "m12", "m13", "m14", "m15"}));
}

TEST(SessionContextCompactor, FortyMessagesSummariseTheTwelveBeforeTheRecent) {
    auto folded = SessionContextCompactor::compact(numbered(40), 14, 26000);
    auto lines = Text::split(folded[0].content, '\n');
    // The header counts all 32 older messages, but only the last 12, m21 to m32, are quoted: 1 +
    // 12 lines.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "[历史对话自动压缩摘要 · 共 32 条]");
    EXPECT_EQ(lines[1], "- 用户：m21");
    EXPECT_EQ(lines[12], "- 助手：m32");
    EXPECT_EQ(contents(folded, 1).front(), "m33");
    EXPECT_EQ(contents(folded, 1).back(), "m40");
}

TEST(SessionContextCompactor, LongMessagesFilteringAndExcerpts) {
    std::string big(10000, 'x');
    auto three = SessionContextCompactor::compact(
        {message(Role::user, big), message(Role::assistant, big), message(Role::user, big)}, 14, 26000);
    // 30000 characters exceed 26000, yet all three messages are among the recent eight. The
    // summary therefore covers none, and the long texts stay whole.
    ASSERT_EQ(three.size(), 4u);
    EXPECT_EQ(three[0].content, "[历史对话自动压缩摘要 · 共 0 条]");
    EXPECT_EQ(three[3].content, big);

    // Tool, reasoning, system and blank messages are all filtered out, and no summary is made for
    // nothing.
    EXPECT_TRUE(SessionContextCompactor::compact({message(Role::tool, "t"), message(Role::reasoning, "r"),
                                                  message(Role::system, "s"), message(Role::user, " \n ")},
                                                 14, 26000)
                    .empty());

    std::vector<PylonMessage> history;
    history.push_back(message(Role::user, "  " + std::string(200, 'a') + "\nsecond line"));
    for (int i = 0; i < 8; ++i)
        history.push_back(message(Role::assistant, "r"));
    // Nine messages are under the count limit, so the size limit of 100 causes the folding. The
    // one older message is trimmed, reduced to its first line and cut from 200 to 180 characters.
    auto folded = SessionContextCompactor::compact(history, 14, 100);
    auto lines = Text::split(folded[0].content, '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "- 用户：" + std::string(180, 'a'));

    // Tool and reasoning messages between them never cause compaction.
    std::vector<PylonMessage> noisy = numbered(14);
    // The history now has 44 entries, but only 14 count.
    for (int i = 0; i < 30; ++i)
        noisy.push_back(message(Role::tool, "output"));
    EXPECT_EQ(SessionContextCompactor::compact(noisy, 14, 26000).size(), 14u);
}

} // namespace
} // namespace zerva
