// The agents page loaded offscreen, over the fake view model and over the real one: its item tree answers
// clicks in both schemes, and each scheme is written beside the test program
// (screens/zerva_agents_view_light.png, ..._dark.png).
#include "app/AgentFakeBackend.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/support/QmlScene.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zerva {
namespace {

using test::agentOf;

// An offscreen window over a piece of QML, with lookups by item name. Both constructors end in the
// second one, so the whole page and a bare snippet get the same setup.
class PageWindow : public test::QmlScene {
public:
    // Initial properties are set on the root item, so the snippet declares vm and dark there and
    // AgentsPage reads them through its parent. The root can't be created without vm, which is
    // required.
    PageWindow(QObject* vm, bool dark, QSize size = QSize(1160, 760))
        : PageWindow("Item {\n required property var vm\n property bool dark\n"
                     " ZervaPaperBackground { anchors.fill: parent }\n"
                     " AgentsPage { anchors.fill: parent; vm: parent.vm; dark: parent.dark }\n}\n",
                     {{"vm", QVariant::fromValue(vm)}, {"dark", dark}}, size, dark) {}
    // Any snippet of the module with its initial properties.
    PageWindow(const char* body, const QVariantMap& properties, QSize size, bool dark = false)
        : QmlScene(body, properties, size, dark) {}

