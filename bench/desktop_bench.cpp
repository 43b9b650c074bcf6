// The desktop app against a bare Qt Quick window (a list, a text area and a button), each in a child
// process of its own with a scratch HOME, in the same run and the same X server.
//
// In a real window (xcb on an Xvfb server of the bench's own, Qt's default scene graph and render loop over
// whatever GL the machine has: software GL without a GPU): key echo, from an X key event (XTest) until the
// typed character shows on the screen as the X server holds it, and the CPU of the whole process while
// idle with the composer focused. The app streams two 100,000-character answers of real shape (lines of
// 2,000 characters, Chinese, emoji, code blocks) in one chat (the second below the first, stored), with keys
// typed into the composer throughout and for a second after each answer's end, then idles from 10 s after
// it; its private memory after that. Its peers: the bare window empty (key echo, idle), and the bare window
// whose read-only text grows with the same text twice at the same pace (key echo while it grows; idle and
// memory from 10 s after, showing it). `real-gl` runs the same with Qt's threaded OpenGL loop forced.
//
// Offscreen (the offscreen platform, which never draws through the window's GL path): the first frame,
// private memory (Private_Clean + Private_Dirty of /proc/self/smaps_rollup), threads and the CPU used over
// an idle stretch; for the app also a 2,000-message room opened (time until its first frame, private memory
// it added) and the composer's key echo (a key event until the frame after it) while an answer streams,
// with the main thread's share of a core over the stream.
//
// Figures are for comparing runs on one machine, never asserted. Each child runs in a network namespace of
// its own (loopback only) with no system bus, so the app's gateway, mDNS and update checks reach nothing
// beyond this process.
// Usage: desktop_bench [idle-seconds] [real|real-gl|offscreen|all]
#include "app/presenters/AppCommands.hpp"
#include "app/presenters/SidebarModel.hpp"
#include "app/qml/DesktopEngine.hpp"
#include "app/services/AppearanceStore.hpp"
#include "app/services/LinkOpener.hpp"
#include "app/services/SceneGraphChoice.hpp"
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
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <malloc.h>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ScreenKeyEcho.hpp"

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

// The heap's bytes in use and those free but kept from the system (every arena), in KiB.
std::pair<double, double> heapKiB() {
    const struct mallinfo2 info = mallinfo2();
    return {static_cast<double>(info.uordblks + info.hblkhd) / 1024, static_cast<double>(info.fordblks) / 1024};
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

// How long each frame of `window` takes on the thread that draws it, from the start of its sync until its
// swap (with software GL the pixels are drawn in the swap), for the frames while it is recording.
class FrameTimes {
public:
    explicit FrameTimes(QQuickWindow* window) {
        sync_ = QObject::connect(window, &QQuickWindow::beforeSynchronizing, window,
                                 [this] { started_ = Clock::now(); }, Qt::DirectConnection);
        swap_ = QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
            const std::lock_guard lock(mutex_);
            if (recording_ && started_) times_.push_back(msSince(*started_));
            started_.reset();
        }, Qt::DirectConnection);
    }
    ~FrameTimes() {
        QObject::disconnect(sync_);
        QObject::disconnect(swap_);
    }
    FrameTimes(const FrameTimes&) = delete;
    FrameTimes& operator=(const FrameTimes&) = delete;
    void record() {
        const std::lock_guard lock(mutex_);
        times_.clear();
        recording_ = true;
    }
    // The frames since record(), as figures named prefix + "frame_p50_ms" and so on.
    std::map<std::string, double> stop(const std::string& prefix) {
        const std::lock_guard lock(mutex_);
        recording_ = false;
        std::vector<double> sorted = times_;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) {
            return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
        };
        return {{prefix + "frame_p50_ms", at(0.5)},
                {prefix + "frame_p95_ms", at(0.95)},
                {prefix + "frames", static_cast<double>(sorted.size())}};
    }

private:
    QMetaObject::Connection sync_, swap_;
    std::optional<Clock::time_point> started_; // the render thread's only
    std::mutex mutex_;
    bool recording_ = false;
    std::vector<double> times_;
};

