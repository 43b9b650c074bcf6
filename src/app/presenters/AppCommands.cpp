/*
 * Offers the app's commands both as data for menus and as methods that act on the view model by
 * property and method name through vm_. menus gives each item a command string, and run maps that
 * string back to a method, so a new item needs a matching branch there. Whether a new chat is
 * possible is read from the config each time, and a watch on the config announces possible
 * changes.
 */
#include "app/presenters/AppCommands.hpp"

#include "app/viewmodel/ZervaViewModel.hpp"

#include <QCoreApplication>
#include <QKeySequence>
#include <QVariantMap>

namespace zerva {

// Inside the initialisers `quit` means the parameter, not the method of that name. An empty one is
// replaced here, so quit_ can be called without a check, while copyText_ may stay empty.
AppCommands::AppCommands(QObject* vm, std::function<void(const QString&)> copyText, std::function<void()> quit,
                         QObject* parent)
    : QObject(parent), vm_(vm), copyText_(std::move(copyText)),
      quit_(quit ? std::move(quit) : std::function<void()>([] { QCoreApplication::quit(); })) {
    // Emitted without comparing old and new values; it is also the notification for menus, which
    // depend on the same setting.
    vm_.watch({"config"}, this, [this] { emit newChatAvailableChanged(); });
}

bool AppCommands::newChatAvailable() const {
    return vm_.readKey("config", "enableBuiltInAgentAndChatUI").toBool();
}

namespace {

// The sequence is given in Qt's portable form and turned into native text, so "Ctrl+N" reads as ⌘N
// on macOS.
QVariantMap item(const char* title, const char* sequence, const char* command) {
    // Shortcuts are shown as this desktop writes them.
    return {{"title", QString::fromUtf8(title)},
            {"shortcut", QKeySequence(QString::fromLatin1(sequence)).toString(QKeySequence::NativeText)},
            {"command", QString::fromLatin1(command)}};
}

} // namespace

QVariantList AppCommands::menus() const {
    QVariantList menus;
    if (newChatAvailable())
        menus << QVariantMap{{"title", QStringLiteral("文件")},
                             {"items", QVariantList{item("新建对话", "Ctrl+N", "newChat")}}};
    menus << QVariantMap{{"title", QStringLiteral("Zerva")},
                         {"items", QVariantList{item("重新扫描本机 Agents", "Ctrl+R", "rescan"),
                                                item("运行日志…", "Ctrl+L", "showLogs"),
                                                item("一键紧急停止所有执行", "Ctrl+.", "emergencyStop"),
                                                QVariantMap{{"separator", true}},
                                                item("复制配对链接", "Ctrl+Shift+C", "copyPairingLink"),
                                                QVariantMap{{"separator", true}},
                                                item("退出 Zerva", "Ctrl+Q", "quit")}}};
    return menus;
}

void AppCommands::run(const QString& command) {
    // Names must match exactly, including case, with the strings used in menus.
    if (command == QLatin1String("newChat")) newChat();
    else if (command == QLatin1String("rescan")) rescan();
    else if (command == QLatin1String("showLogs")) showLogs();
    else if (command == QLatin1String("emergencyStop")) emergencyStop();
    else if (command == QLatin1String("copyPairingLink")) copyPairingLink();
    else if (command == QLatin1String("quit")) quit();
}

void AppCommands::newChat() {
    // Checked again because a caller can come here directly or through run even when the menu has
    // no such item.
    if (!newChatAvailable()) return;
    // The mode is written before the tab, so the chat tab is already in direct mode when it is
    // selected; the session starts last.
    vm_.write("chatSubmode", ZervaViewModel::rawValue(ZervaViewModel::ChatSubmode::direct));
    vm_.write("selectedTab", ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::playground));
    vm_.call("startNewPlaygroundSession");
}

void AppCommands::rescan() {
    vm_.call("rescanLocalAgents", Q_ARG(bool, false));
}

void AppCommands::showLogs() {
    vm_.write("showLogsSheet", true);
}

void AppCommands::emergencyStop() {
    vm_.call("emergencyStopAll");
}

void AppCommands::copyPairingLink() {
    // Read at the moment of the command, so the text copied is the current link and not one
    // remembered from earlier.
    if (copyText_) copyText_(vm_.read("pairingURI").toString());
}

// The view model's shutdown runs on the application's way out (QuitController).
void AppCommands::quit() {
    quit_();
}

} // namespace zerva
