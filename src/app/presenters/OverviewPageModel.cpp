/*
 * Serves the header, menu, port editor and attention strip by reading the view model afresh in
 * each getter. Only the open/closed flags and the port text being edited are kept here. Changes
 * flow one way: a watched property changes, `changed` is emitted, and the views read the getters
 * again. User actions go back as operations or property writes by name, and their effect shows
 * once the view model reports it. The menu, the port editor and the network details have their own
 * signals, so toggling them does not refresh the rest.
 */
#include "app/presenters/OverviewPageModel.hpp"

#include "platform/DecimalInteger.hpp"

#include <algorithm>
#include <climits>

namespace zerva {

OverviewPageModel::OverviewPageModel(QObject* parent) : QObject(parent) {}

void OverviewPageModel::setVm(QObject* vm) {
    // Without this return, setting the same object again would add a second set of watches.
    if (vm == vm_.object()) return;
    vm_ = ViewModelAccess(vm);
    vm_.watch({"isServerRunning", "humanStatusSummary", "serverError", "config", "servicesNeedingAttentionCount",
               "serviceSetupCounts"},
              this, [this] { emit changed(); });
    // The permission manager is a separate object with its own properties, so the watches above do
    // not cover it.
    if (QObject* manager = permissions())
        ViewModelAccess(manager).watch({"hasMissingRequired", "missingRequiredCount"}, this, [this] { emit changed(); });
    emit vmChanged();
    emit changed();
}

QObject* OverviewPageModel::permissions() const {
    return vm_.read("permissions").value<QObject*>();
}

// Gives 0 without a manager and also while its flag is off, whatever the count says, so callers
// need only test for more than 0.
int OverviewPageModel::missingRequired() const {
    QObject* manager = permissions();
    if (manager == nullptr || !manager->property("hasMissingRequired").toBool()) return 0;
    return manager->property("missingRequiredCount").toInt();
}

int OverviewPageModel::setupCount(const char* state) const {
    return vm_.readKey("serviceSetupCounts", QString::fromLatin1(state)).toInt();
}

bool OverviewPageModel::serverRunning() const {
    return vm_.read("isServerRunning").toBool();
}

QString OverviewPageModel::statusRole() const {
    return serverRunning() ? QStringLiteral("statusPositive") : QStringLiteral("statusWarning");
}

QString OverviewPageModel::subtitle() const {
    return vm_.read("humanStatusSummary").toString();
}

QString OverviewPageModel::errorText() const {
    return vm_.read("serverError").toString();
}

QString OverviewPageModel::storageNotice() const {
    return vm_.read("storageNotice").toString();
}

QString OverviewPageModel::toggleTitle() const {
    return serverRunning() ? QStringLiteral("暂停本机服务") : QStringLiteral("启动本机服务");
}

QString OverviewPageModel::portMenuTitle() const {
    return QStringLiteral("更改监听端口 (:") + QString::number(vm_.readKey("config", "port").toLongLong()) +
           QStringLiteral(")…");
}

QString OverviewPageModel::networkDetailsTitle() const {
    return showNetworkDetails_ ? QStringLiteral("隐藏连接诊断") : QStringLiteral("显示连接诊断");
}

// The commands below close the menu without asking whether it is open; this check keeps them from
// emitting a signal when nothing changes.
void OverviewPageModel::setMenuOpen(bool open) {
    if (menuOpen_ == open) return;
    menuOpen_ = open;
    emit menuChanged();
}

// Keeps the text exactly as typed, half-finished entries included; it is parsed only in
// `applyPort`.
void OverviewPageModel::setPortInput(const QString& text) {
    if (portInput_ == text) return;
    portInput_ = text;
    emit portEditorChanged();
}

bool OverviewPageModel::attentionVisible() const {
    return missingRequired() > 0 || vm_.read("servicesNeedingAttentionCount").toInt() > 0;
}

// Missing permissions come before service counts. With 2 missing, the text is "2 项系统权限待授权"
// whatever the services need; with none missing, 4 connected and 3 needing attention, it is "已开启 4
// 项服务，3 项待配置".
QString OverviewPageModel::attentionText() const {
    if (const int missing = missingRequired(); missing > 0)
        return QString::number(missing) + QStringLiteral(" 项系统权限待授权");
    return QStringLiteral("已开启 ") + QString::number(setupCount("connected")) + QStringLiteral(" 项服务，") +
           QString::number(vm_.read("servicesNeedingAttentionCount").toInt()) + QStringLiteral(" 项待配置");
}

bool OverviewPageModel::showCheckPermissions() const {
    return missingRequired() > 0;
}

// Stays empty while a required permission is missing, so the permission check is offered first;
// after that, 3 ready services give "全部开启 (3)".
QString OverviewPageModel::enableAllTitle() const {
    const int ready = setupCount("readyToEnable");
    if (showCheckPermissions() || ready < 1) return {};
    return QStringLiteral("全部开启 (") + QString::number(ready) + QStringLiteral(")");
}

std::optional<qint64> OverviewPageModel::parsePortEntry(const QString& text) {
    const std::optional<int64_t> value = parseDecimalInteger(text.trimmed().toStdString());
    if (!value) return std::nullopt;
    return static_cast<qint64>(*value);
}

void OverviewPageModel::startServer() {
    vm_.call("startServer");
}

void OverviewPageModel::toggleServer() {
    setMenuOpen(false);
    vm_.call("toggleServer");
}

void OverviewPageModel::openPortEditor() {
    setMenuOpen(false);
    // Replaces whatever an earlier cancelled edit left behind. The member is set directly, so the
    // one signal below announces text and visibility together.
    portInput_ = QString::number(vm_.readKey("config", "port").toLongLong());
    showPortEditor_ = true;
    emit portEditorChanged();
}

// The editor closes either way: an entry that does not parse is dropped without a call, and the
// configured port stays as it was.
void OverviewPageModel::applyPort() {
    if (const std::optional<qint64> port = parsePortEntry(portInput_)) {
        vm_.call("updatePort", Q_ARG(qint64, *port));
    }
    cancelPort();
}

void OverviewPageModel::cancelPort() {
    showPortEditor_ = false;
    emit portEditorChanged();
}

void OverviewPageModel::toggleNetworkDetails() {
    setMenuOpen(false);
    showNetworkDetails_ = !showNetworkDetails_;
    emit networkDetailsChanged();
}

void OverviewPageModel::rescan() {
    setMenuOpen(false);
    vm_.call("rescanLocalAgents", Q_ARG(bool, false));
}

void OverviewPageModel::openLogs() {
    setMenuOpen(false);
    vm_.write("showLogsSheet", true);
}

// The reason is cleared before the guide is shown, so text from an earlier prompt does not appear
// in it.
void OverviewPageModel::checkPermissions() {
    vm_.write("permissionPromptReason", QString());
    vm_.call("refreshPermissions", Q_ARG(bool, false), Q_ARG(bool, true));
    vm_.write("showPermissionsGuide", true);
}

void OverviewPageModel::enableAllReady() {
    vm_.call("enableAllReadyServices");
}

void OverviewPageModel::configureServices() {
    vm_.call("openSetupWizard");
}

} // namespace zerva
