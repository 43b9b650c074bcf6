// Texts from outside the app holding markup (a phone's prompt, a room's name and post, a log line, an agent's
// and a manifest's name and tagline, an MCP server's name and tools), drawn through
// the real pages and sheets over the real view model: every text item that shows one shows it as plain
// text, and the listener on loopback that the markup's pictures name sees no request.
#include "app/qml/ZervaModule.hpp"
#include "app/support/QmlScene.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"

#include <QQmlComponent>
#include <QQuickItem>
#include <QTcpServer>
#include <QTcpSocket>
#include <fstream>

namespace zerva::test {
namespace {

namespace fs = std::filesystem;

// A loopback port that counts the connections made to it and never answers.
class Listener {
public:
    Listener() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url(const QString& tag) const {
        return QStringLiteral("http://127.0.0.1:%1/%2.png").arg(server_.serverPort()).arg(tag);
    }
    // A text that draws a picture from here and a bold word when it is taken for rich text.
    QString markup(const QString& tag) const {
        return QStringLiteral("修复登录 <img src=\"%1\"> <b>粗</b>").arg(url(tag));
    }
    std::string markupText(const QString& tag) const { return markup(tag).toStdString(); }

    int connections = 0;

private:
    QTcpServer server_;
};

// The text items whose text holds one of the listener's pictures: how many are plain, and the others.
struct DrawnTexts {
    QStringList plain;
    QStringList rich;
};

void collectMarkup(QQuickItem* item, const QString& needle, DrawnTexts& drawn) {
    if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) {
        const QString text = item->property("text").toString();
        // Text.PlainText and TextEdit.PlainText are both 0.
        if (text.contains(needle)) (item->property("textFormat").toInt() == 0 ? drawn.plain : drawn.rich) << text;
    }
    for (QQuickItem* child : item->childItems()) collectMarkup(child, needle, drawn);
}

// The scene's texts that show markup are all plain, and each tag's text is among them.
void expectPlainTexts(QmlScene& scene, const Listener& listener, const QStringList& tags) {
    QCoreApplication::processEvents();
    DrawnTexts drawn;
    collectMarkup(scene.window().contentItem(), listener.url(QString()).section(u'/', 0, 2), drawn);
    EXPECT_EQ(drawn.rich, QStringList());
    for (const QString& tag : tags) {
        const QString picture = "/" + tag + ".png\">";
        const bool shown = std::any_of(drawn.plain.cbegin(), drawn.plain.cend(),
                                       [&](const QString& text) { return text.contains(picture); });
        EXPECT_TRUE(shown) << tag.toStdString() << " among " << drawn.plain.join(" | ").toStdString();
    }
}

// Asks the engine for a picture of the listener outright and waits until that load has failed: the page's
// own loads were asked before it, so none of them reached the listener either.
void expectNoRequest(QQmlEngine& engine, Listener& listener) {
    QQmlComponent probe(&engine);
    probe.setData(("import QtQuick\nImage { source: \"" + listener.url("probe") + "\" }").toUtf8(),
                  QUrl("qrc:/test/Probe.qml"));
    std::unique_ptr<QObject> image(probe.create());
    ASSERT_NE(image, nullptr) << probe.errorString().toStdString();
    EXPECT_TRUE(waitFor([&] { return image->property("status").toInt() == 3; })); // Image.Error
    QCoreApplication::processEvents();
    EXPECT_EQ(listener.connections, 0);
    // The refused loads warn about themselves; any other warning is the test's failure.
    for (const QString& warning : QtWarnings::takeAll())
        if (!warning.startsWith("qrc:/test/Probe.qml") && !warning.startsWith("qrc:/test/Rich.qml"))
            ADD_FAILURE() << warning.toStdString();
}

QString pageScene(const QString& page) {
    return "Item {\n required property var vm\n " + page + " { anchors.fill: parent; vm: parent.vm }\n}\n";
}

class OutsideTexts : public ViewModelTest {
protected:
    Listener listener;
};

TEST_F(OutsideTexts, AnEngineThatWasNotPreparedLoadsTheRemotePictureAPreparedOneDoesNot) {
    const QByteArray rich = ("import QtQuick\nText { textFormat: Text.RichText; text: '" + listener.markup("rich") + "' }")
                                .toUtf8();
    {
        // The listener and the probe work: an engine left as Qt makes it fetches the picture.
        QQmlEngine bare;
        QQmlComponent component(&bare);
        component.setData(rich, QUrl("qrc:/test/Rich.qml"));
        std::unique_ptr<QObject> text(component.create());
        ASSERT_NE(text, nullptr) << component.errorString().toStdString();
        EXPECT_TRUE(waitFor([&] { return listener.connections > 0; }));
    }
    listener.connections = 0;
    QQmlEngine prepared;
    prepareQmlEngine(prepared);
    QQmlComponent component(&prepared);
    component.setData(rich, QUrl("qrc:/test/Rich.qml"));
    std::unique_ptr<QObject> text(component.create());
    ASSERT_NE(text, nullptr) << component.errorString().toStdString();
    expectNoRequest(prepared, listener);
}

TEST_F(OutsideTexts, TheActivityPageAndTheLogShowAPhonesPromptARoomAndALogLineAsTyped) {
    ConfigStore().update([](ZervaConfig& config) {
        config.safetyPolicy.enabled = false;
        for (AgentProfile& agent : config.agents) agent.enabled = agent.id == "codex";
    });
    ZervaViewModel::Options options;
    options.makeDriver = [](AgentAdapterMode) { return std::make_unique<ScriptedDriver>(); };
    TestViewModel t(std::move(options));
    ZervaViewModel& vm = *t.vm;
    const fs::path project = home.path() / "code" / "acme";
    fs::create_directories(project);
    PylonSession session;
    session.id = "phone-turn-1";
    session.agentID = "codex";
    session.cwd = project.string();
    SafetyPolicy unguarded;
    unguarded.enabled = false;
    vm.coordinator()->runTurn(session, vm.router()->resolveAgent("codex"), listener.markupText("prompt"), {},
                              unguarded, {}, [](const AgentTurnEvent&) {});
    ASSERT_TRUE(waitFor([&] { return vm.liveActiveRuns().size() == 1; }));
    vm.createSpace(listener.markup("room"), QString::fromStdString(project.string()), {"codex"});
    vm.sendSpaceMessage(listener.markup("post"), {});
    vm.appendLog(PylonLogEntry::Level::error, listener.markupText("source"), listener.markupText("log"));

    QmlScene page(pageScene("ActivityPage"), {{"vm", QVariant::fromValue<QObject*>(&vm)}}, QSize(900, 1150), false);
    ASSERT_NE(page.root(), nullptr);
    expectPlainTexts(page, listener, {"prompt", "room"});
    expectNoRequest(page.engine(), listener);

    QmlScene logs(pageScene("LogsSheet"), {{"vm", QVariant::fromValue<QObject*>(&vm)}}, QSize(780, 520), false);
    ASSERT_NE(logs.root(), nullptr);
    expectPlainTexts(logs, listener, {"log", "source"});
    expectNoRequest(logs.engine(), listener);
}

TEST_F(OutsideTexts, TheAgentsPageTheAddAgentSheetAndTheMCPSheetShowOutsideNamesAsTyped) {
    // An agent, a manifest of the user's folder and an outside MCP server, each named with markup.
    ConfigStore().update([&](ZervaConfig& config) {
        AgentProfile& agent = config.agents.front();
        agent.displayName = listener.markupText("agent");
        agent.tagline = listener.markupText("tagline");
        ZervaMCPServerConfig server;
        server.id = "outside";
        server.name = listener.markupText("mcp");
        server.command = "/bin/true";
        server.cachedTools = {{listener.markupText("tool"), listener.markupText("tooldoc"), "{}"}};
        config.mcpServers.push_back(server);
    });
    const fs::path manifests = home.dataRoot() / "manifests";
    fs::create_directories(manifests);
    Json manifest = Json(AgentAdapterManifestRegistry::builtInManifests().front());
    manifest["id"] = "outside";
    manifest["name"] = listener.markupText("manifest");
    manifest["tagline"] = listener.markupText("manifesttag");
    std::ofstream(manifests / "outside.json") << manifest.dump();
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const QVariantMap properties{{"vm", QVariant::fromValue<QObject*>(&vm)}};

    QmlScene agents(pageScene("AgentsPage"), properties, QSize(1160, 760), false);
    ASSERT_NE(agents.root(), nullptr);
    expectPlainTexts(agents, listener, {});
    expectNoRequest(agents.engine(), listener);

    QmlScene add(pageScene("AddAgentSheet"), properties, QSize(600, 560), false);
    ASSERT_NE(add.root(), nullptr);
    expectPlainTexts(add, listener, {"manifest", "manifesttag"});
    expectNoRequest(add.engine(), listener);

    QmlScene mcp(pageScene("MCPManagerSheet"), properties, QSize(650, 590), false);
    ASSERT_NE(mcp.root(), nullptr);
    expectPlainTexts(mcp, listener, {"mcp"});
    expectNoRequest(mcp.engine(), listener);
}

} // namespace
} // namespace zerva::test
