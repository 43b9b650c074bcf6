// The rooms page loaded offscreen over the real view model: its item tree answers clicks, and both
// schemes are written as PNG files beside the test program (screens/zerva_rooms_light.png, ..._dark.png,
// and the settings and git popovers as zerva_rooms_settings_*.png and zerva_rooms_git_*.png).
#include "app/presenters/SpacesPagePresenter.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/support/QmlScene.hpp"
#include "app/support/GitFixtureRepo.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using SpacesPageView = test::ViewModelTest;

// The page on the paper background, in a window of its own.
class PageWindow : public test::QmlScene {
public:
    // The view model goes in as an initial property because the wrapper Item declares vm as
    // required, and a required property must have its value when the object is created. The page
    // then binds to it through its parent.
    PageWindow(ZervaViewModel& vm, bool dark, QSize size = QSize(1160, 760))
        : QmlScene("Item {\n required property var vm\n"
                   " ZervaPaperBackground { anchors.fill: parent }\n"
                   " SpacesPage { objectName: \"page\"; anchors.fill: parent; vm: parent.vm }\n}\n",
                   {{"vm", QVariant::fromValue<QObject*>(&vm)}}, size, dark) {}

    // Searches the object tree below the root, so the scene must have loaded: the tests assert
    // root() before they call this. It lets a test compare what a click changed in the presenter
    // with what the items show.
    SpacesPagePresenter* presenter() const { return root()->findChild<SpacesPagePresenter*>(); }
    // Passing within narrows the search to one subtree, such as the name label inside a single
    // room row. The tests read a null result as "not shown".
    QQuickItem* item(const char* name, QQuickItem* within = nullptr) const { return shownItem(name, within); }
    std::vector<QQuickItem*> items(const char* name) const { return shownItems(name); }
    void click(QQuickItem* item) { QmlScene::click(item); }
};

// Called before the view model is built, so that it starts with these agents. Their order here is
// the order in which the tests expect member chips, and their number is what the settings popover
// is checked against.
void useAgents() {
    ConfigStore().update([](ZervaConfig& config) {
        // Dropping the agents already in the configuration keeps the list at exactly three.
        config.agents.clear();
        for (auto [id, kind] : {std::pair{"antigravity", AgentKind::antigravity}, std::pair{"codex", AgentKind::codex},
                                std::pair{"claude-code", AgentKind::claudeCode}}) {
            AgentProfile agent(id, kind);
            agent.enabled = true;
            config.agents.push_back(agent);
        }
    });
}

QString textOf(QQuickItem* item) {
    return item ? item->property("text").toString() : QString("<none>");
}

TEST_F(SpacesPageView, TheItemTreeFollowsThePresenter) {
    useAgents();
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.createSpace("评审", "", {"codex", "claude-code"});
    PageWindow page(vm, false);
    ASSERT_NE(page.root(), nullptr);
    SpacesPagePresenter* presenter = page.presenter();
    ASSERT_NE(presenter, nullptr);

    // The second row is the room that existed before createSpace; the title below shows that the
    // created room is the active one.
    EXPECT_EQ(page.items("roomRow").size(), 2u);
    EXPECT_EQ(textOf(page.item("roomTitle")), "评审");
    EXPECT_EQ(textOf(page.item("memberCount")), "2 成员");
    EXPECT_NE(page.item("emptyConversation"), nullptr);
    EXPECT_EQ(page.item("stopButton"), nullptr);
    EXPECT_EQ(page.item("gitButton"), nullptr);
    // "@全员" plus one chip per visible member, in configuration order.
    std::vector<QQuickItem*> chips = page.items("chipMember");
    ASSERT_EQ(chips.size(), 2u);
    // Antigravity comes first in the configuration and is enabled, but it is not a member of this
    // room, so the first chip is Codex.
    EXPECT_EQ(chips[0]->property("title").toString(), "@Codex");
    page.click(chips[0]);
    EXPECT_EQ(presenter->selectedTargets(), std::set<std::string>{"codex"});
    EXPECT_FALSE(page.item("chipAll")->property("selected").toBool());
    page.click(page.item("chipAll"));
    EXPECT_TRUE(presenter->allTargets());

    // The room menu: rename opens the dialog with the name.
    page.click(page.item("roomMenuButton"));
    std::vector<QQuickItem*> entries = page.items("menuItem");
    ASSERT_EQ(entries.size(), 3u); // rename, clear, delete (two rooms)
    page.click(entries[0]);
    EXPECT_TRUE(presenter->renaming());
    EXPECT_NE(page.item("renameDialog"), nullptr);
    page.click(page.item("dialogCancel"));
    EXPECT_FALSE(presenter->renaming());

    // The settings popover lists the enabled agents.
    page.click(page.item("membersButton"));
    EXPECT_TRUE(presenter->showRoomSettingsPopover());
    // Three rows although the room has two members: the popover also offers the enabled agents
    // that could still join.
    EXPECT_EQ(page.items("settingsMember").size(), 3u);
    EXPECT_EQ(textOf(page.item("hopsLabel")), "最大接力 12 轮");
    page.click(page.item("hopsUp"));
    EXPECT_EQ(textOf(page.item("hopsLabel")), "最大接力 13 轮");
    // Closed through the presenter so that no popover is open when the next button is clicked.
    presenter->setShowRoomSettingsPopover(false);

    // The new-room popover, created with the defaults.
    page.click(page.item("newRoomButton"));
    ASSERT_NE(page.item("newRoomPopover"), nullptr);
    EXPECT_EQ(textOf(page.item("newRoomHint")), "纯讨论模式，各 Agent 独立隔离目录");
    page.click(page.item("newRoomCreate"));
    EXPECT_EQ(page.items("roomRow").size(), 3u);
    // The room is created with a blank name and no known folder, so the title is the fixed default
    // name.
    EXPECT_EQ(textOf(page.item("roomTitle")), "协作空间");

    // A message sent from the composer shows as a user bubble.
    presenter->setComposerText("你好 **不是粗体**");
    page.click(page.item("sendButton"));
    ASSERT_TRUE(waitFor([&] { return page.item("userText") != nullptr; }));
    // The asterisks must survive: a user's text is shown as typed, not rendered as Markdown.
    EXPECT_EQ(textOf(page.item("userText")), "你好 **不是粗体**");
    EXPECT_EQ(page.item("emptyConversation"), nullptr);
    // The message addressed the room's members, so any turns it began are ended before the view
    // model goes away.
    vm.stopSpace();
}

