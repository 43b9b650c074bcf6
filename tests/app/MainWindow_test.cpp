/*
 * Loads the real QML windows and drives them with mouse clicks, key presses and screen-reader
 * actions, then checks what arrives in the presenters and the view model. Items are found by
 * objectName in the item tree. MainWindow runs Main.qml and the tray panel over a fake view model
 * that records its calls, so a test compares a list of calls; RealWindow runs Main.qml over the
 * real one and compares its state. In both, the engine is prepared in SetUp, the objects go in as
 * initial properties, and the window has to be exposed before it is clicked.
 */
#include "app/presenters/AppCommands.hpp"
#include "app/presenters/MenuBarModel.hpp"
#include "app/presenters/SidebarModel.hpp"
#include "app/qml/DesktopEngine.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaLinks.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/services/AppearanceStore.hpp"
#include "app/support/AccessibleTree.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeUpdateService.hpp"
#include "app/support/FakeViewModel.hpp"
#include "app/support/FixedColorScheme.hpp"
#include "app/support/ManualScheduler.hpp"
#include "app/support/RecordingLinkOpener.hpp"
#include "app/support/ViewModelFixture.hpp"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

namespace zerva {
namespace {

// Repeater rows are items without a QObject parent, so the search goes over the item tree. With
// `visibleOnly`, hidden branches (closed sheets) are skipped.
QQuickItem* findItem(QQuickItem* root, const QString& name, bool visibleOnly = false) {
    // A hidden parent hides its children as well, so cutting off the branch here loses no visible
    // item. The null check lets a caller pass an item it did not find.
    if (root == nullptr || (visibleOnly && !root->isVisible())) return nullptr;
    if (root->objectName() == name) return root;
    // Depth first, in child order: when several items share a name, the first one in the tree is
    // returned.
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name, visibleOnly)) return found;
    }
    return nullptr;
}

// Clicks the middle of a named item of the window's tree; false when it is missing or hidden.
bool click(QQuickWindow* window, const QString& name) {
    QQuickItem* item = findItem(window->contentItem(), name, true);
    if (item == nullptr) return false;
    // The click takes window coordinates, so the centre is mapped out of the item's own: an item
    // of 40 by 20 placed at (100, 50) is clicked at (120, 60). Whatever lies on top there gets the
    // click, so true means sent, not handled.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

class MainWindow : public test::AppTest {
protected:
    std::shared_ptr<test::RecordingLinkOpener> links = std::make_shared<test::RecordingLinkOpener>();
    test::FakeViewModel vm;
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    // The scheduler is shared with the test, so the shell's delayed steps run when advance() is
    // called and not by the clock.
    SidebarModel shell{&vm, std::make_shared<test::FakeUpdateService>(), scheduler};
    int quits = 0;
    // The text callback does nothing here and the quit callback counts, so an entry that quits
    // leaves the test running.
    AppCommands commands{&vm, [](const QString&) {}, [this] { ++quits; }};
    // Declared before settings, so the folder outlives the file object that writes into it.
    QTemporaryDir settingsDir;
    QSettings settings{settingsDir.filePath("desktop.ini"), QSettings::IniFormat};
    test::FixedColorScheme system;
    ZervaAppearanceStore appearance{settings, system};
    // Declared last, so it is destroyed first and its QML goes while the view model, shell,
    // commands and appearance it is bound to still exist.
    QQmlApplicationEngine engine;

    void SetUp() override {
        AppTest::SetUp();
        prepareQmlEngine(engine);
        followAppearance(engine, appearance);
        // Links are recorded instead of opened in a browser, and this has to be in place before a
        // test clicks one.
        moduleSingleton<ZervaLinks>(engine, "ZervaLinks")->setOpener(links);
    }

    QQuickWindow* load() {
        // These are applied while the root object is created, so they have to be set before
        // load().
        engine.setInitialProperties({{"vm", QVariant::fromValue<QObject*>(&vm)},
                                     {"shell", QVariant::fromValue<QObject*>(&shell)},
                                     {"commands", QVariant::fromValue<QObject*>(&commands)},
                                     {"appearance", QVariant::fromValue<QObject*>(&appearance)}});
        engine.load(QUrl(QStringLiteral("qrc:/Zerva/qml/Main.qml")));
        if (engine.rootObjects().size() != 1) return nullptr;
        return qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    }
    static bool shown(QQuickWindow* window, const char* name) {
        // A missing item and a hidden one both read as false. A test that cares about the
        // difference asks findItem itself.
        QQuickItem* item = findItem(window->contentItem(), name);
        return item != nullptr && item->isVisible();
    }
};

TEST_F(MainWindow, LoadsOffscreenWithTheAppsTitleAndSize) {
    QQuickWindow* window = load();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "Zerva");
    EXPECT_EQ(window->minimumSize(), QSize(920, 620));
    EXPECT_EQ(window->size(), QSize(1120, 740));
}

