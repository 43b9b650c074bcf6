/*
 * Drives the settings sheet's model against a fake view model, a fake update service and a
 * scheduler whose time the tests move by hand. Port edits, the LAN switch and navigation end up as
 * calls or properties on the fake view model. The update row moves only when a test delivers a
 * result through pendingCheck or pendingDownload, so each state in between can be looked at. One
 * test goes through the sidebar model, which builds the sheet when it is opened.
 */
#include "app/presenters/SettingsSheetModel.hpp"
#include "app/presenters/SidebarModel.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeUpdateService.hpp"
#include "app/support/FakeViewModel.hpp"
#include "app/support/ManualScheduler.hpp"

#include <QUrl>

namespace zerva {
namespace {

// The sheet comes last because members are built in the order they are declared: it takes the view
// model, the update service and the scheduler, and its callback changes the counter. It is also
// destroyed first, while they still exist.
class SettingsSheet : public test::AppTest {
protected:
    test::FakeViewModel vm;
    std::shared_ptr<test::FakeUpdateService> updates = std::make_shared<test::FakeUpdateService>();
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    int dismissed = 0;
    SettingsSheetModel sheet{&vm, updates, scheduler, [this] { ++dismissed; }};
};

TEST_F(SettingsSheet, PortStepHandsParsedNumbersToTheViewModelWhichClamps) {
    struct Case {
        QString input;
        std::optional<int> stored;
    };
    // Outer blanks and a plus sign are accepted. Numbers out of range are clamped: -5 and 80 give
    // 1024, 70000 gives 65535. Text that is not a whole number is dropped, and so is 99999999999,
    // which does not fit an int and is therefore not clamped.
    const Case cases[] = {{" 8080 ", 8080},
                          {"\t+9000\n", 9000},
                          {"-5", 1024},
                          {"80", 1024},
                          {"70000", 65535},
                          {"80a", std::nullopt},
                          {"", std::nullopt},
                          {"  ", std::nullopt},
                          {"+", std::nullopt},
                          {"8 080", std::nullopt},
                          {"99999999999", std::nullopt}};
    for (const Case& c : cases) {
        // Clearing the calls and storing 4000 before each case makes a rejected input visible: no
        // call, and the port still 4000.
        vm.calls.clear();
        vm.setConfig("port", 4000);
        sheet.setPortInput(c.input);
        sheet.applyPort();
        const std::string label = c.input.toStdString();
        if (c.stored) {
            EXPECT_EQ(vm.calls.size(), 1) << label;
            EXPECT_EQ(vm.property("config").toMap().value("port").toInt(), *c.stored) << label;
        } else {
            EXPECT_TRUE(vm.calls.isEmpty()) << label;
            EXPECT_EQ(vm.property("config").toMap().value("port").toInt(), 4000) << label;
        }
        EXPECT_EQ(sheet.portInput(), c.input) << "the field keeps the text as typed";
    }
}

TEST_F(SettingsSheet, ShowsTheStoredPortWhenItOpens) {
    vm.setConfig("port", 19999);
    // The sheet was built before the port changed, so the field has to be filled by this call.
    sheet.loadPort();
    EXPECT_EQ(sheet.portInput(), "19999");
}

TEST_F(SettingsSheet, PermissionsRowCountsMissingItemsInTheWarningColour) {
    vm.setMissingPermissions(2);
    EXPECT_EQ(sheet.permissionsValue(), "2 项待确认");
    EXPECT_TRUE(sheet.permissionsWarning());
    vm.setMissingPermissions(0);
    EXPECT_EQ(sheet.permissionsValue(), "已就绪");
    EXPECT_FALSE(sheet.permissionsWarning());
}

TEST_F(SettingsSheet, NavigationRowsCloseTheSheetFirstAndOpenTheirTarget150msLater) {
    sheet.openLogs();
    EXPECT_EQ(dismissed, 1);
    // One millisecond before the delay ends nothing may have opened. The next one completes the
    // 150 ms.
    scheduler->advance(149);
    EXPECT_FALSE(vm.property("showLogsSheet").toBool());
    scheduler->advance(1);
    EXPECT_TRUE(vm.property("showLogsSheet").toBool());

    // A reason left by an earlier prompt must not show when the guide is opened from the settings,
    // so the row has to empty it.
    vm.setProperty("permissionPromptReason", "earlier");
    sheet.openPermissions();
    EXPECT_EQ(dismissed, 2);
    // Not only the guide but also the permission refresh waits until the sheet has had time to
    // close.
    EXPECT_TRUE(vm.calls.isEmpty());
    scheduler->advance(150);
    EXPECT_EQ(vm.calls, QStringList{"refreshPermissions(false,true)"});
    EXPECT_EQ(vm.property("permissionPromptReason").toString(), "");
    EXPECT_TRUE(vm.property("showPermissionsGuide").toBool());
}

TEST_F(SettingsSheet, UpdateRowWalksItsStatesWithOneControlEach) {
    struct Row {
        SettingsSheetModel::State state;
        QString caption;
        QString role;
        QString control;
        QString button;
    };
    // Compares the five visible parts of the row together, so a state that changes without its
    // caption, colour or control fails.
    auto expectRow = [&](const Row& row) {
        EXPECT_EQ(sheet.updateState(), row.state);
        EXPECT_EQ(sheet.updateCaption(), row.caption);
        EXPECT_EQ(sheet.updateCaptionRole(), row.role);
        EXPECT_EQ(sheet.updateControl(), row.control);
        EXPECT_EQ(sheet.updateButtonTitle(), row.button);
    };
    using S = SettingsSheetModel::State;
    expectRow({S::idle, "Appcast · Ed25519 / SHA-256 校验", "inkSoft", "check", "检查更新"});
    // The fake keeps the result callback. The row therefore stays in checking until the test calls
    // pendingCheck.
    sheet.pressUpdateButton();
    expectRow({S::checking, "正在检查新版本…", "inkSoft", "progress", ""});
    sheet.pressUpdateButton(); // no button while checking: nothing starts
    updates->pendingCheck({UpdateCheckResult::Kind::upToDate, "1.0.0"});
    expectRow({S::upToDate, "已是最新版本（v1.0.0）", "inkSoft", "check", "检查更新"});
    sheet.pressUpdateButton();
    updates->pendingCheck({UpdateCheckResult::Kind::failed, "检查更新失败：网络不可用"});
    expectRow({S::failed, "检查更新失败：网络不可用", "statusWarning", "check", "检查更新"});
    sheet.pressUpdateButton();
    // The version "1.2" from this result has to carry through the caption, the button title and
    // the download request, and still be there once the file is ready.
    updates->pendingCheck({UpdateCheckResult::Kind::updateAvailable, "1.2"});
    expectRow({S::updateAvailable, "发现新版本 v1.2", "accent", "download", "下载 v1.2"});
    sheet.pressUpdateButton();
    EXPECT_EQ(updates->downloaded, "1.2");
    expectRow({S::downloading, "正在下载并校验…", "inkSoft", "progress", ""});
    updates->pendingDownload({true, "/home/u/.cache/Zerva/updates/Zerva-1.2.tar.gz", {}});
    expectRow({S::readyToInstall, "v1.2 校验通过，已打开安装包", "accent", "open", "打开 v1.2"});
    // In this state the button opens the downloaded file by the path the download reported. The
    // state stays, so the file can be opened again.
    sheet.pressUpdateButton();
    EXPECT_EQ(updates->opened, QStringList{"/home/u/.cache/Zerva/updates/Zerva-1.2.tar.gz"});
    EXPECT_EQ(sheet.updateState(), S::readyToInstall);
}

TEST_F(SettingsSheet, FailedDownloadShowsItsMessageAndTheCheckButton) {
    sheet.pressUpdateButton();
    updates->pendingCheck({UpdateCheckResult::Kind::updateAvailable, "2.0"});
    sheet.pressUpdateButton();
    // After a failed download the row offers a new check and not the download again, so the next
    // attempt starts from fresh version information.
    updates->pendingDownload({false, {}, "签名校验失败"});
    EXPECT_EQ(sheet.updateState(), SettingsSheetModel::State::failed);
    EXPECT_EQ(sheet.updateCaption(), "签名校验失败");
    EXPECT_EQ(sheet.updateButtonTitle(), "检查更新");
}

// The sidebar builds a new sheet model each time the sheet opens. What was typed or failed in the
// earlier one must not come back.
TEST_F(SettingsSheet, ReopeningAfterAFailedCheckStartsIdleWithTheStoredPort) {
    SidebarModel shell(&vm, updates, scheduler);
    vm.setConfig("port", 18800);
    shell.setShowSettingsSheet(true);
    auto* first = qobject_cast<SettingsSheetModel*>(shell.settingsSheet());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->portInput(), "18800");
    // Typed but never applied, so the store keeps 18800 and the second sheet must show that
    // number.
    first->setPortInput("123");
    first->pressUpdateButton();
    updates->pendingCheck({UpdateCheckResult::Kind::failed, "x"});
    // Dismissing from inside the sheet has to reach the sidebar's flag, or setting it to true
    // again would not count as opening.
    first->dismiss();
    EXPECT_FALSE(shell.showSettingsSheet());
    shell.setShowSettingsSheet(true);
    auto* second = qobject_cast<SettingsSheetModel*>(shell.settingsSheet());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->updateState(), SettingsSheetModel::State::idle);
    EXPECT_EQ(second->updateCaption(), "Appcast · Ed25519 / SHA-256 校验");
    EXPECT_EQ(second->portInput(), "18800");
}

TEST_F(SettingsSheet, AboutCardShowsTheRunningVersionAndTheAccountServicesLegalPages) {
    EXPECT_EQ(sheet.versionLine(), "1.0.0 (7) · zerva.app");
    for (const QString& url : {sheet.privacyURL(), sheet.termsURL()}) {
        EXPECT_TRUE(url.startsWith("https://")) << url.toStdString();
        // Comparing the end of the host lets the pages live on a subdomain.
        EXPECT_TRUE(QUrl(url).host().endsWith("zerva.app")) << url.toStdString();
    }
    EXPECT_NE(sheet.privacyURL(), sheet.termsURL());
}

TEST_F(SettingsSheet, LanSwitchGoesThroughTheViewModel) {
    sheet.setLANNoAuth(true);
    EXPECT_EQ(vm.calls, QStringList{"setLANNoAuth(true)"});
    EXPECT_TRUE(sheet.lanNoAuth());
}

} // namespace
} // namespace zerva