// Without the mouse: Tab reaches the room list, Down the next room, Return opens it; the menu key opens its
// room menu and Esc closes it.
TEST_F(SpacesPageView, TheKeyboardOpensARoomAndItsMenu) {
    useAgents();
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.createSpace("评审", "", {"codex", "claude-code"});
    PageWindow page(vm, false);
    ASSERT_NE(page.root(), nullptr);
    std::vector<QQuickItem*> rows = page.items("roomRow");
    ASSERT_EQ(rows.size(), 2u);
    // The search does not promise screen order, so the rows are sorted by their vertical position
    // in the scene; rows[0] is then the upper one and Down leads to rows[1].
    std::sort(rows.begin(), rows.end(),
              [](QQuickItem* a, QQuickItem* b) { return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y(); });
    const QString before = textOf(page.item("roomTitle"));
    // Puts the focus at a known starting point, so that the Tab walk does not depend on what was
    // focused when the window opened.
    page.root()->forceActiveFocus();
    ASSERT_TRUE(page.tabTo(rows[0]));
    EXPECT_TRUE(test::QmlScene::ringShown(rows[0]));
    page.press(Qt::Key_Down);
    // The arrow key alone must have moved the focus; the 0 asks for no further Tab presses.
    ASSERT_TRUE(page.tabTo(rows[1], 0)) << "Down walks to the next room";
    page.press(Qt::Key_Up);
    ASSERT_TRUE(page.tabTo(rows[0], 0)) << "and Up back";
    page.press(Qt::Key_Menu);
    ASSERT_FALSE(page.items("menuItem").empty()) << "the menu key opens the room menu";
    page.press(Qt::Key_Escape);
    EXPECT_TRUE(page.items("menuItem").empty()) << "Esc closes it";
    ASSERT_TRUE(page.tabTo(rows[0], 0)) << "and gives the keyboard back to the row";

    // Whichever of the two is not open.
    if (textOf(page.item("roomName", rows[0])) == before) page.press(Qt::Key_Down);
    // Return acts on the focused row. The step above moved the focus down if the upper room was
    // the open one, because opening the same room again would leave the title unchanged and prove
    // nothing.
    page.press(Qt::Key_Return);
    EXPECT_NE(textOf(page.item("roomTitle")), before) << "the other room is open";
}