TEST_F(MainWindow, GateAloneUntilSkippedThenTheSidebarWithSheetsOverEither) {
    QQuickWindow* window = load();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(shown(window, "loginGate"));
    EXPECT_FALSE(shown(window, "splitView"));
    vm.setProperty("showPermissionsGuide", true);
    EXPECT_TRUE(shown(window, "permissionsGuideSheet")) << "a sheet appears over the gate";

    vm.skipAccountLoginForNow();
    EXPECT_TRUE(shown(window, "splitView"));
    EXPECT_TRUE(shown(window, "tab-overview"));
    // Not merely hidden: with the chat switched off, the entry is not in the tree at all.
    EXPECT_EQ(findItem(window->contentItem(), "tab-playground"), nullptr);

    shell.setShowSettingsSheet(true);
    EXPECT_TRUE(shown(window, "settingsSheet"));
    EXPECT_TRUE(shown(window, "portField"));
    shell.setShowSettingsSheet(false);
    EXPECT_FALSE(shown(window, "settingsSheet"));
}

TEST_F(MainWindow, ClicksReachThePresentersAndTheViewModel) {
    vm.skipAccountLoginForNow();
    // Skipping the login may be recorded too; the list must hold only what the clicks below cause.
    vm.calls.clear();
    QQuickWindow* window = load();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    ASSERT_TRUE(click(window, "tab-agents"));
    EXPECT_EQ(vm.property("selectedTab").toString(), "Agents");

    // An old error is planted to show that opening the account sheet clears it.
    vm.setProperty("accountSyncError", "old");
    ASSERT_TRUE(click(window, "accountCard"));
    EXPECT_TRUE(shown(window, "accountSheet"));
    EXPECT_EQ(vm.property("accountSyncError").toString(), "");
    // Closed again so that the sheet does not lie over the settings row clicked next.
    shell.setShowAccountSheet(false);

    ASSERT_TRUE(click(window, "settingsRow"));
    ASSERT_TRUE(shown(window, "settingsSheet"));
    auto* sheet = qobject_cast<SettingsSheetModel*>(shell.settingsSheet());
    ASSERT_NE(sheet, nullptr);
    sheet->setPortInput(" 19000 ");
    ASSERT_TRUE(click(window, "applyPort"));
    // The spaces are trimmed, so " 19000 " arrives as 19000. As the whole list is compared, this
    // also shows that the clicks on the tab and the account card recorded no calls.
    EXPECT_EQ(vm.calls, QStringList{"updatePort(19000)"});
    ASSERT_TRUE(click(window, "segment2")) << "the appearance pill's third segment, 深色";
    EXPECT_EQ(appearance.modeRaw(), "dark");
    EXPECT_EQ(
        QSettings(settingsDir.filePath("desktop.ini"), QSettings::IniFormat).value("zerva.appearanceMode"),
        "dark");
    // A second settings object and store stand in for the next start of the app.
    QSettings reread(settingsDir.filePath("desktop.ini"), QSettings::IniFormat);
    EXPECT_EQ(ZervaAppearanceStore(reread, system).modeRaw(), "dark") << "kept over a restart";
    QQuickItem* scroll = findItem(window->contentItem(), "settingsScroll", true);
    ASSERT_NE(scroll, nullptr);
    // The about card is the last one: scrolled into view first.
    scroll->setProperty("contentY", scroll->property("contentHeight").toReal() - scroll->height());
    // With contentY at contentHeight minus height the list is at its end: 1000 of content in a 600
    // view gives 400.
    ASSERT_TRUE(click(window, "link-privacy"));
    ASSERT_TRUE(click(window, "link-terms"));
    // Back to the top, where the LAN switch is; click() aims at an item's place even when it is
    // scrolled out of view.
    scroll->setProperty("contentY", 0);
    EXPECT_EQ(links->opened, (QStringList{SettingsSheetModel::privacyURL(), SettingsSheetModel::termsURL()}));
    ASSERT_TRUE(click(window, "lanSwitch"));
    EXPECT_EQ(vm.count("setLANNoAuth(true)"), 1);
    ASSERT_TRUE(click(window, "logsRow"));
    EXPECT_FALSE(shell.showSettingsSheet());
    // The logs sheet follows the closing settings sheet through the scheduler, so the test moves
    // that clock on before it looks.
    scheduler->advance(150);
    EXPECT_TRUE(shown(window, "logsSheet"));
    ASSERT_TRUE(click(window, "closeLogs"));
    EXPECT_FALSE(vm.property("showLogsSheet").toBool());
}