// By the item tree, which also holds what views and loaders made (those have no QObject parent).
QQuickItem* findItem(QQuickItem* root, const char* name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == QLatin1String(name)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// The echo times' percentiles and count, each key prefixed with `prefix`.
std::map<std::string, double> percentiles(std::vector<double> echoes, const std::string& prefix) {
    std::sort(echoes.begin(), echoes.end());
    auto at = [&](double q) {
        return echoes.empty() ? 0.0 : echoes[static_cast<size_t>(q * static_cast<double>(echoes.size() - 1))];
    };
    return {{prefix + "echo_p50_ms", at(0.5)},
            {prefix + "echo_p95_ms", at(0.95)},
            {prefix + "echo_max_ms", at(1.0)},
            {prefix + "echo_presses", static_cast<double>(echoes.size())}};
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
    return percentiles(std::move(echoes), "");
}

// Keys typed through the X server into `field` (focused) 40 ms apart while `busy()`, at least
// `minimumPresses`, each timed until the character shows on the screen: the patch just right of the
// cursor, where the glyph lands and the cursor's blink never reaches (the cursor moves past it). A key not
// shown within 5 s counts as 5 s. `clear()` empties the field every 30 keys, so that it stays one line.
// With `afterMs`, typing goes on that long once `busy()` is false: those keys and the one typed while it
// turned false (the end's own work falls into it) make the figures named prefix + "end_".
std::map<std::string, double> screenKeyEcho(QQuickWindow* window, QQuickItem* field,
                                            const std::function<bool()>& busy, int minimumPresses,
                                            const std::function<void()>& clear, const std::string& prefix,
                                            int afterMs = 0) {
    zerva::bench::ScreenKeyEcho screen;
    if (!screen.connected()) {
        std::fprintf(stderr, "no X display to type into\n");
        return {};
    }
    field->forceActiveFocus();
    screen.focus(window->winId());
    std::vector<double> echoes, after;
    int unshown = 0;
    std::optional<Clock::time_point> idleSince;
    for (size_t presses = 0; presses < 1200; ++presses) {
        const bool pressing = busy() || static_cast<int>(echoes.size()) < minimumPresses;
        if (!pressing && !idleSince) {
            idleSince = Clock::now();
            if (afterMs > 0 && !echoes.empty()) {
                after.push_back(echoes.back());
                echoes.pop_back();
            }
        }
        if (!pressing && msSince(*idleSince) >= afterMs) break;
        std::vector<double>& into = pressing ? echoes : after;
        if (presses % 30 == 0) {
            clear();
            idleFor(100);
        }
        const QRectF cursor = field->property("cursorRectangle").toRectF();
        const QPointF at = field->mapToGlobal(cursor.topLeft());
        const zerva::bench::ScreenKeyEcho::Patch patch{static_cast<int>(at.x()) + 3, static_cast<int>(at.y()) + 2, 4,
                                               std::max(4, static_cast<int>(cursor.height()) - 4)};
        double ms = -1;
        QEventLoop waiting;
        // The pause before the key is the typist's own, not the window's: the window's thread is in its
        // event loop from here until the key shows, so that no stall of it can fall between two keys.
        std::thread typist([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            ms = screen.type(XK_m, patch, 5000);
            QMetaObject::invokeMethod(&waiting, "quit", Qt::QueuedConnection);
        });
        waiting.exec();
        typist.join();
        if (ms < 0) {
            ++unshown;
            ms = 5000;
        }
        into.push_back(ms);
    }
    std::map<std::string, double> out = percentiles(std::move(echoes), prefix);
    if (afterMs > 0) out.merge(percentiles(std::move(after), prefix + "end_"));
    out[prefix + "echo_unshown"] = unshown;
    return out;
}

void print(const std::map<std::string, double>& figures) {
    for (const auto& [key, value] : figures)
        std::printf("%s=%.3f\n", key.c_str(), value);
    std::fflush(stdout);
}

// The CPU the whole process (every thread: the render thread and the GL rasteriser's included) used over
// `seconds` of idling.
double idleCpuMs(int seconds) {
    const double before = processCpuMs();
    idleFor(seconds * 1000);
    return processCpuMs() - before;
}

// The CPU of the whole process per frame over `frames` frames drawn back to back, nothing changed between them:
// what each of the cursor's blinks costs, with more frames than the blinks of an idle stretch.
double cpuPerFrameMs(QQuickWindow* window, int frames) {
    nextFrame(window);
    const double before = processCpuMs();
    for (int i = 0; i < frames; ++i)
        nextFrame(window);
    return (processCpuMs() - before) / frames;
}

// What every window reports: the first frame, then memory, threads and CPU over an idle stretch.
std::map<std::string, double> idleFigures(double firstFrameMs, int idleSeconds) {
    idleFor(2000); // start-up work settles
    const double cpu = idleCpuMs(idleSeconds);
    return {{"first_frame_ms", firstFrameMs},
            {"idle_private_kib", static_cast<double>(privateKiB())},
            {"idle_threads", static_cast<double>(threads())},
            {"idle_cpu_ms", cpu},
            {"idle_seconds", static_cast<double>(idleSeconds)}};
}

// Tells on stderr which GL the scene graph draws with, and whether on a thread of its own.
void reportRenderer(QQuickWindow* window, const char* mode) {
    QObject::connect(
        window, &QQuickWindow::sceneGraphInitialized, window,
        [mode] {
            QOpenGLContext* context = QOpenGLContext::currentContext();
            const char* renderer =
                context ? reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER)) : nullptr;
            std::fprintf(stderr, "%s: scene graph on %s, %s\n", mode, renderer ? renderer : "no GL",
                         QThread::currentThread() == qApp->thread() ? "main thread" : "render thread");
        },
        Qt::DirectConnection);
}

