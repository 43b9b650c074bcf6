// What the chat page derives from the view model's records: the agents offered and shown, the session
// subtitles and the cards of the current session.
#include "app/presenters/PlaygroundRules.hpp"
#include "app/support/AppTest.hpp"

namespace zerva {
namespace {

using PlaygroundRulesTest = test::AppTest;
namespace R = PlaygroundRules;

// An empty name makes the id double as the display name, so a test that cares about the shown name
// has to pass one that differs from the id.
QVariantMap agent(const QString& id, bool enabled, const QString& name = {}) {
    return {{"id", id}, {"displayName", name.isEmpty() ? id : name}, {"enabled", enabled}, {"kind", "codex"}};
}

// Builds a full session record: the message list has as many entries as asked for, with ids "0",
// "1" and so on. It carries no messageCount key, so a test of listed summaries must insert that
// itself. The title stays empty.
QVariantMap session(const QString& id, const QString& agentID, const QString& cwd, int messages) {
    QVariantList list;
    for (int i = 0; i < messages; ++i)
        list << QVariantMap{{"id", QString::number(i)}, {"role", "user"}, {"content", "x"}};
    return {{"id", id}, {"agentID", agentID}, {"cwd", cwd}, {"title", ""}, {"messages", list}};
}

// Keeps the order of the list, and a record without an id gives an empty string instead of being
// skipped, so comparing the result checks order and size as well as membership.
QStringList ids(const QVariantList& records) {
    QStringList out;
    for (const QVariant& record : records)
        out << record.toMap().value("id").toString();
    return out;
}

TEST_F(PlaygroundRulesTest, EnabledAgentsFallBackToAllAndTheActiveAgentToTheFirstEnabled) {
    // With nobody enabled the rule returns the whole list, not an empty one.
    const QVariantList none{agent("a", false), agent("b", false)};
    const QVariantList one{agent("a", false), agent("b", true), agent("c", false)};
    EXPECT_EQ(ids(R::enabledAgents(none)), (QStringList{"a", "b"}));
    EXPECT_EQ(ids(R::enabledAgents(one)), (QStringList{"b"}));

    EXPECT_EQ(R::activeAgent(one, "c").toMap().value("id"), "c"); // a chosen agent, enabled or not
    // "a" comes first in the list but is disabled, so getting "b" shows that the fallback looks
    // for the first enabled agent, not the first record.
    EXPECT_EQ(R::activeAgent(one, "ghost").toMap().value("id"), "b");
    EXPECT_EQ(R::activeAgent(one, "B").toMap().value("id"), "b"); // exact ids only: "B" names nothing
    // No agents at all gives an invalid QVariant, which a caller can tell apart from a record with
    // empty fields.
    EXPECT_FALSE(R::activeAgent({}, "a").isValid());
}

TEST_F(PlaygroundRulesTest, TheSessionAgentIsTheListedSessionsOwnElseTheActiveAgent) {
    const QVariantList agents{agent("a", true), agent("b", true)};
    // "s2" is listed but names an agent that is not in the list, as a session does when its agent
    // has been removed.
    const QVariantList sessions{session("s1", "b", "", 0), session("s2", "deleted", "", 0)};
    EXPECT_EQ(R::currentSessionAgent(agents, sessions, "s1", "a").toMap().value("id"), "b");
    EXPECT_EQ(R::currentSessionAgent(agents, sessions, "s2", "a").toMap().value("id"), "a");
    EXPECT_EQ(R::currentSessionAgent(agents, sessions, "not-listed", "a").toMap().value("id"), "a");
    // The active agent here is the second record, so the result has to come from the last argument
    // and not from the head of the list.
    EXPECT_EQ(R::currentSessionAgent(agents, sessions, "", "b").toMap().value("id"), "b");
}

TEST_F(PlaygroundRulesTest, SessionSubtitles) {
    // The display name differs from the id, so "Reviewer" in a subtitle proves the lookup, while
    // "gone" below is an id with no record and is shown as it is.
    const QVariantList agents{agent("r", true, "Reviewer")};
    struct Case {
        QString agentID, cwd;
        int messages;
        QString expected;
    };
    // With messages the subtitle is the folder, or the agent when there is no folder, then the
    // count. Without messages it is the agent, then the folder if there is one. So "/Users/me/web"
    // gives "web · 12 条" at 12 messages and "Reviewer · web" at 0.
    const std::vector<Case> cases{
        {"r", "/Users/me/web", 12, "web · 12 条"},  {"r", "", 12, "Reviewer · 12 条"},
        {"r", "/Users/me/web", 0, "Reviewer · web"}, {"r", "", 0, "Reviewer"},
        {"r", "/Users/me/web/", 1, "web · 1 条"},    {"gone", "", 0, "gone"},
        {"gone", "~/p", 0, "gone · p"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(R::sessionSubtitle(session("s", c.agentID, c.cwd, c.messages), agents), c.expected)
            << c.cwd.toStdString() << " " << c.messages;

    // A listed summary carries no messages, only their count, which wins over the (empty) list.
    for (const auto& [count, expected] : std::vector<std::pair<int, QString>>{{2, "web · 2 条"}, {0, "Reviewer · web"}}) {
        // The list is empty in both rounds, so "2 条" can only come from messageCount, and a count
        // of 0 takes the form without messages.
        QVariantMap summary = session("s", "r", "/Users/me/web", 0);
        summary.insert("messageCount", count);
        EXPECT_EQ(R::sessionSubtitle(summary, agents), expected) << count;
    }
}

TEST_F(PlaygroundRulesTest, LastPathComponentsAndBlankText) {
    EXPECT_EQ(R::lastPathComponent("~/Projects/acme-api"), "acme-api");
    // Any number of trailing slashes is ignored, but a path that is nothing but the root stays "/"
    // instead of becoming empty.
    EXPECT_EQ(R::lastPathComponent("/home/me/web//"), "web");
    EXPECT_EQ(R::lastPathComponent("/"), "/");
    EXPECT_EQ(R::lastPathComponent("~"), "~");
    EXPECT_FALSE(R::hasText(" \n\t "));
    EXPECT_TRUE(R::hasText(" a\n"));
}

TEST_F(PlaygroundRulesTest, CardsAreTheCurrentSessionsOnlyWithTheirFallbackTexts) {
    const QVariantList approvals{
        QVariantMap{{"id", "p1"}, {"sessionID", "S"}, {"toolName", "Bash"}, {"title", ""}, {"reason", ""},
                    {"summary", ""}},
        QVariantMap{{"id", "p2"}, {"sessionID", "s"}, {"toolName", "Bash"}, {"title", "t"}, {"reason", "r"}},
        QVariantMap{{"id", "p3"}, {"sessionID", "S"}, {"toolName", "Edit"}, {"title", "改文件"},
                    {"reason", "会覆盖"}, {"summary", "a.txt"}},
    };
    // "p2" differs from the wanted session only in letter case, so it drops out, and the two that
    // remain keep their order.
    const QVariantList cards = R::approvalCards(approvals, "S");
    ASSERT_EQ(ids(cards), (QStringList{"p1", "p3"})); // exact session ids, list order
    // An empty title is replaced by a fixed sentence. The detail starts with the tool and gains "
    // · " and the reason only when there is one: "工具：Bash" for p1, "工具：Edit · 会覆盖" for p3.
    EXPECT_EQ(cards[0].toMap().value("title"), "需要授权高风险操作");
    EXPECT_EQ(cards[0].toMap().value("detail"), "工具：Bash");
    EXPECT_EQ(cards[0].toMap().value("summary"), "");
    EXPECT_EQ(cards[1].toMap().value("title"), "改文件");
    EXPECT_EQ(cards[1].toMap().value("detail"), "工具：Edit · 会覆盖");
    EXPECT_TRUE(R::approvalCards(approvals, "").isEmpty()); // no session, no cards

    const QVariantList questions{QVariantMap{
        {"id", "q1"},
        {"sessionID", "S"},
        {"title", ""},
        {"question", "哪个？"},
        {"options", QVariantList{QVariantMap{{"id", "o1"}, {"value", "o1"}, {"label", "一"}, {"description", "d"}}}},
        {"allowMultiple", true},
        {"allowFreeText", true}}};
    const QVariantList asked = R::questionCards(questions, "S");
    ASSERT_EQ(asked.size(), 1);
    const QVariantMap card = asked[0].toMap();
    EXPECT_EQ(card.value("title"), "Agent 等待确认");
    EXPECT_EQ(card.value("question"), "哪个？");
    // The maps are compared whole, so an option must be cut down to its id and label; passing
    // "value" or "description" through would fail here.
    EXPECT_EQ(card.value("options"), (QVariantList{QVariantMap{{"id", "o1"}, {"label", "一"}}}));
    EXPECT_EQ(card.value("allowFreeText"), true);
    EXPECT_TRUE(R::questionCards(questions, "s").isEmpty());
}

} // namespace
} // namespace zerva
