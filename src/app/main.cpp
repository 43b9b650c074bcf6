// zerva: the desktop app. It owns one engine, like zervad, and shows it in a Qt Quick window with a tray
// icon. With --snapshot-dir it renders the screenshot set instead and exits.
#include "app/presenters/AppCommands.hpp"
#include "app/presenters/MenuBarModel.hpp"
#include "app/presenters/SidebarModel.hpp"
#include "app/qml/DesktopEngine.hpp"
#include "app/services/AppArguments.hpp"
#include "app/services/AppearanceStore.hpp"
#include "app/services/DemoSnapshotServices.hpp"
#include "app/services/LinkOpener.hpp"
#include "app/services/QuitController.hpp"
#include "app/services/SceneGraphChoice.hpp"
#include "app/services/SingleInstance.hpp"
#include "app/services/SnapshotRenderer.hpp"
#include "app/services/SystemColorScheme.hpp"
#include "app/services/TrayController.hpp"
#include "app/services/UpdateService.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/update/AppUpdateManager.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(ZervaPlugin)

namespace {

std::shared_ptr<zerva::UpdateService> makeUpdates() {
    return zerva::makeAppUpdateService(std::make_shared<const zerva::AppUpdateManager>(
        zerva::AppUpdateSettings::builtIn(), zerva::AppUpdateManager::Dependencies{}));
}

QStringList argumentList(int argc, char* argv[]) {
    QStringList out;
    for (int i = 0; i < argc; ++i)
        out.append(QString::fromLocal8Bit(argv[i]));
    return out;
}

void raise(QQuickWindow* window) {
    if (window == nullptr) return;
    window->show();
    window->raise();
    window->requestActivate();
}

// `ownHome`: the demonstration's home, removed before the program ends.
int runSnapshot(QApplication& app, const zerva::AppArguments& args, zerva::ZervaViewModel& vm,
                zerva::ZervaAppearanceStore& appearance, QTemporaryDir* ownHome) {
    if (args.demoSnapshot) {
        vm.bootstrapDemoSnapshot();
    } else {
        vm.bootstrap(true);
    }
    QQmlEngine engine;
    zerva::prepareDesktopEngine(engine, vm, appearance, zerva::makeDesktopLinkOpener());
    QTimer::singleShot(500, &app, [&] {
        zerva::SnapshotRenderer(engine, &vm, &appearance, makeUpdates())
            .captureAll(*args.snapshotDirectory, args.demoSnapshot);
        std::fflush(nullptr);
        if (ownHome != nullptr) ownHome->remove();
        // Screenshot mode ends at once, without the gateway's shutdown.
        ::_exit(0);
    });
    return QApplication::exec();
}

} // namespace