// A long room opens at its end and makes rows only for what is in view, not one per message.
TEST_F(SpacesPageView, ALongRoomOpensAtItsEndWithRowsOnlyForWhatIsInView) {
    useAgents();
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    SpaceRoom room;
    room.id = "room-long";
    room.name = "长会话";
    room.memberAgentIDs = {"codex"};
    for (int i = 0; i < 2000; ++i) {
        SpaceMessage m;
        // Each message gets an id of its own, "m0" to "m1999", so that no two rows share a key.
        m.id = "m" + std::to_string(i);
        m.senderType = SpaceMessage::SenderType::user;
        m.senderID = "user";
        m.senderName = "我";
        m.content = "消息 " + std::to_string(i);
        room.messages.push_back(std::move(m));
    }
    // Set before the rooms are put in, so that a reload does not replace this hand-built list.
    vm.setIsDemoSnapshot(true);
    vm.setChatSubmode(ZervaViewModel::rawValue(ZervaViewModel::ChatSubmode::spaces));
    vm.setSpaceRooms({room});
    vm.setSelectedSpaceID("room-long");
    PageWindow page(vm, false);
    ASSERT_NE(page.root(), nullptr);
    QQuickItem* conversation = page.item("conversation");
    ASSERT_NE(conversation, nullptr);
    // This is the length of the list's model, not the number of row items made; those are counted
    // at the end.
    EXPECT_EQ(conversation->property("count").toInt(), 2000);
    // The newest message is made and lies inside the visible part of the list.
    EXPECT_TRUE(waitFor([&] {
        // Only rows that exist can be found here, so finding "消息 1999" already shows that the list
        // made its last row. The check is repeated because layout and scrolling may need several
        // passes of the event loop.
        for (QQuickItem* text : page.items("userText")) {
            if (text->property("text").toString() != "消息 1999") continue;
            // Mapped into the list's own coordinates, so the scroll position is included: a top
            // below 0 or a bottom past the height means that the text is cut off.
            const QRectF box = text->mapRectToItem(conversation, QRectF(0, 0, text->width(), text->height()));
            return box.top() >= 0 && box.bottom() <= conversation->height();
        }
        return false;
    }));
    // Counted only after the wait, when the list has settled at its end. The bound of 200 is loose
    // on purpose, since a list may keep some rows beyond the visible part; it only has to be far
    // from 2000.
    const size_t made = page.items("messageRow").size();
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, 200u) << "every message got a row";
}

// A room as the screenshots show it: a user request, a reply, a hand-off, a change card, a notice and two
// live turns; bound to a small repository so that the git button shows.
SpaceRoom showcaseRoom(const std::string& cwd) {
    // Fills the fields that all five messages share; model, reasoning and hand-off data are set on
    // the returned copy before it is pushed. User and system messages have no agent kind and pass
    // nullopt.
    auto message = [](const char* id, SpaceMessage::SenderType type, const char* sender, const char* name,
                      std::optional<AgentKind> kind, const char* content) {
        SpaceMessage m;
        m.id = id;
        m.senderType = type;
        m.senderID = sender;
        m.senderName = name;
        m.senderKind = kind;
        m.content = content;
        return m;
    };
    using T = SpaceMessage::SenderType;
    SpaceRoom room;
    room.id = "room-acme";
    room.name = "acme-api 协作群";
    room.cwd = cwd;
    room.memberAgentIDs = {"claude-code", "codex", "antigravity"};
    room.messages.push_back(message("m1", T::user, "user", "我", std::nullopt, "@Claude Code 给登录接口加上限流，再让 Codex 补测试"));
    SpaceMessage reply = message("m2", T::agent, "claude-code", "Claude Code", AgentKind::claudeCode,
                                 "已在 `auth/login.ts` 加入**每分钟 5 次**的限流。\n\n@Codex 请补充对应的测试。");
    reply.model = "claude-sonnet-4-5";
    reply.reasoning = "先看现有中间件，再决定放在路由层。";
    room.messages.push_back(reply);
    SpaceMessage handoff = message("m3", T::agent, "codex", "Codex", AgentKind::codex,
                                   "测试已补齐：`login.rate-limit.test.ts`，3 个用例全部通过。");
    handoff.model = "gpt-5-codex";
    // The name and the depth of 1 belong together: with a depth of 0 the row would carry no
    // hand-off label.
    handoff.triggeredBySenderName = "Claude Code";
    handoff.hopDepth = 1;
    room.messages.push_back(handoff);
    // The sender id "git-diff" is what makes this a change card. No triggering name is set, so its
    // title ends in the fallback "Agent", which the screenshot test expects.
    room.messages.push_back(message("m4", T::system, "git-diff", "工作区变更", std::nullopt,
                                    "**2 个文件**\n- `auth/login.ts` +18 −2\n- `login.rate-limit.test.ts` +41"));
    // A system message with another sender id becomes a plain notice.
    room.messages.push_back(message("m5", T::system, "system", "系统", std::nullopt, "已停止当前所有正在执行的 Agent"));
    return room;
}

