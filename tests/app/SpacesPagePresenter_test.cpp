// The rooms page's presenter over the real view model and room engine, in the test's own data root, with
// agents played by scripts.
#include "app/presenters/SpacesPagePresenter.hpp"
#include "app/support/GitFixtureRepo.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using SpacesPage = test::ViewModelTest;

// antigravity, codex and claude-code enabled, gemini not; no safety limits in the way of the fake turns.
void useAgents() {
    ConfigStore().update([](ZervaConfig& config) {
        config.safetyPolicy.enabled = false;
        config.agents.clear();
        for (auto [id, kind, enabled] : {std::tuple{"antigravity", AgentKind::antigravity, true},
                                         std::tuple{"gemini", AgentKind::gemini, false},
                                         std::tuple{"codex", AgentKind::codex, true},
                                         std::tuple{"claude-code", AgentKind::claudeCode, true}}) {
            AgentProfile agent(id, kind);
            agent.enabled = enabled;
            config.agents.push_back(agent);
        }
    });
}

// Codex hands work to Antigravity, which answers; a prompt asking to wait works until stopped.
ZervaViewModel::Options scriptedAgents() {
    ZervaViewModel::Options options;
    options.makeDriver = [](AgentAdapterMode) {
        return std::make_unique<test::ScriptedDriver>([](AgentTurn& turn) {
            if (turn.prompt.find("慢慢来") != std::string::npos) return test::ScriptedDriver().run(turn);
            turn.onEvent(AgentTurnEvent::textDelta(turn.agent.id == "codex" ? "实现完成，@antigravity 请复查"
                                                                             : "复查通过"));
            turn.onEvent(AgentTurnEvent::completed());
        });
    };
    return options;
}

QStringList column(const KeyedRowModel& model, const char* key) {
    QStringList values;
    for (const QVariant& row : model.rows())
        values.push_back(row.toMap().value(key).toString());
    return values;
}

TEST_F(SpacesPage, ARoomLivesThroughThePresenter) {
    useAgents();
    TestViewModel t(scriptedAgents());
    ZervaViewModel& vm = *t.vm;
    SpacesPagePresenter page;
    page.setVm(&vm);
    page.shown();
    ASSERT_TRUE(page.hasActiveRoom()); // the engine's default room

    // Created: no workspace known, blank name, the enabled agents as members.
    page.openCreatePopover();
    EXPECT_TRUE(page.showCreatePopover());
    EXPECT_EQ(page.newRoomCwd(), "");
    EXPECT_EQ(page.newRoomHint(), "纯讨论模式，各 Agent 独立隔离目录");
    EXPECT_EQ(page.newRoomFolders().size(), 1);
    page.setNewRoomName("   ");
    page.createRoom();
    EXPECT_FALSE(page.showCreatePopover());
    const QString id = page.activeRoomID();
    EXPECT_EQ(id, vm.selectedSpaceID());
    EXPECT_EQ(page.roomName(), "协作空间");
    EXPECT_EQ(page.activeRoom()->memberAgentIDs, (std::vector<std::string>{"antigravity", "codex", "claude-code"}));
    EXPECT_EQ(page.memberCountText(), "3 成员");
    EXPECT_EQ(page.workspaceCaption(), "隔离工作区");
    EXPECT_TRUE(page.showEmptyConversation());
    ASSERT_EQ(page.roomRows().size(), 2);
    EXPECT_EQ(page.roomRows()[0].toMap()["id"].toString(), id);
    EXPECT_TRUE(page.roomRows()[0].toMap()["selected"].toBool());
    EXPECT_FALSE(page.roomRows()[1].toMap()["selected"].toBool());

    // Renamed: a blank draft changes nothing and closes; a typed one is trimmed.
    page.beginRename(id);
    EXPECT_TRUE(page.renaming());
    EXPECT_EQ(page.renameDraft(), "协作空间");
    page.setRenameDraft("   ");
    page.saveRename();
    EXPECT_FALSE(page.renaming());
    EXPECT_EQ(page.roomName(), "协作空间");
    page.beginRename(id);
    page.setRenameDraft("  架构评审 ");
    page.saveRename();
    EXPECT_EQ(page.roomName(), "架构评审");

    // Messaged with a mention: only Codex is addressed, and its reply hands work to Antigravity.
    page.setComposerText("  @codex 请实现登录  ");
    EXPECT_TRUE(page.canSend());
    page.sendCurrent();
    EXPECT_EQ(page.composerText(), "");
    const KeyedRowModel& rows = *page.messageRows();
    ASSERT_TRUE(waitFor([&] { return column(rows, "content").contains("复查通过") && !page.isRunning(); }));
    // The engine notes the hand-off between the two replies.
    EXPECT_EQ(column(rows, "kind"), (QStringList{"user", "agent", "notice", "agent"}));
    const QStringList contents = column(rows, "content");
    EXPECT_EQ(contents[0], "@codex 请实现登录");
    EXPECT_EQ(contents[1], "实现完成，@antigravity 请复查");
    EXPECT_EQ(contents[3], "复查通过");
    EXPECT_EQ(column(rows, "handoff")[1], "");
    EXPECT_EQ(column(rows, "handoff")[3], "接力自 Codex");
    EXPECT_EQ(column(rows, "iconKind")[1], "codex");
    EXPECT_EQ(column(rows, "iconKind")[3], "antigravity");
    EXPECT_FALSE(page.showEmptyConversation());

    // Stopped: a turn that runs until interrupted shows as a live row and the stop button's state.
    page.toggleTarget("codex");
    page.setComposerText("慢慢来");
    page.sendCurrent();
    ASSERT_TRUE(waitFor([&] { return page.isRunning() && page.liveRows()->count() == 1; }));
    EXPECT_EQ(column(*page.liveRows(), "id"), QStringList{"codex"});
    EXPECT_EQ(page.selectedTargets(), std::set<std::string>{"codex"}); // kept for the next message
    page.stop();
    ASSERT_TRUE(waitFor([&] { return !page.isRunning() && page.liveRows()->count() == 0; }));
    EXPECT_EQ(column(rows, "kind").last(), "notice");
    EXPECT_EQ(column(rows, "content").last(), "已停止当前所有正在执行的 Agent");
    const int stoppedCount = page.messageCount();

    // Cleared.
    page.setConfirmClearRoom(true);
    page.clearHistory();
    EXPECT_FALSE(page.confirmClearRoom());
    EXPECT_EQ(page.messageCount(), 0);
    EXPECT_EQ(rows.count(), 0);
    EXPECT_TRUE(page.showEmptyConversation());
    EXPECT_GT(stoppedCount, 0);

    // Deleted: cancelling keeps it, confirming removes it.
    ASSERT_TRUE(page.canDeleteRooms());
    page.beginDelete(id);
    EXPECT_EQ(page.deleteMessage(), "删除「架构评审」后，该空间内的全部对话记录将被清除且不可恢复。");
    page.cancelDelete();
    EXPECT_FALSE(page.deletePending());
    EXPECT_EQ(page.roomRows().size(), 2);
    page.beginDelete(id);
    page.confirmDelete();
    EXPECT_FALSE(page.deletePending());
    ASSERT_EQ(page.roomRows().size(), 1);
    EXPECT_NE(page.activeRoomID(), id);
    EXPECT_FALSE(page.canDeleteRooms());
}

