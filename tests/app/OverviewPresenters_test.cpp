// The overview's and the guide's presenters over fake view models: header, attention strip, port entry,
// pairing card, services card, safety tiles and the guide's rows, one-click request and polling.
#include "app/presenters/OverviewPageModel.hpp"
#include "app/presenters/OverviewPairingModel.hpp"
#include "app/presenters/OverviewSafetyModel.hpp"
#include "app/presenters/OverviewServicesModel.hpp"
#include "app/presenters/PermissionsGuideModel.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeViewModel.hpp"
#include "app/support/ManualScheduler.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zerva {
namespace {

// Each presenter is driven through its getters and slots against a fake view model, which records
// the calls it gets as strings in vm.calls.
class Overview : public test::AppTest {
protected:
    test::FakeViewModel vm;
    // Counts the fake does not have: set as the real view model names them.
    void setCounts(int connected, int ready, int needsSetup) {
        // Setting an undeclared name creates a dynamic property, which emits no change signal of
        // its own. The presenters therefore have to be read after this call.
        vm.setProperty("serviceSetupCounts",
                       QVariantMap{{"connected", connected}, {"readyToEnable", ready}, {"needsSetup", needsSetup}});
        // Derived from the same two numbers so that they cannot disagree: setCounts(3, 1, 1) gives
        // an attention count of 2.
        vm.setProperty("servicesNeedingAttentionCount", ready + needsSetup);
    }
};

TEST_F(Overview, HeaderFollowsTheGateway) {
    OverviewPageModel page;
    page.setVm(&vm);
    // The gateway has not been started at this point, so the header warns and the toggle offers to
    // start it.
    EXPECT_EQ(page.statusRole(), "statusWarning");
    EXPECT_FALSE(page.serverRunning()); // the start button shows
    EXPECT_EQ(page.toggleTitle(), "启动本机服务");
    vm.setProperty("isServerRunning", true);
    EXPECT_EQ(page.statusRole(), "statusPositive");
    EXPECT_EQ(page.toggleTitle(), "暂停本机服务");
    vm.setConfig("port", 18787);
    EXPECT_EQ(page.portMenuTitle(), "更改监听端口 (:18787)…");
    EXPECT_EQ(page.networkDetailsTitle(), "显示连接诊断");
    // Showing the details is the page's own state; the title names what the next toggle will do.
    page.toggleNetworkDetails();
    EXPECT_EQ(page.networkDetailsTitle(), "隐藏连接诊断");
    EXPECT_TRUE(page.errorText().isEmpty());
    // What the start kept aside is shown as the view model says it.
    EXPECT_TRUE(page.storageNotice().isEmpty());
    const QString kept = QStringLiteral("config.json 无法读取（not JSON），已另存为 config.json.bak.1");
    vm.setProperty("storageNotice", kept);
    EXPECT_EQ(page.storageNotice(), kept);
}

TEST_F(Overview, AttentionStripShowsOneMessageWithItsActions) {
    struct Case {
        int missing, connected, ready, needsSetup;
        bool visible;
        QString text;
        bool checkPermissions;
        QString enableAll;
    };
    // The first row shows that a missing permission hides the service counts and the enable-all
    // title, although one service is ready. In the second, 1 ready and 1 to set up read as 2
    // waiting, but enable-all counts only the ready one. In the third nothing is ready, so its
    // title is empty. Connected services alone never show the strip, as the last row has it.
    const Case cases[] = {
        {2, 3, 1, 1, true, "2 项系统权限待授权", true, ""},
        {0, 3, 1, 1, true, "已开启 3 项服务，2 项待配置", false, "全部开启 (1)"},
        {0, 1, 0, 2, true, "已开启 1 项服务，2 项待配置", false, ""},
        {0, 0, 0, 0, false, "", false, ""},
        {0, 4, 0, 0, false, "", false, ""},
    };
    for (const Case& c : cases) {
        // A new page for each case, so nothing carries over from the one before.
        OverviewPageModel page;
        page.setVm(&vm);
        vm.setMissingPermissions(c.missing);
        setCounts(c.connected, c.ready, c.needsSetup);
        EXPECT_EQ(page.attentionVisible(), c.visible) << c.text.toStdString();
        if (c.visible) {
            EXPECT_EQ(page.attentionText(), c.text);
        }
        EXPECT_EQ(page.showCheckPermissions(), c.checkPermissions);
        EXPECT_EQ(page.enableAllTitle(), c.enableAll);
    }
    vm.setMissingPermissions(1);
    // Drops whatever the cases recorded, so the list below holds just what checkPermissions()
    // does.
    vm.calls.clear();
    OverviewPageModel page;
    page.setVm(&vm);
    vm.setProperty("permissionPromptReason", "old");
    page.checkPermissions();
    EXPECT_EQ(vm.calls, QStringList{"refreshPermissions(false,true)"});
    // The old reason is cleared because the user opened the guide from the strip; otherwise the
    // guide would explain a request that is long past.
    EXPECT_EQ(vm.property("permissionPromptReason").toString(), "");
    EXPECT_TRUE(vm.property("showPermissionsGuide").toBool());
    page.configureServices();
    EXPECT_EQ(vm.calls.last(), "openSetupWizard()");
}

TEST_F(Overview, PortEntryCallsTheViewModelOnlyForWholeNumbersAndAlwaysCloses) {
    vm.setConfig("port", 18787);
    struct Case {
        QString entry;
        QString call;
    };
    // Spaces around the number and a leading plus are accepted. -1 is a whole number too and is
    // passed on, so the entry itself checks no range. Empty text, letters and a space between
    // digits make no call, yet the editor closes all the same.
    const Case cases[] = {{" 8080 ", "updatePort(8080)"}, {"+8080", "updatePort(8080)"}, {"-1", "updatePort(-1)"},
                          {"", ""},
                          {"abc", ""},
                          {"80 80", ""}};
    for (const Case& c : cases) {
        // Set again for each case, so the check for 18787 does not depend on what an earlier
        // updatePort() did to the config.
        vm.setConfig("port", 18787);
        OverviewPageModel page;
        page.setVm(&vm);
        vm.calls.clear();
        page.openPortEditor();
        EXPECT_EQ(page.portInput(), "18787");
        EXPECT_TRUE(page.showPortEditor());
        page.setPortInput(c.entry);
        page.applyPort();
        EXPECT_FALSE(page.showPortEditor());
        EXPECT_EQ(vm.calls, c.call.isEmpty() ? QStringList{} : QStringList{c.call}) << c.entry.toStdString();
        page.openPortEditor();
        // Compared with the view model's current port instead of a fixed number, so it holds
        // whether or not the call changed the config.
        EXPECT_EQ(page.portInput(), vm.property("config").toMap().value("port").toString())
            << "reopening shows the configured port, not the last entry";
    }
}

TEST_F(Overview, PairingCardTokenRowFollowsLanTrustAndCopiesWithTheirConfirmation) {
    // Time moves only through advance(), so the confirmation's end can be checked to the
    // millisecond without waiting.
    auto clock = std::make_shared<test::ManualScheduler>();
    OverviewPairingModel pairing(&vm, clock);
    vm.setConfig("pairingToken", "zrv_mock_51be07a3c9f2d846");
    vm.setConfig("allowLANNoAuth", true);
    EXPECT_EQ(pairing.tokenText(), "局域网内免密直连");
    // With LAN trust on no token is needed, so there is nothing to copy and its buttons go away.
    EXPECT_FALSE(pairing.showTokenButtons());
    vm.setConfig("allowLANNoAuth", false);
    EXPECT_EQ(pairing.tokenText(), "zrv_mock_51be07a3c9f2d846");
    EXPECT_TRUE(pairing.showTokenButtons());

    pairing.copyToken();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "zrv_mock_51be07a3c9f2d846");
    // Clipboard managers that honour this KDE hint keep the entry out of their history, which
    // matters because the token lets a phone pair.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(pairing.copyTokenTitle(), "已复制");

