// The agents page's list, selection and inspector rules over a fake view model.
#include "app/AgentFakeBackend.hpp"
#include "app/presenters/AgentsPagePresenter.hpp"
#include "app/support/AppTest.hpp"

namespace zerva {
namespace {

using test::AgentFakeBackend;
using test::agentOf;
using State = ZervaViewModel::ServiceSetupState;

// Fixture for the whole page. The presenter works on the fake for the length of the test, and its
// list is read back as short text lines or as single rows.
class AgentsPagePresenterTest : public test::AppTest {
protected:
    // The base class sets up first, and the page gets its backend before a test body runs; the
    // tests then change the fake and publish.
    void SetUp() override {
        AppTest::SetUp();
        page.setVm(&backend);
    }
    // The list column as "title:…", "expander:…" and "row:id" lines.
    QStringList entries() const {
        QStringList lines;
        for (const QVariant& entry : page.listEntries()) {
            const QVariantMap map = entry.toMap();
            const QString type = map["type"].toString();
            lines << type + ":" + (type == "row" ? map["id"].toString() : map["text"].toString());
        }
        return lines;
    }
    // Finds an agent's list entry by id. An agent in a collapsed group has no entry, so the result
    // is an empty map and its flags read as false.
    QVariantMap row(const QString& id) const {
        for (const QVariant& entry : page.listEntries())
            if (entry.toMap()["id"] == id) return entry.toMap();
        return {};
    }