QQuickWindow* waitForWindow(QQmlApplicationEngine& engine, double& firstFrameMs, const char* mode) {
    if (engine.rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) return nullptr;
    reportRenderer(window, mode);
    window->show();
    window->requestActivate();
    nextFrame(window);
    firstFrameMs = msSince(kStart);
    return window;
}

// The answer, of the shape agents write and users paste: paragraphs of about 2,000 characters on one line
// each, with no blank line between them (English with inline Markdown, Chinese, emoji with skin tones,
// flags and joiners), and every 25 paragraphs a code block longer than a screen. About 100,000
// characters, UTF-8; it arrives in deltas of 40 bytes (a character split over two of them is put together
// by the receiver).
constexpr size_t kAnswerCharacters = 100000;
constexpr size_t kDeltaBytes = 40;
const std::string& answerText() {
    static const std::string text = [] {
        const char* const sentences[] = {
            "The parser reads each **field** in turn and hands the rest to `next()`, as [the guide](https://example.com/guide) says. ",
            "这一段说明了流式输出的工作方式，每一个片段都会立即显示在窗口中，而不必等待整个回答结束。",
            "Nothing here waits for the network; the *only* cost is the layout of the text that changed 👩‍💻 👍🏽 🇯🇵. ",
            "代码块之后的说明同样很长，用户经常把整段日志粘贴进来，一行就有两千个字符 🎉。",
        };
        std::string out;
        size_t characters = 0;
        auto add = [&](const std::string& piece) {
            out += piece;
            for (unsigned char byte : piece) characters += (byte & 0xC0) != 0x80;
        };
        for (int paragraph = 0; characters < kAnswerCharacters; ++paragraph) {
            if (paragraph % 25 == 24) {
                add("```cpp\n");
                for (int line = 0; line < 60; ++line)
                    add(line % 15 == 14 ? "\n"
                                        : "    result.push_back(parse(input, offset + " + std::to_string(line) +
                                              ")); // step\n");
                add("```\n");
                continue;
            }
            const size_t start = characters;
            for (int i = paragraph % 4; characters - start < 2000; ++i)
                add(sentences[i % 4]);
            add("\n");
        }
        return out;
    }();
    return text;
}
std::string answerDelta(size_t sent) { return answerText().substr(sent, kDeltaBytes); }
constexpr int kDeltaIntervalMs = 4;
constexpr int kFramesTimed = 200;

