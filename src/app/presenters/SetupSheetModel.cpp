/*
 * Derives what the setup sheet displays from the view model and forwards its clicks back as calls.
 * Getters read the view model anew each time, and watched property changes are re-emitted as one
 * changed() signal that makes the bindings read again. rows() builds on agents(), the
 * SetupSheetRules functions and SetupRowActions, while trigger() leads a click back through the
 * same agent list. The model's own state is the chosen filter and whether the sheet is shown;
 * sheetShown() must run before returning to the app causes a rescan, and sheetClosed() ends that.
 */
#include "app/presenters/SetupSheetModel.hpp"

#include "app/viewmodel/SetupInstallers.hpp"

#include <QCollator>
#include <QGuiApplication>
#include <algorithm>

namespace zerva {
namespace {

using State = ZervaViewModel::ServiceSetupState;

// Lower ranks sort first, which puts agents that need the user's attention at the top. The switch
// has no default label, so a compiler can warn when a new state is not handled.
int rank(State state) {
    switch (state) {
    case State::needsSetup:
        return 0;
    case State::readyToEnable:
        return 1;
    case State::connected:
        return 2;
    case State::notInstalled:
        break;
    }
    return 3;
}

int countIn(const std::vector<SetupAgent>& agents, State state) {
    return static_cast<int>(
        std::count_if(agents.begin(), agents.end(), [state](const SetupAgent& a) { return a.state == state; }));
}

} // namespace

namespace SetupSheetRules {

// Takes the list by value and returns the sorted copy. With "Beta" and "alpha" both ready and
// "Zed" needing setup, the result is Zed, alpha, Beta. Agents with equal rank and equal name keep
// their configuration order, so rows do not swap places between refreshes.
std::vector<SetupAgent> ordered(std::vector<SetupAgent> agents) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(agents.begin(), agents.end(), [&](const SetupAgent& a, const SetupAgent& b) {
        // The name decides only within one rank; comparing ranks first keeps the ordering
        // consistent, as the sort requires.
        if (rank(a.state) != rank(b.state)) return rank(a.state) < rank(b.state);
        return collator.compare(a.displayName, b.displayName) < 0;
    });
    return agents;
}

QString pillText(State state) {
    switch (state) {
    case State::connected:
        return QStringLiteral("已开启");
    case State::readyToEnable:
        return QStringLiteral("待开启");
    case State::needsSetup:
        return QStringLiteral("需授权");
    case State::notInstalled:
        break;
    }
    return QStringLiteral("未安装");
}

QString colorRole(State state) {
    switch (state) {
    case State::connected:
        return QStringLiteral("statusPositive");
    case State::readyToEnable:
        return QStringLiteral("accent");
    case State::needsSetup:
        return QStringLiteral("statusWarning");
    case State::notInstalled:
        break;
    }
    return QStringLiteral("inkSoft");
}

// The state selects the source of the text: the default model when connected, the status note when
// ready or needing setup, and the tagline when not installed. Connected and needsSetup have a
// fixed sentence to fall back on when their field is empty.
QString subtitle(const SetupAgent& agent) {
    switch (agent.state) {
    case State::connected:
        return agent.defaultModel.isEmpty() ? QStringLiteral("手机端 PYLON 可直接使用")
                                            : QStringLiteral("默认模型 ") + agent.defaultModel;
    case State::readyToEnable:
        return QStringLiteral("本机已就绪（") + agent.statusNote + QStringLiteral("），开启即可使用");
    case State::needsSetup:
        return agent.statusNote.isEmpty() ? QStringLiteral("请在本机官方终端完成认证后点击重新检测") : agent.statusNote;
    case State::notInstalled:
        break;
    }
    return agent.tagline;
}

} // namespace SetupSheetRules

SetupSheetModel::SetupSheetModel(QObject* parent) : QObject(parent) {
    // The cast gives null when there is no application object or it is not a GUI one, and then the
    // rescan on activation is simply not connected. Passing this as context ends the connection
    // when the model is destroyed.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) applicationBecameActive();
        });
}

// Setting the same object again returns early, which avoids watching it twice. changed() is
// emitted by hand because the derived values differ as soon as the object is swapped, before any
// of its properties change.
void SetupSheetModel::setVm(QObject* vm) {
    if (vm == vm_.object()) return;
    vm_ = ViewModelAccess(vm);
    vm_.watch({"config", "isScanning", "setupStatusBanner", "activeFlowAgentID", "serviceFlowState", "pendingInstall"},
              this, [this] { emit changed(); });
    emit vmChanged();
    emit changed();
}

// Unknown values are ignored, so filter_ holds one of the three tab values at all times and rows()
// needs no fallback.
void SetupSheetModel::setFilter(const QString& value) {
    if (value == filter_ || (value != QLatin1String("all") && value != QLatin1String("actionNeeded") &&
                             value != QLatin1String("quickAPI")))
        return;
    filter_ = value;
    emit changed();
}

// Joins two sources: the agent maps from the configuration and the setup states, which are keyed
// by agent id. The row list uses all agents, while the header's counts use the visible ones, so
// the two can differ.
std::vector<SetupAgent> SetupSheetModel::agents(bool visibleOnly) const {
    const QVariantMap states = vm_.read("serviceSetupStates").toMap();
    const QVariantList list = vm_.readKey("config", visibleOnly ? QStringLiteral("visibleAgents") : QStringLiteral("agents")).toList();
    std::vector<SetupAgent> out;
    for (const QVariant& item : list) {
        const QVariantMap agent = item.toMap();
        // An id with no entry in the state map gives an empty string, which SetupAgent::from()
        // turns into notInstalled.
        out.push_back(SetupAgent::from(agent, states.value(agent.value(QStringLiteral("id")).toString()).toString()));
    }
    return out;
}