    pairing.copyLink();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), vm.pairingURI());
    EXPECT_EQ(pairing.copyLinkTitle(), "已复制链接");
    EXPECT_EQ(pairing.copyLinkIcon(), "checkmark");
    clock->advance(1000);
    pairing.copyLink(); // does not prolong the first confirmation
    // The first copy was at 0 and the second at 1000. At 1499 the confirmation still shows and at
    // 1500 it is gone, so it runs from the first copy; counted from the second it would last until
    // 2500.
    clock->advance(499);
    EXPECT_EQ(pairing.copyLinkTitle(), "已复制链接");
    clock->advance(1);
    EXPECT_EQ(pairing.copyLinkTitle(), "复制配对链接");
    EXPECT_EQ(pairing.copyTokenTitle(), "复制");
    EXPECT_EQ(pairing.copyLinkIcon(), "link");

    EXPECT_EQ(pairing.discoveryText(), "扫码或局域网发现");
    EXPECT_FALSE(pairing.relayOnline());
    vm.setAccount(true, "a@b.c", "A");
    // Signing in changes the discovery text alone: the Bonjour line below still says that nothing
    // is broadcast.
    EXPECT_EQ(pairing.discoveryText(), "已启用账号免扫码同步");
    EXPECT_EQ(pairing.bonjourText(), "Bonjour 未广播");
    EXPECT_TRUE(pairing.interfaceChips().isEmpty());
    vm.setProperty("lanAddresses", QVariantList{QVariantMap{{"interface", "eth0"}, {"ip", "10.0.0.5"}}});
    // Each address becomes one chip, the interface name followed by the IP.
    EXPECT_EQ(pairing.interfaceChips(), QStringList{"eth0 10.0.0.5"});
}

