#pragma once
// The app's commands (new chat, rescan, run log, emergency stop, copy the pairing link), shared by the
// window's shortcuts and the tray menu. Main thread only.
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <functional>

namespace zerva {

class AppCommands : public QObject {
    Q_OBJECT
    // The new-chat command exists only while the built-in agent and chat are switched on.
    Q_PROPERTY(bool newChatAvailable READ newChatAvailable NOTIFY newChatAvailableChanged)
public:
    AppCommands(QObject* vm, std::function<void(const QString&)> copyText, QObject* parent = nullptr);

    bool newChatAvailable() const;

    Q_INVOKABLE void newChat();
    Q_INVOKABLE void rescan();
    Q_INVOKABLE void showLogs();
    Q_INVOKABLE void emergencyStop();
    Q_INVOKABLE void copyPairingLink();

signals:
    void newChatAvailableChanged();

private:
    ViewModelAccess vm_;
    std::function<void(const QString&)> copyText_;
};

} // namespace zerva