TEST_F(SpacesPage, SelectionWorkspacesAndSettings) {
    useAgents();
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    WorkspaceMatrixEntry acme;
    acme.path = "/p/acme";
    acme.name = "acme";
    vm.setWorkspaceMatrix({acme});
    SpacesPagePresenter page;
    page.setVm(&vm);

    // A bound folder and a blank name; the cwd goes to the engine as chosen.
    page.openCreatePopover();
    EXPECT_EQ(page.newRoomCwd(), "/p/acme");
    EXPECT_EQ(page.newRoomHint(), "同工作区串行施工锁，自动生成 Git 变更卡片");
    page.setNewRoomName("x");
    page.setShowCreatePopover(false);
    page.openCreatePopover(); // every opening starts afresh
    EXPECT_EQ(page.newRoomName(), "");
    page.createRoom();
    EXPECT_EQ(page.roomName(), "acme 协作群");
    EXPECT_EQ(page.roomCwd(), "/p/acme");
    EXPECT_EQ(page.workspaceCaption(), "acme");
    const QString bound = page.activeRoomID();
    EXPECT_EQ(page.workspaceItems()[1].toMap()["icon"].toString(), "checkmark");
    EXPECT_EQ(page.workspaceItems()[0].toMap()["icon"].toString(), "shield.lefthalf.filled");
    page.chooseWorkspace("");
    EXPECT_EQ(page.roomCwd(), "");
    EXPECT_EQ(page.workspaceItems()[0].toMap()["icon"].toString(), "checkmark");

    // A stale selection shows the first room; another room empties the targets, the same keeps them.
    vm.setSelectedSpaceID("ghost");
    EXPECT_EQ(page.activeRoomID().toStdString(), vm.spaceRooms().front().id);
    page.selectRoom(bound);
    page.toggleTarget("codex");
    page.selectRoom(bound);
    EXPECT_FALSE(page.allTargets());
    const QString other = QString::fromStdString(vm.spaceRooms().back().id);
    ASSERT_NE(other, bound);
    page.selectRoom(other);
    EXPECT_TRUE(page.allTargets());
    page.selectRoom(bound);

    // Members: disabled agents are not listed and survive toggles of the others.
    vm.updateSpaceSettings(bound, std::nullopt, std::vector<std::string>{"gemini", "codex"}, std::nullopt, std::nullopt);
    QStringList listed;
    for (const QVariant& member : page.settingsMembers())
        listed.push_back(member.toMap()["id"].toString());
    EXPECT_EQ(listed, (QStringList{"antigravity", "codex", "claude-code"}));
    EXPECT_EQ(page.memberCountText(), "1 成员");
    page.toggleMember("codex");
    EXPECT_EQ(page.activeRoom()->memberAgentIDs, std::vector<std::string>{"gemini"});
    EXPECT_EQ(page.memberCountText(), "0 成员");
    EXPECT_TRUE(page.members().isEmpty());
    page.toggleMember("antigravity");
    EXPECT_EQ(page.activeRoom()->memberAgentIDs, (std::vector<std::string>{"gemini", "antigravity"}));

    // Hops: a stored 30 shows as it is; the first step stores at most 20; hand-off off keeps the value.
    vm.updateSpaceSettings(bound, std::nullopt, std::nullopt, std::nullopt, 30);
    EXPECT_EQ(page.hopsLabel(), "最大接力 30 轮");
    page.stepHops(-1);
    EXPECT_EQ(page.hopsLabel(), "最大接力 20 轮");
    page.setAllowHandoff(false);
    EXPECT_FALSE(page.allowHandoff());
    EXPECT_EQ(page.activeRoom()->maxAutoHops, 20);
    page.setAllowHandoff(true);
    EXPECT_TRUE(page.allowHandoff());
}