// The number appears only when it is above zero: 3 gives "待配置 (3)", 0 gives plain "待配置".
QVariantList SetupSheetModel::tabs() const {
    const int attention = vm_.read("servicesNeedingAttentionCount").toInt();
    const QString actionNeeded =
        attention > 0 ? QStringLiteral("待配置 (%1)").arg(attention) : QStringLiteral("待配置");
    return {QVariantMap{{"value", "all"}, {"label", QStringLiteral("全部服务")}},
            QVariantMap{{"value", "actionNeeded"}, {"label", actionNeeded}},
            QVariantMap{{"value", "quickAPI"}, {"label", QStringLiteral("云端 API")}}};
}

// The two numbers have different origins: connected agents are counted here among the visible
// ones, and the second is the view model's own count, the same one the tab label shows.
QString SetupSheetModel::countLine() const {
    return QStringLiteral("已开启 %1 项 · 待配置 %2 项")
        .arg(countIn(agents(true), State::connected))
        .arg(vm_.read("servicesNeedingAttentionCount").toInt());
}

QString SetupSheetModel::enableAllTitle() const {
    const int ready = countIn(agents(true), State::readyToEnable);
    return ready > 0 ? QStringLiteral("一键开启就绪 (%1)").arg(ready) : QString();
}

bool SetupSheetModel::scanning() const { return vm_.read("isScanning").toBool(); }

QString SetupSheetModel::banner() const { return vm_.read("setupStatusBanner").toString(); }

QVariantMap SetupSheetModel::flow() const { return vm_.read("serviceFlowState").toMap(); }

QVariantMap SetupSheetModel::pendingInstall() const { return vm_.read("pendingInstall").toMap(); }

QVariantList SetupSheetModel::rows() const {
    // The cloud API tab has no agent rows, so the list is empty there whatever the agents' states
    // are.
    if (filter_ == QLatin1String("quickAPI")) return {};
    const QString activeID = vm_.read("activeFlowAgentID").toString();
    const QVariantMap flowState = flow();
    // A flow panel is due when the flow is not idle, or when an install for the active agent waits
    // for confirmation. With neither an active flow nor a pending install both ids are empty and
    // compare equal, which is why showFlow below also requires a non-empty activeID.
    const bool flowShown = flowState.value(QStringLiteral("state")).toString() != QLatin1String("idle") ||
                           pendingInstall().value(QStringLiteral("agentID")).toString() == activeID;
    QVariantList out;
    for (const SetupAgent& agent : SetupSheetRules::ordered(agents(false))) {
        if (filter_ == QLatin1String("actionNeeded") && agent.state != State::readyToEnable &&
            agent.state != State::needsSetup)
            continue;
        // Models are offered only when Ollama was detected but has none yet; once one is available
        // the model row disappears.
        const bool showModels = agent.isOllama() && agent.detected && agent.availableModels.isEmpty();
        out.append(QVariantMap{
            {"id", agent.id},
            {"kind", agent.kind},
            {"displayName", agent.displayName},
            {"pillText", SetupSheetRules::pillText(agent.state)},
            {"colorRole", SetupSheetRules::colorRole(agent.state)},
            {"subtitle", SetupSheetRules::subtitle(agent)},
            {"actions", SetupRowActions::actionsForQml(agent)},
            {"showFlow", flowShown && !activeID.isEmpty() && activeID == agent.id},
            {"showModels", showModels},
            {"models", showModels ? SetupInstallers::offeredOllamaModels() : QStringList()},
        });
    }
    return out;
}

void SetupSheetModel::enableAll() { vm_.call("enableAllReadyServices"); }

// Passes true, where the rescan on activation and the row's recheck button pass false.
void SetupSheetModel::rescan() { vm_.call("rescanLocalAgents", Q_ARG(bool, true)); }

void SetupSheetModel::applicationBecameActive() {
    if (shown_) vm_.call("rescanLocalAgents", Q_ARG(bool, false));
}

// The banner is closed by showing an empty status text.
void SetupSheetModel::closeBanner() { vm_.call("showSetupStatus", Q_ARG(QString, QString())); }

// Searches all agents, not just the visible ones, because rows() lists them all. An id that has
// left the configuration does nothing. closeRequested() is emitted only if run() calls the
// callback, which it does for "configure".
void SetupSheetModel::trigger(const QString& agentID, const QString& actionID) {
    for (const SetupAgent& agent : agents(false))
        if (agent.id == agentID) {
            SetupRowActions::run(vm_, agent, actionID, [this] { emit closeRequested(); });
            return;
        }
}

void SetupSheetModel::verifyFlow() { vm_.call("verifyActiveServiceFlowCompletion"); }

void SetupSheetModel::cancelFlow() { vm_.call("cancelActiveServiceFlow"); }

void SetupSheetModel::retryFlow(const QString& agentID) { vm_.call("retryLastServiceFlow", Q_ARG(QString, agentID)); }

void SetupSheetModel::pullModel(const QString& model, const QString& agentID) {
    vm_.call("pullOllamaModelInApp", Q_ARG(QString, model), Q_ARG(QString, agentID));
}

void SetupSheetModel::confirmInstall() { vm_.call("confirmPendingInstall"); }

void SetupSheetModel::dismissInstall() { vm_.call("dismissPendingInstall"); }

void SetupSheetModel::sheetClosed() {
    shown_ = false;
    // Only a running flow is cancelled; one that has already finished or failed keeps its state.
    // The pending install is dismissed in either case.
    if (flow().value(QStringLiteral("state")).toString() == QLatin1String("running")) vm_.call("cancelActiveServiceFlow");
    vm_.call("dismissPendingInstall");
}

} // namespace zerva
