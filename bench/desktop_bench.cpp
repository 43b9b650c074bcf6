// The desktop app against a minimal Qt Quick window (a list, a text area and a button), each measured in a
// child process of its own with a scratch HOME and the offscreen platform, in the same run: the first
// frame, then private memory (Private_Clean + Private_Dirty of /proc/self/smaps_rollup), threads and the
// CPU used over an idle stretch; for the app also a 2,000-message room opened (time until its first frame,
// private memory it added) and the composer's key echo (a key press until the frame that shows it) while a
// 100,000-character answer streams, with the main thread's share of a core over the stream. The minimal
// window's key echo is taken idle. Figures are for comparing runs on one machine, never asserted.
// Each child runs in a network namespace of its own (loopback only) with no system bus, so the app's
// gateway, mDNS and update checks reach nothing beyond this process.
// Usage: desktop_bench [idle-seconds]
#include "app/presenters/AppCommands.hpp"
#include "app/presenters/SidebarModel.hpp"
#include "app/qml/DesktopEngine.hpp"
#include "app/services/AppearanceStore.hpp"
#include "app/services/LinkOpener.hpp"
#include "app/services/Scheduler.hpp"
#include "app/services/SystemColorScheme.hpp"
#include "app/services/UpdateService.hpp"
#include "app/viewmodel/ZervaPermissionManager.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentDriver.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/update/AppUpdateManager.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(ZervaPlugin)

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

double msSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

long privateKiB() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    long total = 0;
    // The first line names the range; then "Key:   value kB" lines.
    while (std::getline(in, line)) {
        long value = 0;
        if (std::sscanf(line.c_str(), "Private_Clean: %ld", &value) == 1 ||
            std::sscanf(line.c_str(), "Private_Dirty: %ld", &value) == 1)
            total += value;
    }
    return total;
}

int threads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Waits for the next frame of `window`, at most `limitMs`; the time it took.
double nextFrame(QQuickWindow* window, int limitMs = 30000) {
    const Clock::time_point from = Clock::now();
    QEventLoop loop;
    QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    window->update();
    loop.exec();
    return msSince(from);
}

void idleFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// By the item tree, which also holds what views and loaders made (those have no QObject parent).
QQuickItem* findItem(QQuickItem* root, const char* name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == QLatin1String(name)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// Key presses into `field` every 40 ms while `busy()`, each timed until the next frame; percentiles.
std::map<std::string, double> keyEcho(QQuickWindow* window, QQuickItem* field,
                                      const std::function<bool()>& busy, int minimumPresses) {
    field->forceActiveFocus();
    std::vector<double> echoes;
    while ((busy() || static_cast<int>(echoes.size()) < minimumPresses) && echoes.size() < 400) {
        idleFor(40);
        const Clock::time_point pressed = Clock::now();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
        nextFrame(window);
        echoes.push_back(msSince(pressed));
    }
    std::sort(echoes.begin(), echoes.end());
    auto at = [&](double q) {
        return echoes.empty() ? 0.0 : echoes[static_cast<size_t>(q * (echoes.size() - 1))];
    };
    return {{"echo_p50_ms", at(0.5)},
            {"echo_p95_ms", at(0.95)},
            {"echo_max_ms", at(1.0)},
            {"echo_presses", static_cast<double>(echoes.size())}};
}

void print(const std::map<std::string, double>& figures) {
    for (const auto& [key, value] : figures)
        std::printf("%s=%.3f\n", key.c_str(), value);
    std::fflush(stdout);
}

// What every window reports: the first frame, then memory, threads and CPU over an idle stretch.
std::map<std::string, double> idleFigures(double firstFrameMs, int idleSeconds) {
    idleFor(2000); // start-up work settles
    const double cpuBefore = processCpuMs();
    idleFor(idleSeconds * 1000);
    return {{"first_frame_ms", firstFrameMs},
            {"idle_private_kib", static_cast<double>(privateKiB())},
            {"idle_threads", static_cast<double>(threads())},
            {"idle_cpu_ms", processCpuMs() - cpuBefore},
            {"idle_seconds", static_cast<double>(idleSeconds)}};
}

QQuickWindow* waitForWindow(QQmlApplicationEngine& engine, double& firstFrameMs) {
    if (engine.rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) return nullptr;
    window->show();
    window->requestActivate();
    nextFrame(window);
    firstFrameMs = msSince(kStart);
    return window;
}

int runMinimal(int idleSeconds) {
    QQmlApplicationEngine engine;
    engine.loadData(R"qml(
        import QtQuick
        import QtQuick.Controls
        ApplicationWindow {
            width: 1100; height: 760; visible: true
            Column {
                anchors.fill: parent
                ListView { width: parent.width; height: 500; model: 50; delegate: Text { text: "row " + index } }
                TextArea { objectName: "field"; width: parent.width; height: 100 }
                Button { text: "Send" }
            }
        })qml");
    double firstFrame = 0;
    QQuickWindow* window = waitForWindow(engine, firstFrame);
    if (window == nullptr) {
        std::fprintf(stderr, "no window was made\n");
        return 1;
    }
    std::map<std::string, double> figures = idleFigures(firstFrame, idleSeconds);
    figures.merge(keyEcho(
        window, findItem(window->contentItem(), "field"), [] { return false; }, 50));
    print(figures);
    return 0;
}

// Streams `characters` of answer in deltas of 40 every 4 ms until done or stopped.
class StreamingDriver : public zerva::AgentDriver {
public:
    explicit StreamingDriver(size_t characters) : characters_(characters) {}
    void run(zerva::AgentTurn& turn) override {
        const std::string delta = "Lorem ipsum dolor sit amet, consectetur\n"; // 40 characters
        for (size_t sent = 0; sent < characters_ && !turn.run->stopToken().stop_requested();
             sent += delta.size()) {
            turn.onEvent(zerva::AgentTurnEvent::textDelta(sent % 2000 < 40 ? "\n" + delta : delta));
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        turn.onEvent(zerva::AgentTurnEvent::completed());
    }

private:
    size_t characters_;
};

zerva::SpaceRoom bigRoom() {
    zerva::SpaceRoom room;
    room.id = "bench-room";
    room.name = "bench";
    room.memberAgentIDs = {"codex"};
    for (int i = 0; i < 2000; ++i) {
        zerva::SpaceMessage message;
        message.id = "m" + std::to_string(i);
        message.senderType =
            i % 2 ? zerva::SpaceMessage::SenderType::agent : zerva::SpaceMessage::SenderType::user;
        message.senderID = i % 2 ? "codex" : "user";
        message.senderName = i % 2 ? "Codex" : "You";
        message.content = "Message " + std::to_string(i) +
                          ": a line of text with **some** `code` in it.\n\nAnd a second paragraph.";
        message.createdAt = zerva::Dates::now();
        room.messages.push_back(message);
    }
    return room;
}

int runApp(int idleSeconds) {
    zerva::ConfigStore().update([](zerva::ZervaConfig& config) {
        config.safetyPolicy.enabled = false;
        config.enableBuiltInAgentAndChatUI = true; // the chat tab
        for (zerva::AgentProfile& agent : config.agents)
            agent.enabled = agent.id == "codex";
        config.defaultAgentID = "codex";
    });
    QSettings settings(zerva::desktopSettingsFile(), QSettings::IniFormat);
    const std::unique_ptr<zerva::SystemColorScheme> scheme = zerva::makeSystemColorScheme();
    zerva::ZervaAppearanceStore appearance(settings, *scheme);
    zerva::ZervaViewModel::Options options;
    options.makeDriver = [](zerva::AgentAdapterMode) { return std::make_unique<StreamingDriver>(100000); };
    zerva::ZervaViewModel vm(std::move(options));
    vm.permissionManager().setDontAutoPromptOnLaunch(
        true); // no avahi-daemon here: the guide would cover the page
    auto updates = zerva::makeAppUpdateService(std::make_shared<const zerva::AppUpdateManager>(
        zerva::AppUpdateSettings::builtIn(), zerva::AppUpdateManager::Dependencies{}));
    zerva::AppCommands commands(&vm, [](const QString&) {});
    zerva::SidebarModel shell(&vm, updates, zerva::makeQtScheduler());
    QQmlApplicationEngine engine;
    zerva::prepareDesktopEngine(engine, vm, appearance, zerva::makeDesktopLinkOpener());
    engine.setInitialProperties({{"vm", QVariant::fromValue<QObject*>(&vm)},
                                 {"shell", QVariant::fromValue<QObject*>(&shell)},
                                 {"commands", QVariant::fromValue<QObject*>(&commands)},
                                 {"appearance", QVariant::fromValue<QObject*>(&appearance)}});
    engine.load(QUrl(QStringLiteral("qrc:/Zerva/qml/Main.qml")));
    QTimer::singleShot(0, &vm, [&vm] { vm.bootstrap(false); });
    double firstFrame = 0;
    QQuickWindow* window = waitForWindow(engine, firstFrame);
    if (window == nullptr) {
        std::fprintf(stderr, "no window was made\n");
        return 1;
    }
    vm.setHasSkippedAccountLogin(true);
    std::map<std::string, double> figures = idleFigures(firstFrame, idleSeconds);

    // The room: shown as it is held (reloads leave it alone), then opened.
    vm.setIsDemoSnapshot(true);
    vm.setSpaceRooms({bigRoom()});
    vm.setSelectedSpaceID("bench-room");
    idleFor(500);
    const long roomBefore = privateKiB();
    const Clock::time_point opening = Clock::now();
    vm.setChatSubmode(zerva::ZervaViewModel::rawValue(zerva::ZervaViewModel::ChatSubmode::spaces));
    vm.setSelectedTab(zerva::ZervaViewModel::rawValue(zerva::ZervaViewModel::SidebarTab::playground));
    nextFrame(window);
    figures["room_open_ms"] = msSince(opening);
    idleFor(1000);
    figures["room_added_private_kib"] = static_cast<double>(privateKiB() - roomBefore);

    // The chat: a 100,000-character answer streams while keys are typed into the composer.
    vm.setIsDemoSnapshot(false);
    vm.setChatSubmode(zerva::ZervaViewModel::rawValue(zerva::ZervaViewModel::ChatSubmode::direct));
    vm.setPlaygroundAgentID("codex");
    vm.startNewPlaygroundSession();
    idleFor(500);
    QQuickItem* field = findItem(window->contentItem(), "composerField");
    if (field == nullptr) {
        std::fprintf(stderr, "app: the chat's composer (composerField) was not found\n");
        return 1;
    }
    vm.setPlaygroundInput(QStringLiteral("go"));
    vm.sendPlaygroundPrompt();
    const Clock::time_point streamStart = Clock::now();
    const double mainBefore = threadCpuMs();
    figures.merge(keyEcho(
        window, field, [&] { return vm.isPlaygroundRunning(); }, 0));
    const double streamMs = msSince(streamStart);
    figures["stream_ms"] = streamMs;
    figures["stream_main_thread_core_share"] = (threadCpuMs() - mainBefore) / streamMs;
    print(figures);
    vm.shutdown();
    ::_exit(0); // the engine's own teardown is not measured
}

std::map<std::string, double> parse(const QString& output) {
    std::map<std::string, double> out;
    for (const QString& line : output.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0) out[line.left(eq).toStdString()] = line.mid(eq + 1).toDouble();
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        const std::string mode = argv[2];
        const int idle = argc >= 4 ? std::atoi(argv[3]) : 20;
        QApplication app(argc, argv);
        return mode == "minimal" ? runMinimal(idle) : runApp(idle);
    }
    const QString idle = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("20");
    QCoreApplication app(argc, argv);
    std::map<QString, std::map<std::string, double>> results;
    for (const QString& mode : {QStringLiteral("minimal"), QStringLiteral("app")}) {
        QTemporaryDir home;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.remove("XDG_CONFIG_HOME");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // No system bus: Avahi's client finds no daemon to publish through.
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-system-bus"));
        child.start("unshare", {"-rn", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$@\"", "sh",
                                QCoreApplication::applicationFilePath(), "--child", mode, idle});
        if (!child.waitForFinished(10 * 60 * 1000)) {
            child.kill();
            child.waitForFinished();
            std::fprintf(stderr, "%s: did not finish\n", qPrintable(mode));
            return 1;
        }
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "%s: exited %d (a network namespace of its own needs unshare -rn)\n",
                         qPrintable(mode), child.exitCode());
            return 1;
        }
        results[mode] = parse(QString::fromLocal8Bit(child.readAllStandardOutput()));
    }
    const auto& minimal = results["minimal"];
    const auto& desktop = results["app"];
    std::printf("%-32s %14s %14s %8s\n", "figure", "minimal", "zerva", "ratio");
    std::map<std::string, bool> seen;
    for (const auto& figures : {desktop, minimal})
        for (const auto& [key, value] : figures) {
            if (seen[key]) continue;
            seen[key] = true;
            const auto m = minimal.find(key);
            const auto z = desktop.find(key);
            const double mv = m == minimal.end() ? 0 : m->second;
            const double zv = z == desktop.end() ? 0 : z->second;
            std::printf("%-32s %14s %14.2f %8s\n", key.c_str(),
                        m == minimal.end() ? "-" : QByteArray::number(mv, 'f', 2).constData(), zv,
                        m != minimal.end() && mv > 0 ? QByteArray::number(zv / mv, 'f', 2).constData() : "-");
        }
    return 0;
}
