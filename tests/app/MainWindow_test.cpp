#include "app/presenters/AppCommands.hpp"
#include "app/presenters/MenuBarModel.hpp"
#include "app/presenters/SidebarModel.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeViewModel.hpp"
#include "app/support/ManualScheduler.hpp"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

namespace zerva {
namespace {

// Repeater rows are items without a QObject parent, so the search goes over the item tree.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
}

class MainWindow : public test::AppTest {
protected:
    test::FakeViewModel vm;
    SidebarModel shell{&vm, makeUnavailableUpdateService(), std::make_shared<test::ManualScheduler>()};
    AppCommands commands{&vm, [](const QString&) {}};
    QQmlApplicationEngine engine;

    void SetUp() override {
        AppTest::SetUp();
        engine.addImportPath(QStringLiteral("qrc:/"));
    }

    QQuickWindow* load() {
        engine.setInitialProperties({{"vm", QVariant::fromValue<QObject*>(&vm)},
                                     {"shell", QVariant::fromValue<QObject*>(&shell)},
                                     {"commands", QVariant::fromValue<QObject*>(&commands)}});
        engine.load(QUrl(QStringLiteral("qrc:/Zerva/qml/Main.qml")));
        if (engine.rootObjects().size() != 1) return nullptr;
        return qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    }
    static bool shown(QQuickWindow* window, const char* name) {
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
    EXPECT_EQ(findItem(window->contentItem(), "tab-playground"), nullptr);

    shell.setShowSettingsSheet(true);
    EXPECT_TRUE(shown(window, "settingsSheet"));
    EXPECT_TRUE(shown(window, "portField"));
    shell.setShowSettingsSheet(false);
    EXPECT_FALSE(shown(window, "settingsSheet"));
}

TEST_F(MainWindow, TrayPanelLoadsOverThePresenter) {
    vm.setAgents({"a:1:1", "b:0:1"});
    vm.setLiveRuns(1, 0);
    MenuBarModel panel(&vm, {}, std::make_shared<test::ManualScheduler>());
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Zerva/qml/shell/TrayPanel.qml")));
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&panel)}}));
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    auto* root = qobject_cast<QQuickItem*>(object.get());
    EXPECT_NE(findItem(root, "agent-a"), nullptr);
    EXPECT_NE(findItem(root, "agent-b"), nullptr);
    auto* strip = findItem(root, "liveStrip");
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(root->width(), 288);
}

} // namespace
} // namespace zerva
