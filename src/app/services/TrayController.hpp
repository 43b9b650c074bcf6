#pragma once
// The tray icon, where the desktop offers a tray: its image follows the gateway state, a click opens the
// tray panel next to it, and its context menu carries the same actions for hosts that only show menus.
// Main thread only; needs a QApplication.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <memory>

class QMenu;
class QQmlEngine;
class QQuickWindow;
class QSystemTrayIcon;

namespace zerva {

class AppCommands;
class MenuBarModel;

class TrayController : public QObject {
    Q_OBJECT
public:
    TrayController(MenuBarModel& model, AppCommands& commands, QQmlEngine& engine, QObject* parent = nullptr);
    ~TrayController() override;

    // Whether the desktop shows tray icons at all.
    static bool available();
    // Shows the icon; false when there is no tray.
    bool show();

    // The image for a gateway state name, as the tray shows it.
    static QIcon iconFor(const QString& name);

    void setDark(bool dark);

private:
    void togglePanel();
    void updateIcon();

    MenuBarModel& model_;
    AppCommands& commands_;
    QQmlEngine& engine_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QQuickWindow> panel_;
    bool dark_ = false;
};

} // namespace zerva