// The bare window: a list, a text area and a button; above them a read-only text that stays empty unless
// the bench grows it, followed at its end.
const char* const kBareWindow = R"qml(
    import QtQuick
    import QtQuick.Controls
    ApplicationWindow {
        width: 1120; height: 740; visible: true
        property string shownText
        Column {
            anchors.fill: parent
            Flickable {
                width: parent.width; height: 300; clip: true
                contentHeight: shown.implicitHeight
                contentY: Math.max(0, contentHeight - height)
                TextEdit {
                    id: shown; width: parent.width; readOnly: true
                    textFormat: TextEdit.PlainText; wrapMode: TextEdit.Wrap; text: shownText
                }
            }
            ListView { width: parent.width; height: 240; clip: true; model: 50; delegate: Text { text: "row " + index } }
            TextArea { objectName: "field"; width: parent.width; height: 100 }
            Button { text: "Send" }
        }
    })qml";

// mode "minimal": offscreen; "bare": a real window, empty; "bare-text": a real window whose text grows
// with the answer's.
int runBare(const std::string& mode, int idleSeconds) {
    QQmlApplicationEngine engine;
    engine.loadData(kBareWindow);
    double firstFrame = 0;
    QQuickWindow* window = waitForWindow(engine, firstFrame, mode.c_str());
    QQuickItem* field = window ? findItem(window->contentItem(), "field") : nullptr;
    if (field == nullptr) {
        std::fprintf(stderr, "no window was made\n");
        return 1;
    }
    auto clear = [field] { field->setProperty("text", QString()); };
    std::map<std::string, double> figures;
    if (mode == "minimal") {
        figures = idleFigures(firstFrame, idleSeconds);
        figures.merge(keyEcho(window, field, [] { return false; }, 50));
    } else if (mode == "bare") {
        figures = idleFigures(firstFrame, idleSeconds);
        figures.merge(screenKeyEcho(window, field, [] { return false; }, 100, clear, ""));
    } else {
        // The deltas due by now, shown once a frame as the app's chat page shows them.
        std::string text;
        size_t sent = 0;
        QTimer grow;
        Clock::time_point started;
        QObject::connect(&grow, &QTimer::timeout, window, [&] {
            // Twice, as the app shows two answers.
            const size_t size = answerText().size();
            const auto due = static_cast<size_t>(msSince(started) / kDeltaIntervalMs) * kDeltaBytes;
            for (; sent < std::min(due, 2 * size); sent += kDeltaBytes)
                text += sent < size ? answerDelta(sent) : answerDelta(sent - size);
            window->setProperty("shownText", QString::fromStdString(text));
            if (sent >= 2 * size) grow.stop();
        });
        idleFor(1000);
        started = Clock::now();
        grow.start(16);
        figures = screenKeyEcho(window, field, [&] { return grow.isActive(); }, 0, clear, "");
        idleFor(10000);
        figures["after_idle_cpu_ms"] = idleCpuMs(idleSeconds);
        figures["after_frame_cpu_ms"] = cpuPerFrameMs(window, kFramesTimed);
        figures["after_private_kib"] = static_cast<double>(privateKiB());
        std::tie(figures["after_heap_used_kib"], figures["after_heap_free_kib"]) = heapKiB();
    }
    print(figures);
    return 0;
}

// Streams the answer in its deltas, one every 4 ms, until done or stopped.
class StreamingDriver : public zerva::AgentDriver {
public:
    void run(zerva::AgentTurn& turn) override {
        for (size_t sent = 0; sent < answerText().size() && !turn.run->stopToken().stop_requested();
             sent += kDeltaBytes) {
            turn.onEvent(zerva::AgentTurnEvent::textDelta(answerDelta(sent)));
            std::this_thread::sleep_for(std::chrono::milliseconds(kDeltaIntervalMs));
        }
        turn.onEvent(zerva::AgentTurnEvent::completed());
    }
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

// The item `path` names from `root`: an object name, then child indexes, as "composer>0>1".
QQuickItem* itemAt(QQuickItem* root, const QString& path) {
    const QStringList steps = path.split('>');
    QQuickItem* item = findItem(root, steps[0].toUtf8().constData());
    for (qsizetype step = 1; item != nullptr && step < steps.size(); ++step) {
        const QList<QQuickItem*> children = item->childItems();
        const int at = steps[step].toInt();
        item = at >= 0 && at < children.size() ? children[at] : nullptr;
    }
    return item;
}

// ZERVA_BENCH_PARTS, comma-separated item paths (itemAt): what each part of the window costs a frame, the CPU
// per frame with the part shown less with it hidden, in three rounds of each. The cursor keeps blinking in
// `field`, which is never among them.
std::map<std::string, double> partCosts(QQuickWindow* window, QQuickItem* field) {
    std::map<std::string, double> figures;
    for (const QString& path : qEnvironmentVariable("ZERVA_BENCH_PARTS").split(',', Qt::SkipEmptyParts)) {
        QQuickItem* item = itemAt(window->contentItem(), path);
        if (item == nullptr || !item->isVisible()) {
            std::fprintf(stderr, "app: no item %s shown to hide\n", qPrintable(path));
            continue;
        }
        field->forceActiveFocus();
        double shown = 0, hidden = 0;
        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round) {
            shown += cpuPerFrameMs(window, kFramesTimed / 2);
            item->setVisible(false);
            hidden += cpuPerFrameMs(window, kFramesTimed / 2);
            item->setVisible(true);
        }
        figures["part_" + path.toStdString() + "_frame_cpu_ms"] = (shown - hidden) / kRounds;
    }
    return figures;
}