TEST_F(SpacesPage, MembersShowInConfigurationOrderAndBlankTextIsNeverSent) {
    ConfigStore().update([](ZervaConfig& config) {
        config.agents.clear();
        for (AgentKind kind : {AgentKind::antigravity, AgentKind::gemini, AgentKind::codex, AgentKind::gpt,
                               AgentKind::claudeCode, AgentKind::claudeAI}) {
            AgentProfile agent(std::string(rawValue(kind)), kind);
            agent.enabled = true;
            config.agents.push_back(agent);
        }
    });
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    SpacesPagePresenter page;
    page.setVm(&vm);
    vm.createSpace("five", "", {"claudeAI", "claudeCode", "gpt", "codex", "gemini", "removed"});
    QStringList shown;
    for (const QVariant& member : page.members())
        shown.push_back(member.toMap()["id"].toString());
    EXPECT_EQ(shown, (QStringList{"gemini", "codex", "gpt", "claudeCode", "claudeAI"}));
    EXPECT_EQ(page.memberIconKinds(), (QStringList{"gemini", "codex", "gpt", "claudeCode"}));
    EXPECT_EQ(page.memberCountText(), "5 成员");
    // The list counts every stored id, the removed agent's too.
    EXPECT_EQ(page.roomRows()[0].toMap()["memberCount"].toInt(), 6);

    page.setComposerText("  \n ");
    EXPECT_FALSE(page.canSend());
    page.sendCurrent();
    EXPECT_EQ(page.composerText(), "  \n ");
    EXPECT_EQ(page.messageCount(), 0);
}

TEST_F(SpacesPage, GitSnapshotCardStates) {
    useAgents();
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    std::atomic<int> reads{0};
    SpacesPagePresenter page(nullptr, [&](const std::string& folder) {
        ++reads;
        return SpaceWorkspaceGit::snapshot(folder);
    });
    page.setVm(&vm);
    page.shown();

    // Unbound: absent at once, nothing read.
    ASSERT_EQ(page.roomCwd(), "");
    EXPECT_FALSE(page.gitSnapshot().has_value());
    EXPECT_FALSE(page.showGitButton());
    EXPECT_EQ(reads, 0);

    QTemporaryDir root;
    const std::string plain = root.filePath("plain").toStdString();
    const std::string repo = root.filePath("repo").toStdString();
    std::filesystem::create_directories(plain);
    ASSERT_TRUE(test::makeFixtureRepo(repo));

    // Not a repository: absent, no button.
    vm.createSpace("plain", QString::fromStdString(plain), {});
    ASSERT_TRUE(waitFor([&] { return reads == 1; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(page.gitSnapshot().has_value());
    EXPECT_FALSE(page.showGitButton());

    // A clean repository: the branch, no change count, the clean text, no diff statistics.
    page.chooseWorkspace(QString::fromStdString(repo));
    ASSERT_TRUE(waitFor([&] { return page.showGitButton(); }));
    EXPECT_EQ(page.gitBranch(), "main");
    EXPECT_EQ(page.gitChangeText(), "");
    EXPECT_EQ(page.gitPromptContext(), "分支: main\n工作树干净（无未提交改动）");
    EXPECT_EQ(page.gitDiffStat(), "");

    // Changed and untracked files, after "刷新".
    test::writeText(repo + "/a.txt", "two\n");
    test::writeText(repo + "/b.txt", "new\n");
    page.refreshGitSnapshot();
    ASSERT_TRUE(waitFor([&] { return !page.gitChangeText().isEmpty(); }));
    EXPECT_EQ(page.gitChangeText(), "· 2 变更");
    EXPECT_TRUE(page.gitPromptContext().startsWith("分支: main\n"));
    EXPECT_TRUE(page.gitDiffStat().contains("a.txt"));

    // Back to isolated: cleared at once.
    const int before = reads;
    page.chooseWorkspace("   ");
    EXPECT_FALSE(page.showGitButton());
    EXPECT_FALSE(page.gitSnapshot().has_value());
    EXPECT_EQ(reads, before);
}

} // namespace
} // namespace zerva