// The commands have a visible home: the window's menus name each with its shortcut, and an entry runs it.
TEST_F(MainWindow, TheWindowMenusListTheCommandsWithTheirShortcuts) {
    vm.skipAccountLoginForNow();
    QQuickWindow* window = load();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_FALSE(shown(window, "menuTitle-文件")) << "no new chat without the chat page";
    EXPECT_FALSE(shown(window, "windowMenu"));
    ASSERT_TRUE(click(window, "menuTitle-Zerva"));
    ASSERT_TRUE(shown(window, "windowMenu"));
    QStringList entries;
    // A std::function because the lambda calls itself. Hidden branches are left out, so entries
    // holds what the open menu shows, in tree order.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (!item->isVisible()) return;
        if (item->objectName() == "windowMenuItem") {
            QQuickItem* shortcut = findItem(item, "windowMenuShortcut");
            // An entry without a shortcut would end in a blank, so a lost one fails the comparison
            // below.
            entries << item->property("title").toString() + " " + (shortcut ? shortcut->property("text").toString() : "");
        }
        for (QQuickItem* child : item->childItems()) collect(child);
    };
    collect(window->contentItem());
    EXPECT_EQ(entries, (QStringList{"重新扫描本机 Agents Ctrl+R", "运行日志… Ctrl+L", "一键紧急停止所有执行 Ctrl+.",
                                    "复制配对链接 Ctrl+Shift+C", "退出 Zerva Ctrl+Q"}));
    // The menu's entries share one objectName, so click() would hit the first; this one picks by
    // title.
    auto clickEntry = [&](const QString& title) {
        QQuickItem* entry = nullptr;
        std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
            if (item->objectName() == "windowMenuItem" && item->property("title").toString() == title) entry = item;
            for (QQuickItem* child : item->childItems()) find(child);
        };
        find(window->contentItem());
        if (entry == nullptr) return false;
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                          entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
        return true;
    };
    ASSERT_TRUE(clickEntry("运行日志…"));
    EXPECT_TRUE(vm.property("showLogsSheet").toBool());
    EXPECT_FALSE(shown(window, "windowMenu"));
    EXPECT_EQ(quits, 0);
    // Choosing an entry closed the menu, so it is opened again.
    ASSERT_TRUE(click(window, "menuTitle-Zerva"));
    ASSERT_TRUE(clickEntry("退出 Zerva"));
    EXPECT_EQ(quits, 1);
    // Window shortcuts work only while their window is active, which being exposed does not
    // ensure.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2) << "Ctrl+Q quits from anywhere in the window";

    // The property hands out a copy, so the changed map has to be set back for the window to
    // notice.
    QVariantMap config = vm.property("config").toMap();
    config["enableBuiltInAgentAndChatUI"] = true;
    vm.setProperty("config", config);
    ASSERT_TRUE(click(window, "menuTitle-文件"));
    const QVariantList menus = commands.menus();
    ASSERT_EQ(menus.size(), 2);
    const QVariantMap newChat = menus[0].toMap()["items"].toList()[0].toMap();
    EXPECT_EQ(newChat["title"], "新建对话");
    EXPECT_EQ(newChat["shortcut"], "Ctrl+N");
}

