#pragma once
// The app's commands (new chat, rescan, run log, emergency stop, copy the pairing link, quit), shared by the
// window's menus and shortcuts and the tray menu. Main thread only.
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QVariantList>
#include <functional>

namespace zerva {

class AppCommands : public QObject {
    Q_OBJECT
    // The new-chat command exists only while the built-in agent and chat are switched on.
    Q_PROPERTY(bool newChatAvailable READ newChatAvailable NOTIFY newChatAvailableChanged)
    // The window's menus, in order: [{title, items: [{title, shortcut, command}, or {separator: true}]}].
    // "文件" holds "新建对话" and is there only while that command is; "Zerva" holds the rest.
    Q_PROPERTY(QVariantList menus READ menus NOTIFY newChatAvailableChanged)
public:
    // `quit` asks the application to quit (QCoreApplication::quit when empty).
    AppCommands(QObject* vm, std::function<void(const QString&)> copyText, std::function<void()> quit = {},
                QObject* parent = nullptr);

    bool newChatAvailable() const;
    QVariantList menus() const;
    // A menu item's command by its name; an unknown name does nothing.
    Q_INVOKABLE void run(const QString& command);

    Q_INVOKABLE void newChat();
    Q_INVOKABLE void rescan();
    Q_INVOKABLE void showLogs();
    Q_INVOKABLE void emergencyStop();
    Q_INVOKABLE void copyPairingLink();
    Q_INVOKABLE void quit();

signals:
    void newChatAvailableChanged();

private:
    ViewModelAccess vm_;
    std::function<void(const QString&)> copyText_;
    std::function<void()> quit_;
};

} // namespace zerva
