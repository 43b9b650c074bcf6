// The activity page and the run log sheet drawn offscreen over a real view model on a temporary home, in
// both schemes, written beside the test program (activity/zerva_activity_light.png, ..._dark.png, the
// console and the log sheet) for review; and the clicks that open the log and the inspect sheet.
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <fstream>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using ActivityScreens = test::ViewModelTest;
namespace fs = std::filesystem;

// Searches depth first through the visual children and returns the first match in tree order. A
// hidden item ends the search of its whole branch, so null means "not shown" as much as "not
// there"; the tests lean on that when they expect null.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root == nullptr || !root->isVisible()) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// One QML file over the view model in an offscreen window of its own.
class Screen {
public:
    // The singletons are set before the component is created, so its first bindings already see
    // the scheme. Fatal assertions cannot be used in a constructor, so a load error is recorded
    // and the constructor returns with no root; item() then finds nothing and the caller's own
    // ASSERT ends the test.
    Screen(const QString& file, QObject* vm, QSize size, bool dark, const QVariantMap& extra = {}) {
        prepareQmlEngine(engine_);
        ZervaPaper* paper = moduleSingleton<ZervaPaper>(engine_, "ZervaPaper");
        paper->setDark(dark);
        // Pages sit on the window's paper in the app.
        window_.setColor(paper->paper());
        // Without animation a lookup or click straight after a change need not wait for a
        // transition.
        moduleSingleton<ZervaMotion>(engine_, "ZervaMotion")->setAnimated(false);
        moduleSingleton<ZervaAgentIcons>(engine_, "ZervaAgentIcons")->setUseNativeLogos(false);
        QQmlComponent component(&engine_, QUrl("qrc:/Zerva/qml/" + file));
        if (component.isError()) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        QVariantMap properties = extra;
        // Inserted after the extras, so these two win over an extra of the same name. Passing them
        // as initial properties sets them before the bindings run, which required properties need.
        properties.insert("vm", QVariant::fromValue(vm));
        properties.insert("dark", dark);
        root_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties)));
        if (!root_) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        window_.resize(size);
        // This sets only the visual parent; root_ keeps the ownership.
        root_->setParentItem(window_.contentItem());
        root_->setSize(size);
        window_.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }
    // The item tree has to go before the window that shows it and the engine that made it. The
    // reverse order of the members gives the same result, and the reset spells it out.
    ~Screen() { root_.reset(); }
    QQuickItem* item(const char* name) const { return findItem(window_.contentItem(), name); }
    // Sends a real mouse click to the item's centre in the scene, so whatever lies on top there
    // receives it. Returns false, with no click sent, when the item is not shown.
    bool click(const char* name) {
        QQuickItem* target = item(name);
        if (target == nullptr) return false;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return true;
    }
    // The wait runs the event loop so that pending layout and drawing finish before the grab. A
    // failed ASSERT leaves only this method, not the test that called it.
    void save(const QString& name) {
        QTest::qWait(60);
        QDir out(QDir(QCoreApplication::applicationDirPath()).filePath("activity"));
        ASSERT_TRUE(out.mkpath("."));
        const QImage image = window_.grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(out.filePath(name)));
    }

private:
    QQmlEngine engine_;
    QQuickWindow window_;
    std::unique_ptr<QQuickItem> root_;
};