// Whether the keyboard's focus is on the item of that name or inside it.
bool focusIn(QQuickWindow* window, const char* name) {
    // Without a focus item the loop does not run and the answer is false.
    for (QQuickItem* at = window->activeFocusItem(); at != nullptr; at = at->parentItem())
        if (at->objectName() == QLatin1String(name)) return true;
    return false;
}

// Tab until the focus is inside the named item; false when it never gets there.
bool tabTo(QQuickWindow* window, const char* name, int limit = 80) {
    // The focus is tested before each Tab, so none is sent when it is there already. The limit
    // ends the walk when Tab goes round without meeting the name.
    for (int i = 0; i < limit && !focusIn(window, name); ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QCoreApplication::processEvents();
    }
    return focusIn(window, name);
}

TEST_F(MainWindow, TheKeyboardWalksTheSidebarOpensASheetAndEscClosesIt) {
    // The first number is the on switch: a starts on, so pressing Space asks for false.
    vm.setAgents({"a:1:1"});
    vm.skipAccountLoginForNow();
    QQuickWindow* window = load();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->contentItem()->forceActiveFocus();

    // An agent switched off from the overview's list.
    vm.calls.clear();
    ASSERT_TRUE(tabTo(window, "serviceSwitch"));
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_EQ(vm.calls, QStringList{"setAgentEnabled(a,false)"});
    QCoreApplication::processEvents();
    EXPECT_TRUE(focusIn(window, "serviceSwitch")) << "the keyboard stays on the switch made anew";

    ASSERT_TRUE(tabTo(window, "tab-overview"));
    QTest::keyClick(window, Qt::Key_Down);
    EXPECT_TRUE(focusIn(window, "tab-agents")) << "Down walks the sidebar";
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(vm.property("selectedTab").toString(), "Agents");
    EXPECT_TRUE(focusIn(window, "tab-agents")) << "the keyboard stays on the chosen entry";

    ASSERT_TRUE(tabTo(window, "settingsRow"));
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(shown(window, "settingsSheet"));
    // Tab walks the sheet's own controls, round and round, never the page below it.
    QStringList reached;
    // Thirty steps are checked one by one, so a single Tab that leaks to the page below fails at
    // its step; the controls met on the way are noted for the checks after the loop.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QCoreApplication::processEvents();
        ASSERT_TRUE(focusIn(window, "settingsSheet")) << "step " << i;
        if (focusIn(window, "portField")) reached << "portField";
        if (focusIn(window, "lanSwitch")) reached << "lanSwitch";
    }
    EXPECT_TRUE(reached.contains("portField"));
    EXPECT_TRUE(reached.contains("lanSwitch"));
    ASSERT_TRUE(tabTo(window, "lanSwitch"));
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_EQ(vm.count("setLANNoAuth(true)"), 1);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(shell.showSettingsSheet());
    EXPECT_TRUE(focusIn(window, "settingsRow")) << "the focus is back where the sheet was opened";

    // The window's menus open from their title and close with Esc.
    ASSERT_TRUE(tabTo(window, "menuTitle-Zerva"));
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(shown(window, "windowMenu"));
    QTest::keyClick(window, Qt::Key_Down);
    EXPECT_TRUE(focusIn(window, "windowMenuItem"));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(shown(window, "windowMenu"));
}

