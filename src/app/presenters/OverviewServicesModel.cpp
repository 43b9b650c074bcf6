/*
 * Filters the configured agents into the rows of the services card and forwards its actions to the
 * view model. Rows are rebuilt on each read, and the header count is taken from those same rows,
 * so the two agree. Navigation works by writing view-model properties, while scanning and
 * switching agents are named operations.
 */
#include "app/presenters/OverviewServicesModel.hpp"

#include "app/viewmodel/ZervaViewModel.hpp"

namespace zerva {

QVariantList visibleAgentsOf(const ViewModelAccess& vm) {
    const QVariant visible = vm.readKey("config", "visibleAgents");
    // Tests for presence, not content: an empty "visibleAgents" list means no agents and does not
    // fall back to "agents".
    if (visible.isValid()) return itemsOf(visible);
    const bool builtInShown = vm.readKey("config", "enableBuiltInAgentAndChatUI").toBool();
    QVariantList agents;
    for (const QVariant& agent : itemsOf(vm.readKey("config", "agents")))
        if (builtInShown || fieldOf(agent, "kind").toString() != QLatin1String("pylonAgent")) agents << agent;
    return agents;
}

OverviewServicesModel::OverviewServicesModel(QObject* parent) : QObject(parent) {}

void OverviewServicesModel::setVm(QObject* vm) {
    if (vm == vm_.object()) return;
    vm_ = ViewModelAccess(vm);
    vm_.watch({"config", "isScanning"}, this, [this] { emit changed(); });
    emit vmChanged();
    emit changed();
}

QVariantList OverviewServicesModel::rows() const {
    QVariantList rows;
    for (const QVariant& agent : visibleAgentsOf(vm_)) {
        const bool enabled = fieldOf(agent, "enabled").toBool();
        // Drops only agents that are both off and not found. One that is enabled but no longer
        // detected keeps its row, so it can still be switched off.
        if (!enabled && !fieldOf(agent, "detected").toBool()) continue;
        QString subtitle = fieldOf(agent, "defaultModel").toString();
        // The tagline stands in only when no default model is set.
        if (subtitle.isEmpty()) subtitle = fieldOf(agent, "tagline").toString();
        rows << QVariantMap{{"id", fieldOf(agent, "id")},
                            {"kind", fieldOf(agent, "kind")},
                            {"displayName", fieldOf(agent, "displayName")},
                            {"subtitle", subtitle},
                            {"enabled", enabled}};
    }
    return rows;
}

QString OverviewServicesModel::headerDetail() const {
    const QVariantList shown = rows();
    if (shown.isEmpty()) return {};
    int enabled = 0;
    for (const QVariant& row : shown)
        if (row.toMap().value("enabled").toBool()) ++enabled;
    return QString::number(enabled) + QStringLiteral(" / ") + QString::number(shown.size()) + QStringLiteral(" 已启用");
}

bool OverviewServicesModel::scanning() const {
    return vm_.read("isScanning").toBool();
}

void OverviewServicesModel::scan() {
    // A request during a running scan is ignored rather than queued.
    if (!scanning()) vm_.call("rescanLocalAgents", Q_ARG(bool, false));
}

void OverviewServicesModel::addAgent() {
    vm_.write("showAddLocalAgentSheet", true);
}

void OverviewServicesModel::manageAll() {
    vm_.write("selectedTab", ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::agents));
}

void OverviewServicesModel::openAgent(const QString& agentID) {
    // The agent is selected before the tab switches, so the agents page finds the selection
    // already made.
    vm_.write("selectedAgentID", agentID);
    manageAll();
}

void OverviewServicesModel::setEnabled(const QString& agentID, bool enabled) {
    vm_.call("setAgentEnabled", Q_ARG(QString, agentID), Q_ARG(bool, enabled));
}

} // namespace zerva