    // Declared before the page, so it is destroyed after it; the page holds a pointer to this
    // object.
    AgentFakeBackend backend;
    AgentsPagePresenter page;
};

TEST_F(AgentsPagePresenterTest, GroupsFollowConfigurationOrder) {
    // The built-in agent is listed only while this switch is on. In the first list "a" counts as
    // enabled although it was not detected, and "n" counts as ready for the same lack of
    // detection, while "c" falls behind the expander.
    backend.state.enableBuiltInAgentAndChatUI = true;
    backend.setAgents({agentOf("a", AgentKind::codex, true, false), agentOf("b", AgentKind::aider),
                       agentOf("n", AgentKind::pylonNative, false, false),
                       agentOf("c", AgentKind::goose, false, false)});
    EXPECT_EQ(entries(), (QStringList{"title:已启用（1）", "row:a", "title:本机已就绪（2）", "row:b", "row:n",
                                      "expander:未安装的可选工具（1）"}));
    page.toggleUninstalled();
    // The first five lines are the two groups checked above; from there on the expander is
    // followed by its now visible row.
    EXPECT_EQ(entries().mid(5), (QStringList{"expander:未安装的可选工具（1）", "row:c"}));
    EXPECT_TRUE(page.showUninstalledInList());

    // Switching the built-in agent off removes its row and the group title that would be left
    // empty. The expander stays open across the new configuration.
    backend.state.enableBuiltInAgentAndChatUI = false;
    backend.setAgents({agentOf("n", AgentKind::pylonNative), agentOf("c", AgentKind::goose, false, false)});
    EXPECT_EQ(entries(), (QStringList{"expander:未安装的可选工具（1）", "row:c"})) << "no empty group titles";
    backend.setAgents({});
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_FALSE(page.hasSelection());
}

TEST_F(AgentsPagePresenterTest, SubtitleAndDotTable) {
    AgentProfile native = agentOf("n", AgentKind::pylonNative);
    AgentProfile spaced = native;
    spaced.apiKey = " ";
    AgentProfile nativeOn = native;
    nativeOn.enabled = true;
    nativeOn.defaultModel = "";
    AgentProfile connected = agentOf("c", AgentKind::codex, true);
    connected.defaultModel = "";
    AgentProfile withModel = connected;
    withModel.defaultModel = "gpt-5";
    // The state is passed in and not derived, so every line tests one wording. A connected agent
    // shows its default model if it has one, otherwise a general text, which differs for the
    // built-in agent.
    const struct {
        AgentProfile agent;
        State state;
        const char* subtitle;
        const char* dot;
    } cases[] = {
        {native, State::needsSetup, "待配 API Key / Ollama", "warning"},
        {spaced, State::readyToEnable, "已就绪", "soft"},
        {nativeOn, State::connected, "已启用", "positive"},
        {connected, State::connected, "已开启", "positive"},
        {withModel, State::connected, "gpt-5", "positive"},
        {connected, State::readyToEnable, "已就绪", "soft"},
        {connected, State::needsSetup, "待完成本机登录", "warning"},
        {connected, State::notInstalled, "未安装", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentsPagePresenter::statusSubtitle(c.agent, c.state), c.subtitle) << c.subtitle;
        EXPECT_EQ(AgentsPagePresenter::dotRole(c.state), c.dot) << c.subtitle;
    }
    // Goes through the list this time: the note makes the page work out the state itself, and the
    // row must then carry the warning flag.
    AgentProfile login = agentOf("l", AgentKind::claudeCode);
    login.statusNote = "未登录";
    backend.setAgents({login});
    EXPECT_TRUE(row("l")["warning"].toBool()) << "a needsSetup subtitle takes the warning colour";
}

TEST_F(AgentsPagePresenterTest, SelectionFallsBackToFirstVisibleAgent) {
    // The first agent is enabled but not visible, as the built-in switch is off here. "x" is next
    // in configuration order and is chosen although its group is collapsed.
    backend.setAgents({agentOf("hidden", AgentKind::pylonNative, true),
                       agentOf("x", AgentKind::aider, false, false), agentOf("y", AgentKind::codex, true)});
    // Nothing stored, an unknown id and an invisible agent all lead to the same fallback. It
    // affects the display alone, so the stored choice can take effect again when its agent
    // returns.
    for (const QString& id : {QString(), QString("ghost"), QString("hidden")}) {
        backend.selected = id;
        backend.publish();
        EXPECT_EQ(page.selectedID(), "x") << id.toStdString();
        EXPECT_EQ(backend.selected, id) << "the stored id is left alone";
    }
    // The row of "x" exists only once the group is open, so its highlight cannot be checked
    // earlier.
    page.toggleUninstalled();
    EXPECT_TRUE(row("x")["selected"].toBool()) << "highlighted in its group";
    page.selectAgent("y");
    EXPECT_EQ(page.selectedID(), "y");
    EXPECT_TRUE(row("y")["selected"].toBool());
    EXPECT_EQ(page.header()->displayName(), "Codex");
}

TEST_F(AgentsPagePresenterTest, HeaderButtonsAndDriverResetOnAnotherAgent) {
    backend.setAgents({agentOf("a", AgentKind::codex, true), agentOf("b", AgentKind::aider, true)});
    page.addAgent();
    page.openMCPTools();
    // Two presses give two calls; the page does not merge them, and neither is forced.
    page.rescan();
    page.rescan();
    EXPECT_EQ(backend.calls, (QStringList{"showAddAgent", "showMCP", "rescan 0", "rescan 0"}));

    page.driver()->toggleExpanded();
    // The test has to be started before it is answered, because answerTest() takes the oldest
    // pending entry and expects one to be there.
    page.connectivity()->runTest();
    backend.answerTest(true, "连通正常：已连通");
    // Changing the agent closes the driver card, in both directions, while the connectivity result
    // is kept under its agent and is back when "a" is selected again.
    page.selectAgent("b");
    EXPECT_FALSE(page.driver()->expanded());
    page.driver()->toggleExpanded();
    page.selectAgent("a");
    EXPECT_FALSE(page.driver()->expanded());
    EXPECT_EQ(page.connectivity()->resultText(), "连通正常：已连通") << "results stay per agent";
    page.driver()->toggleExpanded();
    // Stores the same profile again, which publishes a change. The card closes on a new agent id,
    // not on every refresh, or it would shut while the user edits.
    backend.updateAgent(backend.agent("a"));
    EXPECT_TRUE(page.driver()->expanded()) << "a change of the same agent keeps the card open";
}

TEST_F(AgentsPagePresenterTest, OnboardingCardRule) {
    // One agent that is fully connected and one whose note puts it in needsSetup, so the rule can
    // be checked for state and flow separately.
    AgentProfile connected = agentOf("c", AgentKind::codex, true);
    AgentProfile needs = agentOf("n", AgentKind::claudeCode);
    needs.statusNote = "未登录";
    backend.setAgents({connected, needs});
    backend.selected = "c";
    backend.publish();
    EXPECT_FALSE(page.showOnboarding());
    // The flow must belong to the shown agent and be running. The steps below break one condition
    // at a time: first the owner, then the activity.
    backend.flowAgent = "c";
    backend.flowIdle = false;
    backend.publish();
    EXPECT_TRUE(page.showOnboarding()) << "its own flow keeps the card";
    backend.flowAgent = "n";
    backend.publish();
    EXPECT_FALSE(page.showOnboarding()) << "another agent's flow does not";
    backend.flowAgent = "c";
    backend.flowIdle = true;
    backend.publish();
    EXPECT_FALSE(page.showOnboarding());
    // The idle flow still names "c", so the card appears here because of the agent's own state.
    page.selectAgent("n");
    EXPECT_TRUE(page.showOnboarding()) << "needsSetup always shows it";
}

TEST_F(AgentsPagePresenterTest, HeaderKindLineSwitchAndDelete) {
    AgentProfile custom = agentOf("mine", AgentKind::customAI);
    custom.displayName = "Mine";
    custom.version = "1.2";
    custom.tagline = "t";
    custom.supportsWorkspaces = true;
    // Has neither version nor tagline, to show that the separators disappear along with the texts
    // they introduce.
    AgentProfile bare = agentOf("bare", AgentKind::claudeCode);
    bare.version.clear();
    bare.tagline.clear();
    bare.supportsWorkspaces = false;
    backend.setAgents({custom, bare, agentOf("pylon", AgentKind::pylonNative)});
    backend.state.enableBuiltInAgentAndChatUI = true;

    // One reference is used throughout: the page keeps the same header object and refills it when
    // the selection changes.
    AgentHeaderModel& header = *page.header();
    page.selectAgent("mine");
    EXPECT_EQ(QStringList({header.kindLine(), header.versionText(), header.taglineText()}),
              (QStringList{"工作区 Agent", "· v1.2", "· t"}));
    EXPECT_TRUE(header.canDelete());
    // A version command may print several lines. The header keeps the first one, "1.3 (build 7)",
    // and drops the rest.
    custom.version = "1.3 (build 7)\nCopyright 2025 Someone\n";
    backend.setAgents({custom, bare, agentOf("pylon", AgentKind::pylonNative)});
    page.selectAgent("mine");
    EXPECT_EQ(header.versionText(), "· v1.3 (build 7)") << "one line";
    page.selectAgent("bare");
    EXPECT_EQ(QStringList({header.kindLine(), header.versionText(), header.taglineText()}),
              (QStringList{"纯对话 AI", "", ""}));
    EXPECT_FALSE(header.canDelete());
    page.selectAgent("pylon");
    EXPECT_FALSE(header.canDelete());

    page.selectAgent("mine");
    // Selecting agents was recorded too, so the list is cleared to leave the switch as the single
    // call.
    backend.calls.clear();
    header.setEnabled(true);
    EXPECT_EQ(backend.calls, QStringList{"enable mine 1"});
    // The fake only records the request. That the profile stays off shows that the header leaves
    // the change to the backend.
    EXPECT_FALSE(backend.agent("mine").enabled) << "the switch changes nothing itself";

    // Deleting takes two steps: the request opens the question, and nothing reaches the backend
    // until it is confirmed.
    header.requestDelete();
    ASSERT_TRUE(header.deletePending());
    EXPECT_EQ(header.deleteMessage(), "将从 Zerva 配置中移除「Mine」。");
    header.cancelDelete();
    EXPECT_FALSE(header.deletePending());
    header.requestDelete();
    // The profile changes while the question is open. The message keeps the name it was asked
    // with, so the user confirms what they read.
    AgentProfile renamed = backend.agent("mine");
    renamed.displayName = "Renamed";
    backend.updateAgent(renamed);
    EXPECT_EQ(header.deleteMessage(), "将从 Zerva 配置中移除「Mine」。") << "the profile shown at the press";
    header.confirmDelete();
    EXPECT_FALSE(header.deletePending());
    // The deletion is sent by id, so the new name makes no difference. Checking the last call is
    // enough, since the update came before it.
    EXPECT_EQ(backend.calls.last(), "delete mine");
}

} // namespace
} // namespace zerva
