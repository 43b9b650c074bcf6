/*
 * Resolves whatever object it is given as view model into one backend, hands that backend to the
 * six cards and keeps them pointed at the inspected agent. setVm picks the backend, useBackend
 * wires it up, and each later change signal of the backend runs follow, which updates the cards
 * and then emits changed. The getters cache nothing: they recompute from the backend's config on
 * each read, so that one signal refreshes the page. Only the pin, the expander flag and the last
 * inspected id are page state kept here.
 */
#include "app/presenters/AgentsPagePresenter.hpp"

namespace zerva {

namespace {

QVariantMap titleEntry(const QString& text) {
    return {{"type", QStringLiteral("title")}, {"text", text}};
}

// The prefix brings the opening full-width bracket and this adds the closing one: "已启用（" with 3
// gives "已启用（3）".
QString counted(const char* prefix, size_t count) {
    return QString::fromUtf8(prefix) + QString::number(count) + QStringLiteral("）");
}

} // namespace

// The cards are children of the presenter, so Qt deletes them with it and the raw pointers stay
// valid for its whole life.
AgentsPagePresenter::AgentsPagePresenter(QObject* parent)
    : QObject(parent), header_(new AgentHeaderModel(this)), behaviour_(new AgentBehaviourModel(this)),
      settings_(new AgentSettingsModel(this)), targets_(new AgentTargetsModel(this)),
      driver_(new AgentDriverModel(this)), connectivity_(new AgentConnectivityModel(this)) {}

std::vector<AgentCardModel*> AgentsPagePresenter::cards() const {
    return {header_, behaviour_, settings_, targets_, driver_, connectivity_};
}

void AgentsPagePresenter::setVm(QObject* vm) {
    if (vm_ == vm) return;
    vm_ = vm;
    AgentsPageBackend* backend = qobject_cast<AgentsPageBackend*>(vm);
    std::unique_ptr<AgentsPageBackend> made;
    // An object that already is a backend is used directly and stays its owner's; `made` is then
    // empty, so the assignment below also drops a backend made earlier.
    if (backend == nullptr)
        if (auto* desktop = qobject_cast<ZervaViewModel*>(vm)) {
            made = desktop->makeAgentsPageBackend();
            backend = made.get();
        }
    useBackend(backend);
    // Replaced only after useBackend has moved the connections and the cards to the new backend.
    // The assignment destroys the previous owned one, which until then could still be reached
    // through a card.
    ownBackend_ = std::move(made);
    emit vmChanged();
}

void AgentsPagePresenter::useBackend(AgentsPageBackend* backend) {
    // A backend owned by someone else may live on after the switch; without this its changes would
    // still run follow here.
    if (backend_) disconnect(backend_, nullptr, this, nullptr);
    backend_ = backend;
    if (backend_) connect(backend_, &AgentsPageBackend::changed, this, &AgentsPagePresenter::follow);
    // Cards get the backend before follow gives them the agent, so setAgent runs on a card that
    // already has the matching backend.
    for (AgentCardModel* card : cards())
        card->setBackend(backend);
    follow();
}

void AgentsPagePresenter::setPinnedAgentID(const QString& id) {
    if (pinnedAgentID_ == id) return;
    pinnedAgentID_ = id;
    follow();
}

// Every change of the view model: the cards see the inspected agent as rendered now, and a newly
// inspected agent gets its driver card collapsed.
void AgentsPagePresenter::follow() {
    const std::optional<AgentProfile> inspected = selectedAgent();
    const std::optional<std::string> id = inspected ? std::optional(inspected->id) : std::nullopt;
    // With no agent to inspect nothing collapses, but the remembered id is cleared. Going from an
    // agent to none and back to the same agent therefore counts as newly inspected.
    if (id && id != lastInspectedID_) driver_->collapse();
    lastInspectedID_ = id;
    for (AgentCardModel* card : cards())
        card->setAgent(inspected);
    // Comes after the cards are updated, so a listener reading page and cards together sees the
    // same agent in both.
    emit changed();
}

QString AgentsPagePresenter::statusSubtitle(const AgentProfile& agent, SetupState state) {
    const QString model = QString::fromStdString(agent.defaultModel);
    // This kind is judged by its enabled flag and API key alone; the setup state passed in is
    // ignored.
    if (agent.kind == AgentKind::pylonNative) {
        if (agent.enabled) return model.isEmpty() ? QStringLiteral("已启用") : model;
        return agent.apiKey.empty() ? QStringLiteral("待配 API Key / Ollama") : QStringLiteral("已就绪");
    }
    switch (state) {
    case SetupState::connected:
        return model.isEmpty() ? QStringLiteral("已开启") : model;
    case SetupState::readyToEnable:
        return QStringLiteral("已就绪");
    case SetupState::needsSetup:
        return QStringLiteral("待完成本机登录");
    // Leaves the switch for the shared return below. With no default label, a compiler can warn
    // here when a new state is added.
    case SetupState::notInstalled:
        break;
    }
    return QStringLiteral("未安装");
}

QString AgentsPagePresenter::dotRole(SetupState state) {
    switch (state) {
    case SetupState::connected:
        return QStringLiteral("positive");
    case SetupState::readyToEnable:
        return QStringLiteral("soft");
    case SetupState::needsSetup:
        return QStringLiteral("warning");
    case SetupState::notInstalled:
        break;
    }
    return QStringLiteral("none");
}

std::optional<AgentProfile> AgentsPagePresenter::selectedAgent() const {
    if (!backend_) return std::nullopt;
    const std::vector<AgentProfile> visible = backend_->config().visibleAgents();
    // The pin is looked up among all agents, so it can show one that the visible list leaves out.
    // An id that matches none falls through to the selection.
    if (!pinnedAgentID_.isEmpty())
        for (const AgentProfile& agent : backend_->config().agents)
            if (agent.id == pinnedAgentID_.toStdString()) return agent;
    const std::string wanted = backend_->selectedAgentID().toStdString();
    for (const AgentProfile& agent : visible)
        if (agent.id == wanted) return agent;
    if (visible.empty()) return std::nullopt;
    // A missing or hidden selection shows the first visible agent without writing that choice back
    // to the backend.
    return visible.front();
}

QString AgentsPagePresenter::selectedID() const {
    const std::optional<AgentProfile> agent = selectedAgent();
    return agent ? QString::fromStdString(agent->id) : QString();
}

QVariantList AgentsPagePresenter::listEntries() const {
    QVariantList entries;
    if (!backend_) return entries;
    std::vector<AgentProfile> enabled, ready, missing;
    for (const AgentProfile& agent : backend_->config().visibleAgents()) {
        // Being enabled is tested first, so an enabled agent that was not detected still lands in
        // the first group. A pylonNative agent counts as ready without detection.
        if (agent.enabled)
            enabled.push_back(agent);
        else if (agent.detected || agent.kind == AgentKind::pylonNative)
            ready.push_back(agent);
        else
            missing.push_back(agent);
    }
    // Taken from the inspected agent, so the highlight follows the pin and the first-agent
    // fallback too. A pinned agent outside the visible list highlights no row.
    const QString selected = selectedID();
    const auto addRows = [&](const std::vector<AgentProfile>& agents) {
        for (const AgentProfile& agent : agents) {
            const SetupState state = backend_->setupState(agent);
            const QString id = QString::fromStdString(agent.id);
            entries.append(QVariantMap{{"type", QStringLiteral("row")},
                                       {"id", id},
                                       {"kind", qText(rawValue(agent.kind))},
                                       {"displayName", QString::fromStdString(agent.displayName)},
                                       {"subtitle", statusSubtitle(agent, state)},
                                       {"warning", state == SetupState::needsSetup},
                                       {"dot", dotRole(state)},
                                       {"selected", id == selected}});
        }
    };
    if (!enabled.empty()) {
        entries.append(titleEntry(counted("已启用（", enabled.size())));
        addRows(enabled);
    }
    if (!ready.empty()) {
        entries.append(titleEntry(counted("本机已就绪（", ready.size())));
        addRows(ready);
    }
    if (!missing.empty()) {
        // The expander stays with its count even while collapsed. Two enabled, none ready and
        // three missing agents give four entries when collapsed (title, two rows, expander) and
        // seven when expanded.
        entries.append(QVariantMap{{"type", QStringLiteral("expander")},
                                   {"text", counted("未安装的可选工具（", missing.size())},
                                   {"expanded", showUninstalled_}});
        if (showUninstalled_) addRows(missing);
    }
    return entries;
}

bool AgentsPagePresenter::showOnboarding() const {
    const std::optional<AgentProfile> agent = selectedAgent();
    if (!agent || !backend_) return false;
    if (backend_->setupState(*agent) != SetupState::connected) return true;
    // A connected agent keeps its onboarding view until its own setup flow goes idle; another
    // agent's flow has no effect. With no flow the empty optional never equals the id.
    return backend_->activeFlowAgentID() == agent->id && !backend_->serviceFlowIdle();
}

void AgentsPagePresenter::selectAgent(const QString& id) {
    // Nothing is updated here: the page moves when the backend reports the change, and a valid pin
    // still wins over the new selection.
    if (backend_) backend_->setSelectedAgentID(id);
}

void AgentsPagePresenter::toggleUninstalled() {
    showUninstalled_ = !showUninstalled_;
    // The flag belongs to the page, so no backend signal will announce it. The cards do not depend
    // on it and follow is not needed.
    emit changed();
}

void AgentsPagePresenter::addAgent() {
    if (backend_) backend_->showAddAgentSheet();
}

void AgentsPagePresenter::openMCPTools() {
    if (backend_) backend_->showMCPManagerSheet();
}

void AgentsPagePresenter::rescan() {
    if (backend_) backend_->rescanLocalAgents(false);
}

} // namespace zerva
