// zerva: the desktop app. It owns one engine, like zervad, and shows it in a Qt Quick window.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>

Q_IMPORT_QML_PLUGIN(ZervaPlugin)

int main(int argc, char* argv[]) {
    // A peer that closes its socket must not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName("Zerva");
    QGuiApplication::setOrganizationName("Zerva");
    QQmlApplicationEngine engine;
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Zerva/qml/Main.qml")));
    return QGuiApplication::exec();
}