// What a screen reader finds: the sidebar's entries, the chat's composer and its send button, the agents'
// switches and the open sheet's fields, each by its role and name.
TEST_F(MainWindow, AScreenReaderFindsEveryControlByName) {
    // Done before the window is loaded, so that its items report to the accessibility layer from
    // the start.
    test::activateAccessibility();
    vm.setAgents({"a:1:1", "b:0:1"});
    QVariantMap config = vm.property("config").toMap();
    config["enableBuiltInAgentAndChatUI"] = true;
    vm.setProperty("config", config);
    vm.skipAccountLoginForNow();
    QQuickWindow* window = load();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto found = [&](QAccessible::Role role, const QString& name) {
        return test::findAccessible(*window, role, name) != nullptr;
    };
    // Listed only to explain a failure: each named node with its role in hex, so a button 设置 reads
    // 2b:设置.
    auto names = [&] {
        QStringList all;
        for (const test::AccessibleNode& node : test::accessibleNodes(*window))
            if (!node.name.isEmpty()) all << QString::number(node.role, 16) + ":" + node.name;
        return all.join(" | ").toStdString();
    };
    for (const char* entry : {"总览", "Agents", "设置"})
        EXPECT_TRUE(found(QAccessible::Button, QString::fromUtf8(entry))) << entry << "\n" << names();
    EXPECT_TRUE(found(QAccessible::CheckBox, "A")) << names();
    EXPECT_TRUE(found(QAccessible::CheckBox, "B")) << names();
    // Its press switches once, as a click does.
    QAccessibleInterface* agentB = test::findAccessible(*window, QAccessible::CheckBox, "B");
    ASSERT_NE(agentB, nullptr);
    ASSERT_NE(agentB->actionInterface(), nullptr);
    vm.calls.clear();
    agentB->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCoreApplication::processEvents();
    // One entry exactly: a press that also counted as a click would switch twice and add a second
    // call.
    EXPECT_EQ(vm.calls, QStringList{"setAgentEnabled(b,true)"});

    shell.select("playground");
    QCoreApplication::processEvents();
    EXPECT_TRUE(found(QAccessible::EditableText, "消息")) << names();
    EXPECT_TRUE(found(QAccessible::Button, "发送")) << names();

    // A screen reader's press opens the sheet, as a click does.
    QAccessibleInterface* settings = test::findAccessible(*window, QAccessible::Button, "设置");
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->actionInterface(), nullptr);
    settings->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCoreApplication::processEvents();
    EXPECT_TRUE(shell.showSettingsSheet());
    EXPECT_TRUE(found(QAccessible::EditableText, "监听端口")) << names();
    EXPECT_TRUE(found(QAccessible::CheckBox, "局域网免密")) << names();
    EXPECT_TRUE(found(QAccessible::Button, "关闭")) << names();
}

TEST_F(MainWindow, TrayPanelClicksReachTheViewModel) {
    vm.setAgents({"a:1:1", "b:0:1"});
    vm.setLiveRuns(1, 0);
    QStringList copied;
    // Hides the fixture's counter: this one belongs to the panel's own quit callback.
    int quits = 0;
    MenuBarModel panel(&vm, {[&](const QString& text) { copied << text; }, [] {}, [&] { ++quits; }},
                       scheduler);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Zerva/qml/shell/TrayWindow.qml")));
    // Owned here and declared after panel, so the window is destroyed before the model it shows.
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&panel)}}));
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(window->width(), 288);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    // The row is clicked first and must record nothing; the list compared below starts with the
    // switch's call.
    ASSERT_TRUE(click(window, "agent-b"));
    ASSERT_TRUE(click(window, "agentSwitch-b"));
    ASSERT_TRUE(click(window, "gatewaySwitch"));
    ASSERT_TRUE(click(window, "emergencyStop"));
    ASSERT_TRUE(click(window, "action-rescan"));
    EXPECT_EQ(vm.calls, (QStringList{"setAgentEnabled(b,true)", "toggleServer()", "emergencyStopAll()",
                                     "rescanLocalAgents(false)"}))
        << "a click on the row itself is not its switch";
    EXPECT_FALSE(shown(window, "liveStrip")) << "nothing live after the stop";

    ASSERT_TRUE(click(window, "action-copy"));
    EXPECT_EQ(copied, QStringList{vm.pairingURI()});
    ASSERT_TRUE(click(window, "quit"));
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(shown(window, "agent-a"));
}