int main(int argc, char* argv[]) {
    // A peer that closes its socket must not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    const zerva::AppArguments args = zerva::parseAppArguments(argumentList(argc, argv));
    // Screenshots need no display.
    if (args.snapshotMode() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The demonstration set runs in a home of its own, on stand-ins for the machine's probes: it reads,
    // probes and stores nothing of the user's.
    const bool demo = args.snapshotMode() && args.demoSnapshot;
    std::optional<QTemporaryDir> demoHome;
    if (demo) {
        demoHome.emplace(QDir::tempPath() + QStringLiteral("/zerva-demo-XXXXXX"));
        if (!demoHome->isValid()) {
            std::fprintf(stderr, "zerva: cannot make a home for the demonstration below %s\n",
                         qPrintable(QDir::tempPath()));
            return 1;
        }
        qputenv("HOME", QFile::encodeName(demoHome->path()));
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            qunsetenv(name);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Zerva");
    QApplication::setOrganizationName("Zerva");
    QApplication::setApplicationVersion(QStringLiteral(ZERVA_APP_VERSION));

    QSettings settings(zerva::desktopSettingsFile(), QSettings::IniFormat);
    const std::unique_ptr<zerva::SystemColorScheme> systemScheme =
        demo ? zerva::makeDemoColorScheme() : zerva::makeSystemColorScheme();
    zerva::ZervaAppearanceStore appearance(settings, *systemScheme);
    if (args.snapshotMode()) {
        zerva::ZervaViewModel vm(demo ? zerva::demoSnapshotOptions() : zerva::ZervaViewModel::Options{});
        return runSnapshot(app, args, vm, appearance, demoHome ? &*demoHome : nullptr);
    }

    zerva::SingleInstance instance;
    QString unclaimed;
    switch (instance.listen(&unclaimed)) {
    case zerva::SingleInstance::Claim::first:
        break;
    case zerva::SingleInstance::Claim::another:
        // Another instance runs: hand it the link (or ask it to come forward) and leave.
        if (instance.forward(args.link.value_or(zerva::SingleInstance::showMessage()))) return 0;
        std::fprintf(stderr, "zerva: the running instance does not answer on %s\n",
                     qPrintable(zerva::SingleInstance::defaultSocketPath()));
        return 1;
    case zerva::SingleInstance::Claim::unavailable:
        // No instance can listen in that folder, so none runs there to take over: this one shows its window,
        // without the hand-over of later launches and links.
        std::fprintf(stderr, "zerva: %s; later launches and zerva: links will not reach this window\n",
                     qPrintable(unclaimed));
        break;
    }

    // Declared before the engine: on the way out the engine goes first, then the view model.
    zerva::ZervaViewModel vm;
    zerva::QuitController quitter([&vm] { vm.shutdown(); });
    quitter.watchSignals();

    auto scheduler = zerva::makeQtScheduler();
    auto copyText = [](const QString& text) {
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(text);
    };
    zerva::AppCommands commands(&vm, copyText);
    zerva::SidebarModel shell(&vm, makeUpdates(), scheduler);

    // One link opener for the views and the view model's setup steps.
    const std::shared_ptr<zerva::LinkOpener> links = zerva::makeDesktopLinkOpener();
    zerva::ZervaViewModel::SetupSeams setupSeams;
    setupSeams.links = links;
    vm.setSetupSeams(std::move(setupSeams));
    // The gateway starts before the window is built: phones and local clients need not wait for the first
    // frame, and the pages read the bootstrapped state when they are made.
    vm.bootstrap(false);
    // Before the first window is made; the probe of OpenGL takes a moment, so after the gateway starts.
    zerva::SceneGraphChoice::applyForThisMachine();
    QQmlApplicationEngine engine;
    zerva::prepareDesktopEngine(engine, vm, appearance, links);
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.setInitialProperties({{"vm", QVariant::fromValue<QObject*>(&vm)},
                                 {"shell", QVariant::fromValue<QObject*>(&shell)},
                                 {"commands", QVariant::fromValue<QObject*>(&commands)},
                                 {"appearance", QVariant::fromValue<QObject*>(&appearance)}});
    engine.load(QUrl(QStringLiteral("qrc:/Zerva/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    QPointer<QQuickWindow> window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());

    zerva::MenuBarModel menuBar(
        &vm, {copyText, [window] { raise(window); }, [] { QCoreApplication::quit(); }}, scheduler);
    zerva::TrayController tray(menuBar, commands, engine);
    tray.setDark(appearance.isDark());
    QObject::connect(&appearance, &zerva::ZervaAppearanceStore::darkChanged, &tray,
                     [&] { tray.setDark(appearance.isDark()); });
    // Without a tray the gateway must never run unseen: closing the window quits.
    QApplication::setQuitOnLastWindowClosed(!tray.show());

    auto handleLink = [&](const QString& message) {
        raise(window);
        if (message.startsWith(QLatin1String("zerva:"), Qt::CaseInsensitive)) vm.offerWebSignInCallback(QUrl(message));
    };
    QObject::connect(&instance, &zerva::SingleInstance::messageReceived, &app, handleLink);
    if (args.link) handleLink(*args.link);

    return QApplication::exec();
}
