// zerva: the desktop app. It owns one engine, like zervad, and shows it in a Qt Quick window with a tray
// icon. With --snapshot-dir it renders the screenshot set instead and exits.
#include "app/presenters/AppCommands.hpp"
#include "app/presenters/MenuBarModel.hpp"
#include "app/presenters/SidebarModel.hpp"
#include "app/qml/DesktopEngine.hpp"
#include "app/services/AppArguments.hpp"
#include "app/services/AppearanceStore.hpp"
#include "app/services/LinkOpener.hpp"
#include "app/services/QuitController.hpp"
#include "app/services/SingleInstance.hpp"
#include "app/services/SnapshotRenderer.hpp"
#include "app/services/SystemColorScheme.hpp"
#include "app/services/TrayController.hpp"
#include "app/services/UpdateService.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/update/AppUpdateManager.hpp"

#include <QApplication>
#include <QClipboard>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <csignal>
#include <cstdio>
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

int runSnapshot(QApplication& app, const zerva::AppArguments& args, zerva::ZervaViewModel& vm,
                zerva::ZervaAppearanceStore& appearance) {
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

    QApplication app(argc, argv);
    QApplication::setApplicationName("Zerva");
    QApplication::setOrganizationName("Zerva");
    QApplication::setApplicationVersion(QStringLiteral(ZERVA_APP_VERSION));

    QSettings settings(zerva::desktopSettingsFile(), QSettings::IniFormat);
    const std::unique_ptr<zerva::SystemColorScheme> systemScheme = zerva::makeSystemColorScheme();
    zerva::ZervaAppearanceStore appearance(settings, *systemScheme);
    if (args.snapshotMode()) {
        zerva::ZervaViewModel vm;
        return runSnapshot(app, args, vm, appearance);
    }

    zerva::SingleInstance instance;
    if (!instance.listen()) {
        // Another instance runs: hand it the link (or ask it to come forward) and leave.
        if (instance.forward(args.link.value_or(zerva::SingleInstance::showMessage()))) return 0;
        std::fprintf(stderr, "zerva: the running instance does not answer on %s\n",
                     qPrintable(zerva::SingleInstance::defaultSocketPath()));
        return 1;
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

    QTimer::singleShot(0, &vm, [&vm] { vm.bootstrap(false); });
    return QApplication::exec();
}