// mode "app": offscreen; "app-real": in a real window.
int runApp(const std::string& mode, int idleSeconds) {
    // In a real window the app draws with what it picks for the machine, as the program does.
    if (mode == "app-real")
        std::fprintf(stderr, "the app draws with %s\n",
                     zerva::SceneGraphChoice::applyForThisMachine() == zerva::SceneGraphChoice::Backend::software
                         ? "Qt Quick's software renderer (OpenGL here is a processor rasteriser)"
                         : "the platform's default scene graph");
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
    options.makeDriver = [](zerva::AgentAdapterMode) { return std::make_unique<StreamingDriver>(); };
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
    QQuickWindow* window = waitForWindow(engine, firstFrame, mode.c_str());
    if (window == nullptr) {
        std::fprintf(stderr, "no window was made\n");
        return 1;
    }
    vm.setHasSkippedAccountLogin(true);
    const bool real = mode == "app-real";
    std::map<std::string, double> figures;
    if (!real) {
        figures = idleFigures(firstFrame, idleSeconds);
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
        vm.setIsDemoSnapshot(false);
    } else {
        idleFor(2000);
        vm.setSelectedTab(zerva::ZervaViewModel::rawValue(zerva::ZervaViewModel::SidebarTab::playground));
    }

    // The chat: an answer streams while keys are typed into the composer.
    vm.setChatSubmode(zerva::ZervaViewModel::rawValue(zerva::ZervaViewModel::ChatSubmode::direct));
    vm.setPlaygroundAgentID("codex");
    vm.startNewPlaygroundSession();
    idleFor(500);
    QQuickItem* field = findItem(window->contentItem(), "composerField");
    if (field == nullptr) {
        std::fprintf(stderr, "app: the chat's composer (composerField) was not found\n");
        return 1;
    }
    auto clear = [&vm] { vm.setPlaygroundInput(QString()); };
    auto busy = [&vm] { return vm.isPlaygroundRunning(); };
    // The app's own floor: the same keys into the empty chat, before any answer.
    FrameTimes frames(window);
    if (real) {
        frames.record();
        figures.merge(screenKeyEcho(window, field, [] { return false; }, 100, clear, "empty_"));
        figures.merge(frames.stop("empty_"));
        figures["empty_private_kib"] = static_cast<double>(privateKiB());
        std::tie(figures["empty_heap_used_kib"], figures["empty_heap_free_kib"]) = heapKiB();
    }
    // Real: two answers in one chat, the second drawn below the first; after each, the idle composer.
    for (int answer = 1; answer <= (real ? 2 : 1); ++answer) {
        const std::string prefix = real ? "answer" + std::to_string(answer) + "_" : "";
        vm.setPlaygroundInput(QStringLiteral("go"));
        vm.sendPlaygroundPrompt();
        const Clock::time_point streamStart = Clock::now();
        const double mainBefore = threadCpuMs();
        frames.record();
        figures.merge(real ? screenKeyEcho(window, field, busy, 0, clear, prefix, 1000)
                           : keyEcho(window, field, busy, 0));
        if (real) figures.merge(frames.stop(prefix));
        const double streamMs = msSince(streamStart);
        figures[prefix + "stream_ms"] = streamMs;
        figures[prefix + "stream_main_thread_core_share"] = (threadCpuMs() - mainBefore) / streamMs;
        if (real) {
            field->forceActiveFocus();
            idleFor(10000);
            figures[prefix + "idle_cpu_ms"] = idleCpuMs(idleSeconds);
            figures[prefix + "frame_cpu_ms"] = cpuPerFrameMs(window, kFramesTimed);
            figures[prefix + "private_kib"] = static_cast<double>(privateKiB());
            std::tie(figures[prefix + "heap_used_kib"], figures[prefix + "heap_free_kib"]) = heapKiB();
        }
    }
    if (real) figures.merge(partCosts(window, field));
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

// Runs `mode` as a child process in a scratch HOME, on the offscreen platform or, with a display, in a real window
// there; its figures, or none when it failed.
std::optional<std::map<std::string, double>> runChild(const QString& mode, const QString& idle,
                                                      const QString& display, bool threadedGL = false) {
    QTemporaryDir home;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.remove("XDG_CONFIG_HOME");
    // Qt's defaults: its own choice of scene graph, graphics API and render loop.
    for (const char* name : {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE", "QSG_RHI_BACKEND", "QSG_RENDER_LOOP", "QT_OPENGL"})
        env.remove(name);
    // Or Qt's threaded OpenGL loop, forced, whatever the app would pick.
    if (threadedGL) {
        env.insert("QSG_RHI_BACKEND", "opengl");
        env.insert("QSG_RENDER_LOOP", "threaded");
    }
    if (display.isEmpty()) {
        env.insert("QT_QPA_PLATFORM", "offscreen");
    } else {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display);
        env.remove("XAUTHORITY");
    }
    // No system bus: Avahi's client finds no daemon to publish through.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-system-bus"));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start("unshare", {"-rn", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$@\"", "sh",
                            QCoreApplication::applicationFilePath(), "--child", mode, idle});
    if (!child.waitForFinished(10 * 60 * 1000)) {
        child.kill();
        child.waitForFinished();
        std::fprintf(stderr, "%s: did not finish\n", qPrintable(mode));
        return std::nullopt;
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "%s: exited %d (a network namespace of its own needs unshare -rn)\n",
                     qPrintable(mode), child.exitCode());
        return std::nullopt;
    }
    return parse(QString::fromLocal8Bit(child.readAllStandardOutput()));
}