    // The shown items of that name, depth first.
    std::vector<QQuickItem*> items(const char* name, QQuickItem* within = nullptr) const {
        return shownItems(name, within);
    }
    QQuickItem* item(const char* name, QQuickItem* within = nullptr) const { return shownItem(name, within); }
    QString text(const char* name, QQuickItem* within = nullptr) const {
        QQuickItem* found = item(name, within);
        return found ? found->property("text").toString() : QStringLiteral("<none>");
    }
    // Events run before the click so that pending updates are handled, and after it so that the
    // next lookup sees the result. On a null item the assertion leaves this function alone; the
    // calling test goes on.
    void click(QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        QCoreApplication::processEvents();
        QmlScene::click(item);
        QCoreApplication::processEvents();
    }
};

// Codex on with two models and an SSH target, a custom command agent with a secret in its environment,
// and a tool not installed.
void fillSample(test::AgentFakeBackend& fake) {
    // The three agents land in different places on the page: codex is enabled, bot is installed
    // but off, and goose is neither.
    AgentProfile codex = agentOf("codex", AgentKind::codex, true);
    codex.availableModels = {"gpt-5", "o3"};
    codex.defaultModel = "gpt-5";
    RemoteTargetProfile box;
    box.id = "box";
    box.label = "build-box";
    box.transport = RemoteTargetProfile::TransportKind::ssh;
    box.endpoint = "dev@box";
    box.defaultCwd = "~/src";
    codex.remoteTargets = {box};
    AgentProfile custom = agentOf("bot", AgentKind::customAgent);
    custom.displayName = "Bot";
    custom.mode = AgentAdapterMode::customCommand;
    custom.customEnv = std::map<std::string, std::string>{{"API_TOKEN", "secret-value"}};
    fake.state.agents = {codex, custom, agentOf("goose", AgentKind::goose, false, false)};
    fake.selected = "codex";
}

class AgentsPageView : public test::ViewModelTest {
protected:
    void SetUp() override {
        ViewModelTest::SetUp();
        fillSample(fake);
    }
    test::AgentFakeBackend fake;
};

TEST_F(AgentsPageView, TheItemTreeFollowsThePresenters) {
    for (bool dark : {false, true}) {
        // A fresh fake hides the fixture's one in each pass. The clicks below change the
        // selection, the default model and the active target, so a shared fake would hand the dark
        // pass what the light pass left.
        test::AgentFakeBackend fake;
        fillSample(fake);
        PageWindow page(&fake, dark, QSize(1160, 1500));
        ASSERT_NE(page.root(), nullptr);

        std::vector<QQuickItem*> titles = page.items("groupTitleText");
        // Goose gets no group title; it is counted by the expander, and its row appears once that
        // is clicked, taking the rows from two to three.
        ASSERT_EQ(titles.size(), 2u);
        EXPECT_EQ(titles[0]->property("text"), "已启用（1）");
        EXPECT_EQ(titles[1]->property("text"), "本机已就绪（1）");
        EXPECT_EQ(page.text("expanderText"), "未安装的可选工具（1）");
        EXPECT_EQ(page.items("agentRow").size(), 2u);
        page.click(page.item("uninstalledExpander"));
        EXPECT_EQ(page.items("agentRow").size(), 3u);
        EXPECT_EQ(page.item("emptyPlaceholder"), nullptr);

        EXPECT_EQ(page.text("headerName"), "Codex");
        EXPECT_EQ(page.item("deleteAgentButton"), nullptr);
        ASSERT_NE(page.item("targetsCard"), nullptr);
        std::vector<QQuickItem*> targets = page.items("targetRow");
        // One remote target gives two rows: the page puts a row of its own first, so box is
        // targets[1]. Its detail joins the endpoint and the default folder.
        ASSERT_EQ(targets.size(), 2u);
        EXPECT_EQ(page.text("targetDetail", targets[1]), "dev@box · ~/src");
        page.click(targets[1]);
        EXPECT_EQ(fake.agent("codex").activeRemoteTargetID, "box");

        // The model picker lists the stored models; the menu writes the default.
        page.click(page.item("modelPicker"));
        std::vector<QQuickItem*> entries = page.items("menuItem");
        // The size is asserted because entries[1] is read next. The entries keep the order of
        // availableModels, so index 1 is o3, while gpt-5 was the default.
        ASSERT_EQ(entries.size(), 2u);
        page.click(entries[1]);
        EXPECT_EQ(fake.agent("codex").defaultModel, "o3");
        EXPECT_TRUE(page.items("menuItem").empty()) << "the menu closes";

        page.click(page.item("testButton"));
        // The fake holds the test open until answerTest, which lets the busy title be read in
        // between.
        ASSERT_EQ(fake.pendingTests.size(), 1u);
        EXPECT_EQ(page.text("buttonTitle", page.item("testButton")), "测试中…");
        fake.answerTest(false, "连通性测试超时（45秒无响应），请检查本地 CLI 登录状态或网络");
        EXPECT_EQ(page.text("testResultText"), "连通性测试超时（45秒无响应），请检查本地 CLI 登录状态或网络");

        EXPECT_EQ(page.item("driverDetails"), nullptr);
        page.click(page.item("driverHeader"));
        ASSERT_NE(page.item("driverDetails"), nullptr);
        EXPECT_NE(page.item("argsTemplateRow"), nullptr);

        // The custom agent: its driver card opens collapsed, its secret value is masked, it can go.
        std::vector<QQuickItem*> rows = page.items("agentRow");
        page.click(rows[1]);
        EXPECT_EQ(fake.selected, "bot");
        // Codex's card was opened above, so this also shows that the open state doesn't carry over
        // to the next agent.
        EXPECT_EQ(page.item("driverDetails"), nullptr);
        page.click(page.item("driverHeader"));
        EXPECT_NE(page.item("shellTemplateRow"), nullptr);
        QQuickItem* value = page.item("fieldInput", page.item("envValue"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->property("echoMode").toInt(), 2) << "password echo";
        page.click(page.item("enableSwitch"));
        EXPECT_EQ(fake.calls.last(), "enable bot 1");
        page.click(page.item("deleteAgentButton"));
        // The header button just opens the dialog; the delete call is logged after the dialog's
        // own action is clicked.
        ASSERT_NE(page.item("deleteAgentDialog"), nullptr);
        EXPECT_EQ(page.text("dialogMessage"), "将从 Zerva 配置中移除「Bot」。");
        page.click(page.item("dialogAction"));
        EXPECT_EQ(fake.calls.last(), "delete bot");
        EXPECT_EQ(page.item("deleteAgentDialog"), nullptr);

        // Saving doesn't create folders, so the folder is made first. The picture is taken last
        // and shows the page after all the clicks.
        QDir().mkpath("screens");
        EXPECT_TRUE(page.grab().save(
            QStringLiteral("screens/zerva_agents_view_%1.png").arg(dark ? "dark" : "light")));
    }
}

TEST_F(AgentsPageView, NoAgentsShowsThePlaceholder) {
    // The list is emptied before the page is built, while the selection still reads codex. An id
    // that matches no agent must leave the page without a header.
    fake.state.agents.clear();
    PageWindow page(&fake, false);
    ASSERT_NE(page.root(), nullptr);
    EXPECT_TRUE(page.items("agentRow").empty());
    ASSERT_NE(page.item("emptyPlaceholder"), nullptr);
    EXPECT_EQ(page.item("agentHeader"), nullptr);
    page.click(page.item("addAgentButton"));
    page.click(page.item("mcpToolsButton"));
    EXPECT_EQ(fake.calls, (QStringList{"showAddAgent", "showMCP"}));
}

TEST_F(AgentsPageView, OverTheDesktopViewModel) {
    // The agents are stored before the view model is made, because it takes its configuration from
    // the store when it starts.
    ConfigStore().update([](ZervaConfig& config) {
        config.agents = {agentOf("codex", AgentKind::codex, true), agentOf("aider", AgentKind::aider)};
    });
    test::TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    PageWindow page(&vm, false);
    ASSERT_NE(page.root(), nullptr);
    std::vector<QQuickItem*> rows = page.items("agentRow");
    ASSERT_EQ(rows.size(), 2u);
    page.click(rows[1]);
    EXPECT_EQ(vm.selectedAgentID(), "aider");
    EXPECT_EQ(page.text("headerName"), "Aider");
    page.click(page.item("enableSwitch"));
    // Index 1 is aider, in stored order. With codex on from the start, the first group's count
    // goes from 1 to 2.
    EXPECT_TRUE(vm.config().agents[1].enabled);
    EXPECT_EQ(page.items("groupTitleText").front()->property("text"), "已启用（2）");
    page.click(page.item("addAgentButton"));
    EXPECT_TRUE(vm.showAddLocalAgentSheet());
}

// Each keystroke in a driver card's environment value saves the agent; the field keeps its focus meanwhile.
TEST_F(AgentsPageView, TypingAnEnvironmentValueKeepsTheFocus) {
    AgentProfile bot = agentOf("bot", AgentKind::customAgent, true);
    bot.mode = AgentAdapterMode::customCommand;
    // Two variables show that editing one leaves the other alone. The map sorts its keys, so MODE
    // is values[0] and ZONE is values[1].
    bot.customEnv = std::map<std::string, std::string>{{"MODE", "a"}, {"ZONE", "z"}};
    ConfigStore().update([&](ZervaConfig& config) { config.agents = {bot}; });
    test::TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    PageWindow page(&vm, false, QSize(1160, 1500));
    ASSERT_NE(page.root(), nullptr);
    page.click(page.item("driverHeader"));
    std::vector<QQuickItem*> values = page.items("envValue");
    ASSERT_EQ(values.size(), 2u);
    // The letters go after the stored "a", giving "abcd". If a save rebuilt the row, the focused
    // input would be lost, and the later letters and the parent check would fail.
    QQuickItem* focused = page.typeInto(page.item("fieldInput", values[0]), "bcd");
    ASSERT_NE(focused, nullptr);
    ASSERT_NE(focused->parentItem(), nullptr) << focused->metaObject()->className();
    EXPECT_EQ(focused->parentItem()->objectName(), "envValue");
    ASSERT_TRUE(vm.config().agents.front().customEnv.has_value());
    EXPECT_EQ(vm.config().agents.front().customEnv->at("MODE"), "abcd");
    EXPECT_EQ(vm.config().agents.front().customEnv->at("ZONE"), "z");
}

// The demonstration state shows every card of the screenshot set over the agent chosen for it.
TEST_F(AgentsPageView, DemoCardShotsShowTheirCards) {
    test::TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.bootstrapDemoSnapshot();
    vm.applyAgentsPageDemo();
    // Each row names a card, the agent it is shown for and an item that must be on it, so a
    // picture of an empty card can't pass.
    const struct {
        const char* card;
        const char* agent;
        const char* item;
    } cards[] = {
        {"header", "release-bot", "deleteAgentButton"}, {"behaviour", "pylon-agent", "providerPicker"},
        {"settings", "claude-code", "settingRow"},      {"targets", "codex", "targetDetail"},
        {"driver", "release-bot", "shellTemplateRow"},  {"connectivity", "codex", "testButton"}};
    QDir().mkpath("screens");
    // Six cards in two schemes give twelve pictures, each from a window of its own over the same
    // view model.
    for (const auto& card : cards)
        for (bool dark : {false, true}) {
            PageWindow shot("AgentsCardSnapshot {}",
                            {{"vm", QVariant::fromValue<QObject*>(&vm)},
                             {"card", card.card},
                             {"agentID", card.agent},
                             {"dark", dark}},
                            QSize(760, 470));
            ASSERT_NE(shot.root(), nullptr);
            EXPECT_NE(shot.item(card.item), nullptr) << card.card;
            shot.grab().save(QStringLiteral("screens/zerva_agents_card_%1_%2.png")
                                 .arg(card.card, dark ? "dark" : "light"));
        }
    const size_t before = vm.config().agents.size();
    vm.applyAgentsPageDemo();
    EXPECT_EQ(vm.config().agents.size(), before) << "applied twice, nothing is added twice";
}

} // namespace
} // namespace zerva