// A busy page: two running turns (agents that work until they are stopped), a room with its stop notice,
// a budget, a hand-added folder and a handful of log lines.
std::unique_ptr<TestViewModel> busyViewModel(const fs::path& home) {
    // Written before the view model is built, so the store already holds these settings when it
    // starts. Just two agents stay enabled; "hermes", invited to the room further down, is not one
    // of them.
    ConfigStore().update([](ZervaConfig& config) {
        config.safetyPolicy.enabled = false;
        for (AgentProfile& agent : config.agents)
            agent.enabled = agent.id == "codex" || agent.id == "claude-code";
    });
    ZervaViewModel::Options options;
    // The same scripted driver serves whatever mode is asked for, so no real agent program is
    // started.
    options.makeDriver = [](AgentAdapterMode) { return std::make_unique<test::ScriptedDriver>(); };
    auto t = std::make_unique<TestViewModel>(std::move(options));
    // The reference outlives the return: moving the unique_ptr hands over ownership and leaves the
    // object where it is.
    ZervaViewModel& vm = *t->vm;
    const fs::path project = home / "code" / "acme-api";
    fs::create_directories(project / "src");
    std::ofstream(project / "README.md") << "# acme-api\n";
    vm.addWorkspace(QString::fromStdString(project.string()));
    EXPECT_TRUE(waitFor([&] { return !vm.workspaceMatrix().empty(); }));
    vm.updateSafetyBudget(15, 50);
    SafetyPolicy unguarded;
    unguarded.enabled = false;
    const AgentProfile codex = vm.router()->resolveAgent("codex");
    const std::pair<const char*, const char*> turns[] = {{"phone-turn-1", "把登录接口的错误提示改成中文，并补上测试"},
                                                         {"phone-turn-2", ""}};
    // The first turn has a folder and a prompt, the second has neither, so the page is drawn with
    // both kinds of run. Their events are ignored; the wait below watches the view model instead.
    for (const auto& [id, prompt] : turns) {
        PylonSession session;
        session.id = id;
        session.agentID = "codex";
        session.cwd = std::string(id) == "phone-turn-1" ? project.string() : "";
        vm.coordinator()->runTurn(session, codex, prompt, {}, unguarded, {}, [](const AgentTurnEvent&) {});
    }
    EXPECT_TRUE(waitFor([&] { return vm.liveActiveRuns().size() == 2; }));
    vm.createSpace("acme-api 协作群", QString::fromStdString(project.string()), {"codex", "claude-code", "hermes"});
    // A room with something said in it and then stopped: a stop where nothing ran leaves the room empty.
    vm.sendSpaceMessage("@codex 看看登录接口的测试", {});
    // Relies on the new room being the selected one after createSpace.
    vm.stopActivityRoom(vm.selectedSpaceID());
    vm.appendLog(PylonLogEntry::Level::success, "Auth", "手机已配对");
    vm.appendLog(PylonLogEntry::Level::error, "HTTP", "请求体过大（413）");
    return t;
}

TEST_F(ActivityScreens, PageAndLogSheetInBothSchemes) {
    const std::unique_ptr<TestViewModel> t = busyViewModel(home.path());
    ZervaViewModel& vm = *t->vm;
    // One view model serves both schemes. The inner blocks close each window before the next one
    // opens, and the lookups before each save stop the test rather than picture a broken page.
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QString scheme = dark ? "dark" : "light";
        {
            Screen page("pages/ActivityPage.qml", &vm, QSize(900, 1150), dark);
            ASSERT_NE(page.item("activityEmergencyStop"), nullptr);
            ASSERT_NE(page.item("roomsSection"), nullptr);
            page.save("zerva_activity_" + scheme + ".png");
        }
        {
            Screen sheet("sheets/LogsSheet.qml", &vm, QSize(780, 520), dark);
            ASSERT_NE(sheet.item("logList"), nullptr);
            sheet.save("zerva_logs_" + scheme + ".png");
        }
    }
}

TEST_F(ActivityScreens, ButtonsOpenTheLogAndTheConsole) {
    const std::unique_ptr<TestViewModel> t = busyViewModel(home.path());
    ZervaViewModel& vm = *t->vm;
    const fs::path repo = home.path() / "code" / "acme-api";
    // README.md was written but never added, so a fresh repository reports it as untracked, which
    // is what the untracked card below waits for.
    ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q >/dev/null 2>&1").c_str()), 0);
    Screen page("pages/ActivityPage.qml", &vm, QSize(900, 1150), false);
    ASSERT_TRUE(page.click("openLogs"));
    EXPECT_TRUE(vm.showLogsSheet());
    EXPECT_EQ(page.item("inspectSheet"), nullptr);
    ASSERT_TRUE(page.click("inspectWorkspace"));
    ASSERT_NE(page.item("inspectSheet"), nullptr);
    // The sheet is there at once, but its card may come later, so this one is polled for.
    ASSERT_TRUE(waitFor([&] { return page.item("untrackedCard") != nullptr; }));
    page.save("zerva_activity_console_light.png");
    // The files tab at the root: no way up.
    ASSERT_TRUE(page.click("segment1"));
    ASSERT_NE(page.item("fileList"), nullptr);
    EXPECT_EQ(page.item("goUp"), nullptr);
    page.save("zerva_activity_console_files_light.png");
    ASSERT_TRUE(page.click("closeInspect"));
    EXPECT_EQ(page.item("inspectSheet"), nullptr);
    // Two runs are live and the click takes the first button found. Both ids, phone-turn-1 and
    // phone-turn-2, shorten to the same eight characters "phone-tu", so the expected line holds
    // for either. The newest entry is at the front of the log.
    ASSERT_TRUE(page.click("stopRun"));
    EXPECT_EQ(vm.logs().front().message, "已手动停止远程任务（phone-tu）");
}

} // namespace
} // namespace zerva