// An X server of the bench's own on a free display, reached through its socket file only.
class XServer {
public:
    XServer() {
        process_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
        if (!process_.waitForStarted(10000)) return;
        while (display_.isEmpty() && process_.waitForReadyRead(10000)) {
            const QByteArray number = process_.readAllStandardOutput().trimmed();
            if (!number.isEmpty()) display_ = ":" + QString::fromLatin1(number);
        }
    }
    ~XServer() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    QString display() const { return display_; }

private:
    QProcess process_;
    QString display_;
};

void printRatio(const char* label, double value, double peer) {
    std::printf("%-44s %12.2f %12.2f %8s\n", label, peer, value,
                peer > 0 ? QByteArray::number(value / peer, 'f', 2).constData() : "-");
}

int realWindow(const QString& idle, bool threadedGL) {
    XServer x;
    if (x.display().isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    std::fprintf(stderr, "real windows on X display %s\n", qPrintable(x.display()));
    std::map<QString, std::map<std::string, double>> results;
    for (const QString& mode : {QStringLiteral("bare"), QStringLiteral("bare-text"), QStringLiteral("app-real")}) {
        auto figures = runChild(mode, idle, x.display(), threadedGL);
        if (!figures) return 1;
        results[mode] = std::move(*figures);
    }
    auto& bare = results["bare"];
    auto& text = results["bare-text"];
    auto& app = results["app-real"];
    std::printf("\nIn a real window (Xvfb %s, %s), idle CPU over %s s from 10 s after the answer's end\n",
                qPrintable(x.display()), threadedGL ? "threaded OpenGL forced" : "each window's own renderer",
                qPrintable(idle));
    std::printf("%-44s %12s %12s %8s\n", "figure", "peer", "zerva", "ratio");
    for (const char* q : {"p50", "p95", "max"}) {
        const std::string key = std::string("echo_") + q + "_ms";
        printRatio(("echo " + std::string(q) + " ms, empty chat / bare empty").c_str(), app["empty_" + key],
                   bare[key]);
    }
    printRatio("private MiB, empty chat / bare empty", app["empty_private_kib"] / 1024,
               bare["idle_private_kib"] / 1024);
    for (const char* answer : {"answer1_", "answer2_"}) {
        const std::string a = answer;
        const std::string which = a == "answer1_" ? "1st answer" : "2nd answer";
        for (const char* q : {"p50", "p95", "max"}) {
            const std::string key = std::string("echo_") + q + "_ms";
            printRatio(("echo " + std::string(q) + " ms, " + which + " / bare empty").c_str(), app[a + key],
                       bare[key]);
            printRatio(("echo " + std::string(q) + " ms, " + which + " / bare growing").c_str(), app[a + key],
                       text[key]);
        }
        for (const char* q : {"p50", "p95", "max"}) {
            const std::string key = std::string("echo_") + q + "_ms";
            printRatio(("echo " + std::string(q) + " ms, 1 s after " + which + " / bare empty").c_str(),
                       app[a + "end_" + key], bare[key]);
        }
        printRatio(("private MiB, after " + which + " / bare text").c_str(), app[a + "private_kib"] / 1024,
                   text["after_private_kib"] / 1024);
        printRatio(("heap MiB in use, after " + which + " / bare text").c_str(), app[a + "heap_used_kib"] / 1024,
                   text["after_heap_used_kib"] / 1024);
        printRatio(("heap MiB free but kept, after " + which + " / bare text").c_str(),
                   app[a + "heap_free_kib"] / 1024, text["after_heap_free_kib"] / 1024);
        std::printf("%-44s %12.0f %12.0f\n", ("keys never shown, " + which).c_str(), text["echo_unshown"],
                    app[a + "echo_unshown"]);
        printRatio(("idle cpu ms, after " + which + " / bare text").c_str(), app[a + "idle_cpu_ms"],
                   text["after_idle_cpu_ms"]);
        printRatio(("cpu ms a frame, after " + which + " / bare text").c_str(), app[a + "frame_cpu_ms"],
                   text["after_frame_cpu_ms"]);
        for (const char* q : {"p50", "p95"}) {
            const std::string key = std::string("frame_") + q + "_ms";
            printRatio(("frame " + std::string(q) + " ms, " + which + " / empty chat").c_str(), app[a + key],
                       app["empty_" + key]);
        }
        printRatio(("main thread core share, " + which + " stream").c_str(),
                   app[a + "stream_main_thread_core_share"], 0);
    }
    printRatio("idle cpu ms, bare empty / bare text", bare["idle_cpu_ms"], text["after_idle_cpu_ms"]);
    // What each part named in ZERVA_BENCH_PARTS costs a frame, after the 2nd answer, beside the bare window's
    // whole frame.
    for (const auto& [key, value] : app)
        if (key.rfind("part_", 0) == 0)
            printRatio(("cpu ms a frame, " + key.substr(5, key.size() - 5 - 13) + " / bare text").c_str(), value,
                       text["after_frame_cpu_ms"]);
    return 0;
}

int offscreen(const QString& idle) {
    std::map<QString, std::map<std::string, double>> results;
    for (const QString& mode : {QStringLiteral("minimal"), QStringLiteral("app")}) {
        auto figures = runChild(mode, idle, QString());
        if (!figures) return 1;
        results[mode] = std::move(*figures);
    }
    const auto& minimal = results["minimal"];
    const auto& desktop = results["app"];
    std::printf("\nOffscreen\n%-32s %14s %14s %8s\n", "figure", "minimal", "zerva", "ratio");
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

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        const std::string mode = argv[2];
        const int idle = argc >= 4 ? std::atoi(argv[3]) : 20;
        QApplication app(argc, argv);
        return mode.rfind("app", 0) == 0 ? runApp(mode, idle) : runBare(mode, idle);
    }
    const QString idle = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("20");
    const std::string which = argc >= 3 ? argv[2] : "all";
    QCoreApplication app(argc, argv);
    if ((which == "all" || which == "real") && realWindow(idle, false) != 0) return 1;
    if ((which == "all" || which == "real-gl") && realWindow(idle, true) != 0) return 1;
    if ((which == "all" || which == "offscreen") && offscreen(idle) != 0) return 1;
    return 0;
}
