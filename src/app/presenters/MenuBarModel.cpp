/*
 * Derives the tray panel's texts, icon and agent list afresh from the view model on each read, by
 * property name; the copied-link flag is the only display state kept here. One watch feeds the
 * single changed() signal, so a change to any watched property makes the whole panel read again.
 * Actions go back through the same access object or out through the hooks. Except for copying the
 * link, they emit nothing themselves: the panel follows once the view model reports its new state.
 */
#include "app/presenters/MenuBarModel.hpp"

#include "app/viewmodel/ZervaViewModel.hpp"

namespace zerva {

MenuBarModel::MenuBarModel(QObject* vm, Hooks hooks, std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent), vm_(vm), hooks_(std::move(hooks)), scheduler_(std::move(scheduler)) {
    // A getter that reads a property absent from this list would go stale in the panel. pairingURI
    // can stay out because it is read only at the moment of copying.
    vm_.watch({"config", "isServerRunning", "humanCompactStatus", "liveActiveRuns", "allSpaceLiveAgents",
               "isScanning"},
              this, [this] { emit changed(); });
}

QString MenuBarModel::machineName() const {
    return vm_.readKey("config", "machineName").toString();
}

bool MenuBarModel::serverRunning() const {
    return vm_.read("isServerRunning").toBool();
}

QString MenuBarModel::statusText() const {
    return vm_.read("humanCompactStatus").toString();
}

int MenuBarModel::liveWork() const {
    return liveWorkCount(vm_);
}

QString MenuBarModel::liveText() const {
    return QString::number(liveWork()) + QStringLiteral(" 个远程任务进行中");
}

QVariantList MenuBarModel::shownAgents() const {
    QVariantList out;
    for (const QVariant& agent : itemsOf(vm_.readKey("config", "visibleAgents"))) {
        const bool enabled = fieldOf(agent, "enabled").toBool();
        // An agent switched on stays listed even when it is not detected; only one that is neither
        // is dropped.
        if (!enabled && !fieldOf(agent, "detected").toBool()) continue;
        // Plain maps for the panel, whatever form the records come in.
        out.append(QVariantMap{{"id", fieldOf(agent, "id")},
                               {"kind", fieldOf(agent, "kind")},
                               {"displayName", fieldOf(agent, "displayName")},
                               {"enabled", enabled}});
    }
    return out;
}

QVariantList MenuBarModel::agents() const {
    // The cap comes after the filter, and enabledCount() ignores it: with eight enabled agents the
    // panel lists six while the text counts 8.
    return shownAgents().mid(0, 6);
}

int MenuBarModel::enabledCount() const {
    int count = 0;
    for (const QVariant& agent : shownAgents()) {
        if (agent.toMap().value("enabled").toBool()) ++count;
    }
    return count;
}

QString MenuBarModel::enabledText() const {
    return QString::number(enabledCount()) + QStringLiteral(" 已开启");
}

QString MenuBarModel::copyTitle() const {
    return copiedLink_ ? QStringLiteral("已复制配对链接") : QStringLiteral("复制配对链接");
}

QString MenuBarModel::copyIcon() const {
    return copiedLink_ ? QStringLiteral("checkmark") : QStringLiteral("link");
}

QString MenuBarModel::rescanTitle() const {
    return vm_.read("isScanning").toBool() ? QStringLiteral("正在扫描…")
                                           : QStringLiteral("重新扫描本机 Agents");
}

QString MenuBarModel::trayIconName() const {
    // Live work outranks the gateway's state, so the bolt shows even while the server is stopped.
    if (liveWork() > 0) return QStringLiteral("bolt.horizontal.circle.fill");
    if (serverRunning()) return QStringLiteral("point.3.connected.trianglepath.dotted");
    return QStringLiteral("point.3.filled.connected.trianglepath.dotted");
}

void MenuBarModel::setServerSwitch(bool on) {
    // toggleServer takes no target state, so calling it when both already agree would flip the
    // gateway the wrong way.
    if (on != serverRunning()) vm_.call("toggleServer");
}

void MenuBarModel::setAgentEnabled(const QString& agentId, bool enabled) {
    vm_.call("setAgentEnabled", Q_ARG(QString, agentId), Q_ARG(bool, enabled));
}

void MenuBarModel::emergencyStop() {
    vm_.call("emergencyStopAll");
}

void MenuBarModel::openWindow() {
    if (hooks_.openMainWindow) hooks_.openMainWindow();
}

void MenuBarModel::showPairing() {
    // The tab is chosen first so that the window opens on it.
    vm_.write("selectedTab", ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::overview));
    openWindow();
}

void MenuBarModel::copyLink() {
    if (hooks_.copyText) hooks_.copyText(vm_.read("pairingURI").toString());
    copiedLink_ = true;
    // The flag lives here, outside the watched properties, so both its changes must be announced
    // by hand.
    emit changed();
    // Every copy schedules its own reset; the first one to fire clears the notice.
    scheduler_->after(1500, this, [this] {
        copiedLink_ = false;
        emit changed();
    });
}

void MenuBarModel::rescan() {
    vm_.call("rescanLocalAgents", Q_ARG(bool, false));
}

void MenuBarModel::quit() {
    if (hooks_.quit) hooks_.quit();
}

} // namespace zerva
