/*
 * Puts an icon in the system tray with a context menu, and opens a QML panel beside it on a click.
 * show() must succeed before the rest has anything to act on: it builds the menu and icon and
 * connects the model's changes to updateIcon. The panel is made on the first click and then only
 * hidden and shown again, while dark_ carries the theme to it whether it exists yet or not.
 */
#include "app/services/TrayController.hpp"

#include "app/presenters/AppCommands.hpp"
#include "app/presenters/MenuBarModel.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

namespace zerva {

TrayController::TrayController(MenuBarModel& model, AppCommands& commands, QQmlEngine& engine,
                               QObject* parent)
    : QObject(parent), model_(model), commands_(commands), engine_(engine) {}

// Defined here because the unique_ptr members need the complete Qt types to delete them, and the
// header only forward declares those.
TrayController::~TrayController() = default;

bool TrayController::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayController::iconFor(const QString& name) {
    // Live work: a filled green disc; listening: three connected dots; stopped: the same dots dimmed.
    QPixmap pixmap(44, 44);
    // A new pixmap has undefined contents, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (name == QLatin1String("bolt.horizontal.circle.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor("#34C759"));
        painter.drawEllipse(QRectF(4, 4, 36, 36));
        painter.setBrush(Qt::white);
        const QPointF bolt[] = {{25, 9}, {14, 24}, {21, 24}, {18, 35}, {30, 19}, {23, 19}};
        painter.drawPolygon(bolt, 6);
    } else {
        // Any name other than the two known ones falls through to the grey, stopped look.
        const bool running = name == QLatin1String("point.3.connected.trianglepath.dotted");
        const QColor color = running ? QColor("#2F6FEB") : QColor("#8E8E93");
        painter.setPen(QPen(color, 3));
        const QPointF a(22, 8), b(8, 34), c(36, 34);
        painter.drawLine(a, b);
        painter.drawLine(b, c);
        painter.drawLine(c, a);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        for (const QPointF& p : {a, b, c})
            painter.drawEllipse(p, 6, 6);
    }
    // Painting must finish before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

bool TrayController::show() {
    if (!available()) return false;
    menu_ = std::make_unique<QMenu>();
    menu_->addAction(QStringLiteral("打开 Zerva"), &model_, &MenuBarModel::openWindow);
    QAction* newChat = menu_->addAction(QStringLiteral("新建对话"), &commands_, [this] {
        model_.openWindow();
        commands_.newChat();
    });
    // The action itself is the receiver of the connection below, so the connection ends when the
    // menu deletes the action.
    auto showNewChat = [this, newChat] { newChat->setVisible(commands_.newChatAvailable()); };
    showNewChat();
    connect(&commands_, &AppCommands::newChatAvailableChanged, newChat, showNewChat);
    menu_->addAction(QStringLiteral("配对手机二维码"), &model_, &MenuBarModel::showPairing);
    menu_->addAction(QStringLiteral("复制配对链接"), &commands_, &AppCommands::copyPairingLink);
    menu_->addAction(QStringLiteral("重新扫描本机 Agents"), &commands_, &AppCommands::rescan);
    menu_->addAction(QStringLiteral("运行日志…"), &commands_, [this] {
        model_.openWindow();
        commands_.showLogs();
    });
    menu_->addAction(QStringLiteral("一键紧急停止所有执行"), &commands_, &AppCommands::emergencyStop);
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("退出 Zerva"), &model_, &MenuBarModel::quit);

    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setToolTip(QStringLiteral("Zerva"));
    // The tray icon does not take ownership of the menu. menu_ is declared before icon_, so on
    // destruction the icon goes first and never points at a deleted menu.
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePanel();
    });
    connect(&model_, &MenuBarModel::changed, this, &TrayController::updateIcon);
    updateIcon();
    icon_->show();
    return true;
}

void TrayController::updateIcon() {
    // There is no icon until show() has found a tray.
    if (icon_) icon_->setIcon(iconFor(model_.trayIconName()));
}

void TrayController::setDark(bool dark) {
    dark_ = dark;
    if (panel_) panel_->setProperty("dark", dark);
}

void TrayController::togglePanel() {
    if (!panel_) {
        QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Zerva/qml/shell/TrayWindow.qml")));
        QObject* made = component.createWithInitialProperties(
            {{"model", QVariant::fromValue<QObject*>(&model_)}, {"dark", dark_}});
        // If creation fails or the root object is not a window, panel_ stays empty, whatever was
        // made is deleted, and the next click tries again.
        panel_.reset(qobject_cast<QQuickWindow*>(made));
        if (!panel_) {
            delete made;
            return;
        }
        panel_->setFlags(Qt::Popup | Qt::FramelessWindowHint);
    }
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    // Next to the icon where the host reports its place, else at the pointer; kept on screen.
    QRect anchor = icon_->geometry();
    if (anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    const QRect bounds = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    // Centred under the icon with a gap of 4. An icon at x 1800, 24 wide, has its centre at 1811;
    // a panel 320 wide would start at 1651, and on a screen 1920 wide the clamp below pulls it
    // back to 1599.
    QPoint at(anchor.center().x() - panel_->width() / 2, anchor.bottom() + 4);
    // With a tray at the bottom edge the panel would run off the screen, so it goes above the icon
    // instead.
    if (at.y() + panel_->height() > bounds.bottom()) at.setY(anchor.top() - panel_->height() - 4);
    // The inner max keeps the upper limit from falling below the lower one, which std::clamp does
    // not allow. A panel wider than the screen is therefore aligned to its left edge.
    at.setX(std::clamp(at.x(), bounds.left(), std::max(bounds.left(), bounds.right() - panel_->width())));
    at.setY(std::clamp(at.y(), bounds.top(), std::max(bounds.top(), bounds.bottom() - panel_->height())));
    panel_->setPosition(at);
    panel_->show();
    panel_->requestActivate();
}

} // namespace zerva
