// The setup sheet and the onboarding card as item trees over a view model: header texts, rows, the
// install question and the flow panel under the right row, and the card's buttons.
#include "app/qml/ZervaModule.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <fstream>
#include <sys/stat.h>

namespace zerva {
namespace {

// The search goes depth first, starting with the item itself, so the first match in child order
// wins. Names such as flowPanel occur in more than one row and have to be looked up within their
// row. The result is null when nothing matches, but the item passed in must not be null.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// A null item counts as not shown. An EXPECT_FALSE on it therefore passes both for an item that is
// hidden and for one that was never created.
bool shown(QQuickItem* item) {
    for (QQuickItem* i = item; i != nullptr; i = i->parentItem())
        if (!i->isVisible()) return false;
    return item != nullptr;
}

// A missing item reads as an empty string, so comparing it with a real text fails the test instead
// of crashing it.
QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

AgentProfile agent(const std::string& id, AgentKind kind, bool enabled, bool detected, std::string note) {
    AgentProfile profile(id, kind);
    profile.enabled = enabled;
    profile.detected = detected;
    profile.statusNote = std::move(note);
    return profile;
}

// Members are destroyed in reverse order: the item tree goes first, while the window, the engine
// and the view model it is bound to still exist. setParentItem gives the window no ownership of
// the tree, so root alone deletes it.
class SetupSheetView : public test::ViewModelTest {
protected:
    test::TestViewModel t;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> root;

    void SetUp() override {
        ViewModelTest::SetUp();
        prepareQmlEngine(engine);
        const std::filesystem::path bin = home.path() / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "npm") << "#!/bin/sh\necho 'added 1 package'\n";
        ::chmod((bin / "npm").c_str(), 0755);
        ZervaViewModel::SetupSeams seams;
        // Only npm is ever found, whatever the machine has installed. bin is captured by value
        // because the view model keeps the function after SetUp has returned.
        seams.findProgram = [bin](std::string_view name) -> std::optional<std::string> {
            if (name == "npm") return (bin / "npm").string();
            return std::nullopt;
        };
        // Copied text is dropped, so a test run leaves the desktop's clipboard alone.
        seams.copyText = [](const QString&) {};
        t.vm->setSetupSeams(std::move(seams));
        // The stored configuration and the view model's get the same three agents: one enabled and
        // ready, one detected but not logged in, and one not detected at all.
        t.vm->setConfig(t.vm->configStore()->update([](ZervaConfig& config) {
            config.agents = {agent("claude", AgentKind::claudeCode, true, true, "已就绪"),
                             agent("codex", AgentKind::codex, false, true, "未登录"),
                             agent("opencode", AgentKind::opencode, false, false, "")};
            config.defaultAgentID = "claude";
        }));
    }