TEST_F(Overview, ServicesCardListsEnabledOrFoundAgentsInOrder) {
    OverviewServicesModel services;
    services.setVm(&vm);
    EXPECT_TRUE(services.rows().isEmpty());
    EXPECT_TRUE(services.headerDetail().isEmpty()) << "no 0 / 0";
    // Each entry is id:enabled:detected. Only d is neither, so four rows remain in their given
    // order, and a and c make the 2 of 2 / 4.
    vm.setAgents({"a:1:1", "b:0:1", "c:1:0", "d:0:0", "e:0:1"});
    const QVariantList rows = services.rows();
    QStringList ids;
    for (const QVariant& row : rows)
        ids << row.toMap().value("id").toString();
    EXPECT_EQ(ids, (QStringList{"a", "b", "c", "e"}));
    EXPECT_EQ(services.headerDetail(), "2 / 4 已启用");
    vm.calls.clear();
    services.setEnabled("b", true);
    services.openAgent("b");
    // Opening an agent only sets the tab and the selected id, so the single recorded call is the
    // one from setEnabled().
    EXPECT_EQ(vm.calls, QStringList{"setAgentEnabled(b,true)"});
    EXPECT_EQ(vm.property("selectedTab").toString(), "Agents") << "the tab's raw value";
    EXPECT_EQ(vm.property("selectedAgentID").toString(), "b");
    vm.setProperty("isScanning", true);
    services.scan();
    EXPECT_FALSE(vm.calls.contains("rescanLocalAgents(false)")) << "no second scan while one runs";
}

