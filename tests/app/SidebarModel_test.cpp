/*
 * Checks what the sidebar shows and does, with a fake view model behind it. Most tests write
 * accounts, flags, agents or live runs into the fake and read the derived titles, dots, badges and
 * page back from the model at once. Selecting a row and opening the account card go the other way:
 * the call is made on the model and its effect is read from the fake. Cases in a table share one
 * model, so each case sets every input it depends on.
 */
#include "app/presenters/SidebarModel.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeUpdateService.hpp"
#include "app/support/FakeViewModel.hpp"
#include "app/support/ManualScheduler.hpp"

#include <QSignalSpy>

namespace zerva {
namespace {

class Sidebar : public test::AppTest {
protected:
    // Must stay declared before shell, which is given its address: it is then built first and
    // destroyed last.
    test::FakeViewModel vm;
    SidebarModel shell{&vm, std::make_shared<test::FakeUpdateService>(), std::make_shared<test::ManualScheduler>()};

    QStringList rowTitles() const {
        QStringList out;
        for (const QVariant& row : shell.tabs())
            out << row.toMap().value("title").toString();
        return out;
    }
    // Looks a row up by its id, such as playground, not by its title. An absent row gives an empty
    // map, whose values read as false or an empty string, so a negative check also passes when the
    // row is missing.
    QVariantMap row(const QString& tab) const {
        for (const QVariant& r : shell.tabs()) {
            if (r.toMap().value("tab") == tab) return r.toMap();
        }
        return {};
    }
};

TEST_F(Sidebar, GateCoversTheWindowUntilSignedInOrSkipped) {
    struct Case {
        bool signedIn;
        bool skipped;
        bool gate;
    };
    for (const Case c : {Case{false, false, true}, Case{false, true, false}, Case{true, false, false},
                         Case{true, true, false}}) {
        vm.setAccount(c.signedIn, "a@b.test", "");
        vm.setProperty("hasSkippedAccountLogin", c.skipped);
        EXPECT_EQ(shell.showLoginGate(), c.gate) << c.signedIn << c.skipped;
    }
}

TEST_F(Sidebar, AccountCardReadsTheAccountOrTheGatewayStatus) {
    struct Case {
        bool signedIn;
        QString name;
        bool running;
        QString title;
        QString status;
        QString dot;
    };
    // Signed out, the title is fixed and the status and dot follow the gateway. Signed in, the
    // gateway no longer matters: the last two cases have it stopped and the dot is still positive.
    // An empty name falls back to the address.
    const Case cases[] = {
        {false, "", false, "登录账号", "已暂停", "statusWarning"},
        {false, "", true, "登录账号", "已就绪", "statusPositive"},
        {true, "", false, "me@x.test", "me@x.test", "statusPositive"},
        {true, "Lin", false, "Lin", "me@x.test", "statusPositive"},
    };
    for (const Case& c : cases) {
        vm.setAccount(c.signedIn, "me@x.test", c.name);
        vm.setProperty("isServerRunning", c.running);
        EXPECT_EQ(shell.cardTitle(), c.title);
        EXPECT_EQ(shell.cardStatus(), c.status);
        EXPECT_EQ(shell.cardDotRole(), c.dot);
    }
}

TEST_F(Sidebar, RowsFollowTheChatFlagAndTheSelectedTab) {
    EXPECT_EQ(rowTitles(), (QStringList{"总览", "Agents", "活动与守护"}));
    // The selected tab is stored by its title. While the chat flag is off that tab has no row, so
    // the page falls back to the overview, but the overview row is not marked as selected.
    vm.setProperty("selectedTab", "对话");
    EXPECT_EQ(shell.page(), "overview");
    for (const QVariant& r : shell.tabs())
        EXPECT_FALSE(r.toMap().value("selected").toBool());

    // Turning the flag on is enough to bring the row in and select it, as the stored tab was never
    // changed.
    vm.setConfig("enableBuiltInAgentAndChatUI", true);
    EXPECT_EQ(rowTitles(), (QStringList{"总览", "Agents", "对话", "活动与守护"}));
    EXPECT_TRUE(row("playground").value("selected").toBool());
    EXPECT_EQ(row("playground").value("icon").toString(), "bubble.left.and.bubble.right");
}

TEST_F(Sidebar, PageAndItsIdentityByTabAndChatPage) {
    struct Case {
        bool chat;
        QString tab;
        QString submode;
        QString page;
        QString identity;
    };
    // The identity is the tab's title, a dash, and the submode for the chat tab only. It ignores
    // the chat flag: with chat off, the page is overview while the identity stays 对话-空间. The last
    // case uses a row id where a title belongs, which leaves only the dash.
    const Case cases[] = {
        // The view model holds the raw values; a value that is no tab's shows the overview.
        {true, "总览", "空间", "overview", "总览-"},
        {true, "Agents", "单聊", "agents", "Agents-"},
        {true, "对话", "单聊", "playground", "对话-单聊"},
        {true, "对话", "空间", "spaces", "对话-空间"},
        {true, "活动与守护", "单聊", "workspaces", "活动与守护-"},
        {false, "对话", "空间", "overview", "对话-空间"},
        {true, "agents", "单聊", "overview", "-"},
    };
    for (const Case& c : cases) {
        vm.setConfig("enableBuiltInAgentAndChatUI", c.chat);
        vm.setProperty("selectedTab", c.tab);
        vm.setProperty("chatSubmode", c.submode);
        EXPECT_EQ(shell.page(), c.page) << c.tab.toStdString() << c.submode.toStdString();
        EXPECT_EQ(shell.pageIdentity(), c.identity);
    }
}

TEST_F(Sidebar, AgentsBadgeCountsEnabledVisibleAgentsAndHidesZero) {
    // An agent with 0 as its first flag adds nothing, as the second list shows, so the 2 comes
    // from a and c. A count of zero gives an empty badge, not "0".
    vm.setAgents({"a:1:1", "b:0:1", "c:1:0"});
    EXPECT_EQ(row("agents").value("badge").toString(), "2");
    vm.setAgents({"a:0:1"});
    EXPECT_EQ(row("agents").value("badge").toString(), "");
}

TEST_F(Sidebar, ActivityRowShowsADotWhileAnythingIsLive) {
    struct Case {
        int runs;
        int roomAgents;
        bool dot;
    };
    // Either kind of live work lights the dot by itself.
    for (const Case c : {Case{0, 0, false}, Case{1, 0, true}, Case{0, 1, true}}) {
        vm.setLiveRuns(c.runs, c.roomAgents);
        EXPECT_EQ(row("workspaces").value("dot").toBool(), c.dot) << c.runs << c.roomAgents;
        EXPECT_FALSE(row("overview").value("dot").toBool());
    }
}

TEST_F(Sidebar, SelectingARowWritesTheTabAndNotifies) {
    QSignalSpy spy(&shell, &SidebarModel::changed);
    shell.select("agents");
    // select takes the row id and stores the tab's title, hence the capital letter.
    EXPECT_EQ(vm.property("selectedTab").toString(), "Agents");
    EXPECT_GE(spy.count(), 1);
    EXPECT_TRUE(row("agents").value("selected").toBool());
}

TEST_F(Sidebar, AccountCardClearsTheErrorBeforeOpeningTheSheet) {
    // An error is planted first, so that the empty string below proves it was cleared.
    vm.setProperty("accountSyncError", "登录已过期");
    shell.openAccountCard();
    EXPECT_EQ(vm.property("accountSyncError").toString(), "");
    EXPECT_TRUE(shell.showAccountSheet());
}

TEST_F(Sidebar, DemoStateMovesTheCardDownAndPermissionsLightTheSettingsDot) {
    EXPECT_EQ(shell.cardTopPadding(), 12);
    vm.setProperty("isDemoSnapshot", true);
    EXPECT_EQ(shell.cardTopPadding(), 38);
    EXPECT_FALSE(shell.settingsDot());
    // Created after the demo change, so the signal it counts comes from the permissions alone.
    QSignalSpy spy(&shell, &SidebarModel::changed);
    vm.setMissingPermissions(1);
    EXPECT_TRUE(shell.settingsDot());
    EXPECT_GE(spy.count(), 1);
}

} // namespace
} // namespace zerva
