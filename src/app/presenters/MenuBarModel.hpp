#pragma once
// The tray panel's decisions: header, live-work strip, the first six shown agents, the action rows' titles
// and the tray icon by gateway state. Actions go to the view model, the clipboard and the window opener.
// Main thread only.
#include "app/services/Scheduler.hpp"
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QVariantList>
#include <functional>
#include <memory>

namespace zerva {

class MenuBarModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString machineName READ machineName NOTIFY changed)
    Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(int liveWorkCount READ liveWork NOTIFY changed)
    Q_PROPERTY(QString liveText READ liveText NOTIFY changed)
    // Maps with id, kind, displayName, enabled: at most six.
    Q_PROPERTY(QVariantList agents READ agents NOTIFY changed)
    Q_PROPERTY(QString enabledText READ enabledText NOTIFY changed)
    Q_PROPERTY(QString copyTitle READ copyTitle NOTIFY changed)
    Q_PROPERTY(QString copyIcon READ copyIcon NOTIFY changed)
    Q_PROPERTY(QString rescanTitle READ rescanTitle NOTIFY changed)
    Q_PROPERTY(QString trayIconName READ trayIconName NOTIFY changed)

public:
    struct Hooks {
        std::function<void(const QString&)> copyText; // replaces the clipboard's text
        std::function<void()> openMainWindow;         // shows and raises the main window
        std::function<void()> quit;                   // asks the application to quit
    };

    MenuBarModel(QObject* vm, Hooks hooks, std::shared_ptr<Scheduler> scheduler, QObject* parent = nullptr);

    QString machineName() const;
    bool serverRunning() const;
    QString statusText() const;
    int liveWork() const;
    QString liveText() const;
    QVariantList agents() const;
    int enabledCount() const;
    QString enabledText() const;
    QString copyTitle() const;
    QString copyIcon() const;
    QString rescanTitle() const;
    QString trayIconName() const;

    // The gateway switch was set to `on`; toggles only when that differs from the gateway's state.
    Q_INVOKABLE void setServerSwitch(bool on);
    Q_INVOKABLE void setAgentEnabled(const QString& agentId, bool enabled);
    Q_INVOKABLE void emergencyStop();
    Q_INVOKABLE void openWindow();
    Q_INVOKABLE void showPairing();
    Q_INVOKABLE void copyLink();
    Q_INVOKABLE void rescan();
    Q_INVOKABLE void quit();

signals:
    void changed();

private:
    QVariantList shownAgents() const;

    ViewModelAccess vm_;
    Hooks hooks_;
    std::shared_ptr<Scheduler> scheduler_;
    bool copiedLink_ = false;
};

} // namespace zerva