std::vector<SpaceLiveAgentState> showcaseLive() {
    SpaceLiveAgentState writing;
    writing.agentID = "antigravity";
    writing.displayName = "Antigravity";
    writing.kind = AgentKind::antigravity;
    writing.partialText = "正在复查限流阈值与错误提示…";
    writing.phase = SpaceAgentPhase::writing;
    writing.hopDepth = 1;
    writing.triggeredBy = "Codex";
    // Left without partial text, hop depth or trigger, so this row shows a waiting turn next to
    // one that is already writing.
    SpaceLiveAgentState queued;
    queued.agentID = "codex";
    queued.displayName = "Codex";
    queued.kind = AgentKind::codex;
    queued.phase = SpaceAgentPhase::queued;
    return {writing, queued};
}

TEST_F(SpacesPageView, ScreenshotsInBothSchemes) {
    useAgents();
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    QTemporaryDir root;
    // The folder's last component is the caption expected in the header, "acme-api".
    const std::string repo = root.filePath("acme-api").toStdString();
    ASSERT_TRUE(test::makeFixtureRepo(repo));
    // One changed file and one new file give two status lines, hence the expected "· 2 变更".
    test::writeText(repo + "/a.txt", "two\n");
    test::writeText(repo + "/login.test.ts", "c\n");

    // The shown state as a demonstration: reloads leave it alone.
    vm.setIsDemoSnapshot(true);
    vm.setChatSubmode(ZervaViewModel::rawValue(ZervaViewModel::ChatSubmode::spaces));
    SpaceRoom other;
    other.id = "room-talk";
    other.name = "全能 AI 协作空间";
    other.memberAgentIDs = {"codex", "antigravity", "claude-code", "gemini"};
    vm.setSpaceRooms({showcaseRoom(repo), other});
    vm.setSelectedSpaceID("room-acme");
    // No agent runs here: the live states alone must bring up the two live rows and the stop
    // button.
    vm.setSpaceLiveAgents(showcaseLive());

    QDir out(QDir(QCoreApplication::applicationDirPath()).filePath("screens"));
    // mkpath also succeeds when the folder exists, so repeated runs overwrite the earlier
    // pictures.
    ASSERT_TRUE(out.mkpath("."));
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Each scheme gets a fresh window and presenter over the same view model, so a popover
        // left open in the first pass does not reach the second.
        PageWindow page(vm, dark);
        ASSERT_NE(page.root(), nullptr);
        // The button appears only once the repository has been read, which happens after the page
        // loads. Without the wait the picture could be taken without it.
        ASSERT_TRUE(waitFor([&] { return page.item("gitButton") != nullptr; }));
        EXPECT_EQ(textOf(page.item("gitChanges")), "· 2 变更");
        EXPECT_NE(page.item("stopButton"), nullptr);
        EXPECT_EQ(page.items("liveRow").size(), 2u);
        EXPECT_EQ(textOf(page.item("changeTitle")), "工作区变更 · Agent");
        EXPECT_EQ(textOf(page.item("workspaceCaption")), "acme-api");
        EXPECT_EQ(page.item("submodePill")->property("selection").toString(), "spaces");
        const QImage image = page.grab();
        // Checked apart from saving, so that a failed grab is told from a file that could not be
        // written.
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(out.filePath(dark ? "zerva_rooms_dark.png" : "zerva_rooms_light.png")));
        const QString scheme = dark ? "dark" : "light";
        // The two popovers of the header, over the same room.
        page.click(page.item("membersButton"));
        ASSERT_NE(page.item("settingsPopover"), nullptr);
        EXPECT_EQ(textOf(page.item("hopsLabel")), "最大接力 12 轮");
        ASSERT_TRUE(page.grab().save(out.filePath("zerva_rooms_settings_" + scheme + ".png")));
        // The settings popover has to close first, or it could appear in the git picture too. The
        // git popover needs no such step, since its window ends with this pass.
        page.presenter()->setShowRoomSettingsPopover(false);
        page.click(page.item("gitButton"));
        ASSERT_NE(page.item("gitPopover"), nullptr);
        // Only the branch line is compared; the text after it depends on the list of changes.
        EXPECT_TRUE(textOf(page.item("gitPromptContext")).startsWith("分支: main\n"));
        EXPECT_NE(page.item("gitDiffStat"), nullptr);
        ASSERT_TRUE(page.grab().save(out.filePath("zerva_rooms_git_" + scheme + ".png")));
    }
}

} // namespace
} // namespace zerva