// The window over the real view model (its network side recorded), wired as the app wires it.
class RealWindow : public test::ViewModelTest {
protected:
    // Declared first because the shell and the commands take its view model, and it has to outlive
    // them and the engine.
    test::TestViewModel t;
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    SidebarModel shell{t.vm.get(), std::make_shared<test::FakeUpdateService>(), scheduler};
    AppCommands commands{t.vm.get(), [](const QString&) {}};
    // Kept in the test's home folder, so the settings of whoever runs the tests are untouched.
    QSettings settings{QString::fromStdString((home.path() / "desktop.ini").string()), QSettings::IniFormat};
    test::FixedColorScheme system;
    ZervaAppearanceStore appearance{settings, system};
    std::shared_ptr<test::RecordingLinkOpener> links = std::make_shared<test::RecordingLinkOpener>();
    QQmlApplicationEngine engine;

    void SetUp() override {
        ViewModelTest::SetUp();
        // One call takes the place of the single steps in MainWindow's SetUp.
        prepareDesktopEngine(engine, *t.vm, appearance, links);
    }
};

TEST_F(RealWindow, ClicksReachTheViewModelAndThePairingImageLoads) {
    ZervaViewModel& vm = *t.vm;
    // Past the login gate, so that the sidebar is there to click.
    vm.setHasSkippedAccountLogin(true);
    engine.setInitialProperties({{"vm", QVariant::fromValue<QObject*>(&vm)},
                                 {"shell", QVariant::fromValue<QObject*>(&shell)},
                                 {"commands", QVariant::fromValue<QObject*>(&commands)},
                                 {"appearance", QVariant::fromValue<QObject*>(&appearance)}});
    engine.load(QUrl(QStringLiteral("qrc:/Zerva/qml/Main.qml")));
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    ASSERT_TRUE(click(window, "tab-agents"));
    EXPECT_EQ(vm.selectedTab(), "Agents");
    ASSERT_TRUE(click(window, "tab-workspaces"));
    EXPECT_EQ(vm.selectedTab(), "活动与守护");

    shell.setShowSettingsSheet(true);
    auto* sheet = qobject_cast<SettingsSheetModel*>(shell.settingsSheet());
    ASSERT_NE(sheet, nullptr);
    // The field starts out with the configured port, before the test types another.
    EXPECT_EQ(sheet->portInput(), QString::number(vm.config().port));
    sheet->setPortInput("19000");
    ASSERT_TRUE(click(window, "applyPort"));
    EXPECT_EQ(vm.config().port, 19000);
    ASSERT_TRUE(click(window, "lanSwitch"));
    EXPECT_TRUE(vm.config().allowLANNoAuth);

    // The engine serves the view model's QR images.
    QQmlComponent image(&engine);
    // Synchronous loading settles the status while the source is set, so it can be read on the
    // next line without waiting.
    image.setData("import QtQuick\nImage { asynchronous: false }", QUrl());
    std::unique_ptr<QObject> item(image.create());
    ASSERT_NE(item, nullptr);
    item->setProperty("source", vm.pairingQRSource());
    EXPECT_EQ(item->property("status").toInt(), 1) << "Image.Ready";
    EXPECT_GT(item->property("sourceSize").toSize().width(), 0);
}

} // namespace
} // namespace zerva