TEST_F(Overview, SafetyTilesCountDownAndAnAlertOpensTheCard) {
    // The model reads its time from this variable, so the countdown moves only when the test
    // changes it.
    qint64 now = 0;
    OverviewSafetyModel safety(&vm, [&now] { return now; });
    vm.setConfig("safetyPolicy", QVariantMap{{"enabled", true}, {"minIntervalSeconds", 2.7}});
    // The interval is cut to whole seconds, not rounded: 2.7 reads 2s.
    EXPECT_EQ(safety.statusText(), "正常 · 最小间隔 2s");
    EXPECT_FALSE(safety.expanded());
    // Without an alert the tiles need redrawing once a minute; with one the interval drops to a
    // second so that the countdown can be followed.
    EXPECT_EQ(safety.refreshIntervalMs(), 60000);
    vm.setProperty("safetyStatuses",
                   QVariantList{QVariantMap{{"bucket", "openaiCodex"}, {"state", "cooling_down"},
                                            {"cooldown_remaining_seconds", 3}},
                                QVariantMap{{"bucket", "anthropicClaude"}, {"state", "circuit_open"}},
                                QVariantMap{{"bucket", "hermes"}, {"state", "running"}},
                                QVariantMap{{"bucket", "opencode"}, {"state", "cooling_down"}}});
    emit vm.configChanged(); // the fake's dynamic property notifies nothing; the snapshot time is the start
    EXPECT_TRUE(safety.alert());
    EXPECT_TRUE(safety.expanded());
    EXPECT_EQ(safety.statusText(), "存在冷却或熔断");
    EXPECT_EQ(safety.refreshIntervalMs(), 1000);
    // Folds each tile into label|role|reset, so one comparison covers its text, its colour role
    // and whether a reset is offered.
    auto badges = [&] {
        QStringList out;
        for (const QVariant& tile : safety.tiles()) {
            const QVariantMap map = tile.toMap();
            out << map.value("label").toString() + "|" + map.value("role").toString() + "|" +
                       (map.value("canReset").toBool() ? "reset" : "-");
        }
        return out;
    };
    // The tiles do not keep the snapshot's order: the cooling bucket comes first in the list above
    // but is the second tile. Only the cooling and the broken circuit offer a reset.
    EXPECT_EQ(badges(), (QStringList{"正常|statusPositive|-", "冷却中 (3s)|statusWarning|reset",
                                     "已熔断|statusDanger|reset", "运行中|accent|-"}));
    now = 900;
    EXPECT_EQ(badges()[1], "冷却中 (3s)|statusWarning|reset"); // 2.1 s left reads 3
    // 3 s after the snapshot nothing is left of the cooldown, so the tile turns normal and loses
    // its reset with no new data from the view model.
    now = 3000;
    EXPECT_EQ(badges()[1], "正常|statusPositive|-");
    EXPECT_TRUE(safety.alert()) << "the header keeps its warning until a new snapshot";
    // The card was open because of the alert, not through a toggle, so a toggle cannot close it
    // while the alert lasts.
    safety.toggleExpanded();
    EXPECT_TRUE(safety.expanded()) << "an alert keeps the card open";
}

// A permission manager as the guide reads it, recording the prompts.
class FakeManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList items MEMBER items NOTIFY changed)
    Q_PROPERTY(int missingRequiredCount MEMBER missing NOTIFY changed)
    Q_PROPERTY(QString signingSummary MEMBER summary CONSTANT)
    Q_PROPERTY(QVariantMap folderStatus MEMBER folders NOTIFY changed)
    Q_PROPERTY(bool dontAutoPromptOnLaunch MEMBER dontAutoPrompt NOTIFY changed)
public:
    // The tests assign these fields directly, which emits no changed(). The guide's getters have
    // to read them anew on every call for the new values to show.
    QVariantList items;
    int missing = 0;
    QString summary = "Linux 构建（无需代码签名）";
    QVariantMap folders;
    bool dontAutoPrompt = false;
    QStringList prompts;
    Q_INVOKABLE void triggerNativePrompt(const QString& kind) { prompts << kind; }
    // Goes into the same list as the prompts, so a test also sees the order of the two.
    Q_INVOKABLE void confirmLocalNetworkGranted() { prompts << "confirm"; }
signals:
    void changed();
};