    // Puts the QML file in a Loader inside a small host item and shows it in the window. Returns
    // the host, or null with a recorded failure when the host cannot be created.
    QQuickItem* load(const QString& file, const QVariantMap& properties, QSize size) {
        QQmlComponent component(&engine);
        component.setData(QStringLiteral("import QtQuick\nimport Zerva\nItem {\n"
                                         "  required property var props\n"
                                         "  ZervaPaperBackground { anchors.fill: parent }\n"
                                         "  Loader { id: loader; anchors.fill: parent }\n"
                                         "  Component.onCompleted: loader.setSource(\"qrc:/Zerva/qml/%1\", props)\n}\n")
                              .arg(file)
                              .toUtf8(),
                          QUrl("qrc:/test/Host.qml"));
        // props is a required property, so it must be there at creation. The host then passes it
        // on through setSource, which sets the loaded file's own properties while that is being
        // created, not afterwards.
        root.reset(component.createWithInitialProperties({{"props", properties}}));
        if (!root) {
            ADD_FAILURE() << component.errorString().toStdString();
            return nullptr;
        }
        auto* item = qobject_cast<QQuickItem*>(root.get());
        window.resize(size);
        item->setSize(size);
        item->setParentItem(window.contentItem());
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        return item;
    }
    QQuickItem* find(const QString& name, QQuickItem* within = nullptr) {
        return findItem(within ? within : window.contentItem(), name);
    }
    // The item's centre is mapped to scene coordinates, which are the window's own here. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    void click(QQuickItem* item) {
        ASSERT_TRUE(shown(item));
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    void snapshot(const QString& name) {
        // For a look by hand: ZERVA_UI_SHOTS names a folder.
        const QString folder = qEnvironmentVariable("ZERVA_UI_SHOTS");
        if (!folder.isEmpty()) window.grabWindow().save(folder + "/" + name);
    }
};

TEST_F(SetupSheetView, TheSheetShowsTheRowsTheQuestionAndTheFlowUnderItsRow) {
    const QVariant vm = QVariant::fromValue<QObject*>(t.vm.get());
    ASSERT_NE(load("sheets/SetupWizardSheet.qml", {{"vm", vm}, {"dark", false}}, QSize(720, 600)), nullptr);
    // Three agents give one that is on and one left to configure, so one of them is in neither
    // count.
    EXPECT_EQ(textOf(find("countLine")), "已开启 1 项 · 待配置 1 项");
    EXPECT_FALSE(shown(find("enableAllButton")));
    // The rows are made anew on every change: look them up each time.
    auto row = [&](const char* id) { return find(QStringLiteral("serviceRow_") + id); };
    ASSERT_TRUE(shown(row("codex")) && shown(row("opencode")));
    EXPECT_EQ(textOf(find("rowPill", row("codex"))), "需授权");
    // claude comes first in the configuration, yet the row that still needs a login stands above
    // it. Both positions are taken in the scene, as each row's own y is relative to its parent.
    EXPECT_LT(row("codex")->mapToScene({0, 0}).y(), row("claude")->mapToScene({0, 0}).y());
    EXPECT_FALSE(shown(find("flowPanel", row("codex"))));

    // Copying the login command finishes within the click, so the success panel is checked without
    // waiting.
    click(find("rowAction_copyLogin", row("codex")));
    EXPECT_TRUE(shown(find("flowSucceeded", row("codex"))));
    EXPECT_FALSE(shown(find("flowPanel", row("opencode"))));
    EXPECT_TRUE(shown(find("statusBanner")));

    // Starting a flow in one row closes the panel of the other: the codex panel that was just open
    // has to be gone.
    click(find("rowAction_install", row("opencode")));
    EXPECT_FALSE(shown(find("flowPanel", row("codex"))));
    ASSERT_TRUE(shown(find("flowConfirm", row("opencode"))));
    // The question quotes the command with the full path findProgram returned, not the bare name
    // npm.
    EXPECT_EQ(textOf(find("flowCommand", row("opencode"))),
              QString::fromStdString((home.path() / "bin" / "npm").string() + " install -g opencode-ai"));
    snapshot("setup_confirm.png");
    click(find("flowConfirmButton", row("opencode")));
    // The install does not finish within the click, so the test waits for the view model's phase
    // before it looks at the panel.
    ASSERT_TRUE(test::waitFor([&] { return t.vm->serviceFlowState().phase == ZervaViewModel::ServiceFlowState::Phase::succeeded; }));
    EXPECT_TRUE(shown(find("flowSucceeded", row("opencode"))));
    snapshot("setup_done.png");

    click(find("doneButton"));
}

TEST_F(SetupSheetView, TheCloudTabShowsTheQuickAPICardInsteadOfTheList) {
    const QVariant vm = QVariant::fromValue<QObject*>(t.vm.get());
    ASSERT_NE(load("sheets/SetupWizardSheet.qml", {{"vm", vm}, {"dark", true}}, QSize(720, 600)), nullptr);
    EXPECT_FALSE(shown(find("quickAPICard")));
    // Invokes the pill's selected by name instead of clicking a segment. The argument is wrapped
    // in a QVariant, the type QML gives an untyped parameter.
    QMetaObject::invokeMethod(find("filterPill"), "selected", Q_ARG(QVariant, QVariant(QStringLiteral("quickAPI"))));
    EXPECT_TRUE(shown(find("quickAPICard")));
    EXPECT_FALSE(shown(find("serviceList")));
    // With the list hidden as well, this tells the card apart from a filter that merely matched no
    // rows.
    EXPECT_FALSE(shown(find("emptyState")));
    EXPECT_TRUE(find("quickAPI_apiKey")->property("isSecure").toBool());
    snapshot("setup_cloud_dark.png");
}

TEST_F(SetupSheetView, TheOnboardingCardOffersItsAgentsStepsAndShowsItsFlow) {
    const QVariant vm = QVariant::fromValue<QObject*>(t.vm.get());
    ASSERT_NE(load("pages/agents/OnboardingCard.qml", {{"vm", vm}, {"agentID", "codex"}, {"dark", false}}, QSize(520, 220)),
              nullptr);
    EXPECT_EQ(textOf(find("onboardingHeadline")), "完成本机工具认证即可使用");
    // The description is the agent's statusNote from SetUp, passed through unchanged.
    EXPECT_EQ(textOf(find("onboardingDescription")), "未登录");
    EXPECT_TRUE(shown(find("onboardingAction_recheck")));
    EXPECT_FALSE(shown(find("onboardingFlow")));
    click(find("onboardingAction_copyLogin"));
    EXPECT_TRUE(shown(find("onboardingFlow")));
    // The card serves a single agent, so the search can cover the whole window without a row to
    // narrow it.
    EXPECT_TRUE(shown(find("flowSucceeded")));
    snapshot("onboarding_card.png");
}

} // namespace
} // namespace zerva