class GuideVm : public test::FakeViewModel {
    Q_OBJECT
    Q_PROPERTY(QObject* permissions READ manager CONSTANT)
    Q_PROPERTY(bool isBonjourPublished MEMBER published NOTIFY changed)
    Q_PROPERTY(QVariantList lanAddresses MEMBER addresses NOTIFY changed)
public:
    FakeManager fake;
    bool published = false;
    QVariantList addresses;
    // The getter is const but the property hands out a plain QObject pointer, hence the cast. The
    // manager is a member, so the pointer is valid as long as this view model is.
    QObject* manager() const { return const_cast<FakeManager*>(&fake); }
signals:
    void changed();
};

// A row as the manager would list it. canPrompt also decides the trigger's title: "go" for a
// promptable item, a null value for one that has none.
QVariantMap item(const QString& kind, const QString& state, bool required, bool canPrompt) {
    return {{"kind", kind},           {"state", state},         {"isRequired", required},
            {"title", kind},          {"detailNote", "note"},   {"canTriggerNativePrompt", canPrompt},
            {"settingsURLString", ""}, {"triggerButtonTitle", canPrompt ? "go" : QVariant()}};
}

// The button titles of one row in their order; a row without buttons gives an empty list.
QStringList titles(const QVariantMap& row) {
    QStringList out;
    for (const QVariant& button : row.value("buttons").toList())
        out << button.toMap().value("title").toString();
    return out;
}

TEST_F(Overview, GuidePillCountsRequiredItemsAndOneClickNeedsAPromptableItem) {
    struct Case {
        QVariantList items;
        int missing;
        QString pill;
        bool oneClick;
        QString role = "statusPositive";
    };
    // The pill follows the required items and the one-click button any item that can still be
    // prompted. An optional accessibility item that is missing leaves the pill at ready but offers
    // the button; full disk access is missing too, but has no prompt, so no button shows. In the
    // last case two required items wait, which gives the count and the warning role.
    const Case cases[] = {
        {{item("localNetwork", "granted", true, true), item("accessibility", "granted", false, true)}, 0, "全部就绪",
         false},
        {{item("localNetwork", "granted", true, true), item("accessibility", "missing", false, true)}, 0, "全部就绪",
         true},
        {{item("localNetwork", "granted", true, true), item("fullDiskAccess", "missing", false, false)}, 0,
         "全部就绪", false},
        {{item("localNetwork", "missing", true, true), item("filesAndFolders", "needsConfirmation", true, true)}, 2,
         "2 项待确认", true, "statusWarning"},
    };
    for (const Case& c : cases) {
        GuideVm gvm;
        gvm.fake.items = c.items;
        // Set by hand because the fake does not count its items: the pill reads this number.
        gvm.fake.missing = c.missing;
        PermissionsGuideModel guide(&gvm, std::make_shared<test::ManualScheduler>());
        EXPECT_EQ(guide.pillText(), c.pill);
        EXPECT_EQ(guide.pillRole(), c.role) << c.pill.toStdString();
        EXPECT_EQ(guide.showOneClick(), c.oneClick) << c.pill.toStdString();
    }
}

TEST_F(Overview, GuideRowsOfferButtonsOnlyWhileNotGrantedAndMarkOnlyWhenTheProbeCannotDecide) {
    GuideVm gvm;
    gvm.fake.items = {item("localNetwork", "missing", true, true), item("filesAndFolders", "granted", true, true)};
    // The folders become the chips of the files row, desktop before documents. A folder can be
    // unreadable while the row as a whole is granted.
    gvm.fake.folders = {{"desktop", true}, {"documents", false}};
    PermissionsGuideModel guide(&gvm, std::make_shared<test::ManualScheduler>());
    QVariantList rows = guide.rows();
    // The mark button lets the user confirm by hand. It is offered here because nothing is
    // published, so the probe has no ground for a verdict.
    EXPECT_EQ(titles(rows[0].toMap()), (QStringList{"go", "标记已开启"})) << "not published";
    EXPECT_TRUE(titles(rows[1].toMap()).isEmpty()) << "a granted row has no buttons";
    const QVariantList chips = rows[1].toMap().value("chips").toList();
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[1].toMap().value("label").toString(), "文稿");
    EXPECT_FALSE(chips[1].toMap().value("readable").toBool());
    EXPECT_EQ(rows[0].toMap().value("noteRole").toString(), "statusDanger");
    EXPECT_EQ(rows[1].toMap().value("noteRole").toString(), "inkSoft");

    gvm.published = true;
    gvm.addresses = {QVariantMap{{"ip", "127.0.0.1"}}};
    EXPECT_EQ(titles(guide.rows()[0].toMap()), (QStringList{"go", "标记已开启"})) << "loopback only";
    gvm.addresses = {QVariantMap{{"ip", "192.168.1.20"}}};
    EXPECT_EQ(titles(guide.rows()[0].toMap()), QStringList{"go"});
    guide.act("localNetwork", "trigger");
    EXPECT_EQ(gvm.fake.prompts, QStringList{"localNetwork"});
}

TEST_F(Overview, GuideOneClickPromptsApartThenRefreshesEvenAfterClosing) {
    GuideVm gvm;
    // Two rows can be prompted and the granted one between them must be skipped without costing a
    // delay.
    gvm.fake.items = {item("localNetwork", "needsConfirmation", true, true),
                      item("filesAndFolders", "granted", true, true),
                      item("accessibility", "missing", false, true)};
    auto clock = std::make_shared<test::ManualScheduler>();
    auto guide = std::make_unique<PermissionsGuideModel>(&gvm, clock);
    guide->requestAll();
    // The first prompt comes at once; only the later steps wait for the scheduler.
    EXPECT_EQ(gvm.fake.prompts, QStringList{"localNetwork"});
    // The remaining steps must not rely on the guide object, which is gone from here on. The view
    // model and the clock outlive it.
    guide.reset(); // the sheet closed
    // The second prompt is due at 350 ms: not there at 349, there one millisecond later. The gap
    // keeps two system prompts from appearing together.
    clock->advance(349);
    EXPECT_EQ(gvm.fake.prompts.size(), 1);
    clock->advance(1);
    EXPECT_EQ(gvm.fake.prompts, (QStringList{"localNetwork", "accessibility"}));
    // The refresh waits another 350 ms after the last prompt, so it comes at 700 in all.
    EXPECT_FALSE(gvm.calls.contains("refreshPermissions(false,true)"));
    clock->advance(350);
    EXPECT_EQ(gvm.calls, QStringList{"refreshPermissions(false,true)"});
}

TEST_F(Overview, GuidePollsWithoutProbingWhileShownAndDoneClearsTheReason) {
    GuideVm gvm;
    auto clock = std::make_shared<test::ManualScheduler>();
    PermissionsGuideModel guide(&gvm, clock);
    guide.appear();
    // Appearing refreshes once with the second flag set, which asks for a probe; the timed
    // refreshes that follow leave it off.
    EXPECT_EQ(gvm.calls, QStringList{"refreshPermissions(false,true)"});
    clock->advance(5000);
    EXPECT_EQ(gvm.calls, (QStringList{"refreshPermissions(false,true)", "refreshPermissions(false,false)",
                                      "refreshPermissions(false,false)"}));
    // The polling has to stop with the sheet: ten more seconds add nothing to the three calls.
    guide.disappear();
    clock->advance(10000);
    EXPECT_EQ(gvm.calls.size(), 3);
    guide.recheck();
    // A recheck by the user is the one refresh here with the first flag set.
    EXPECT_EQ(gvm.calls.last(), "refreshPermissions(true,true)");
    gvm.setProperty("permissionPromptReason", "该文件夹需要授权");
    EXPECT_EQ(guide.reason(), "该文件夹需要授权");
    // The reason is stored in the view model, not in the guide, so done() has to clear it there
    // for the next opening to start without it.
    guide.done();
    EXPECT_EQ(guide.reason(), "");
    guide.setDontAutoPrompt(true);
    // Written through to the manager, so the choice outlives this guide.
    EXPECT_TRUE(gvm.fake.dontAutoPrompt);
}

} // namespace
} // namespace zerva

#include "OverviewPresenters_test.moc"
