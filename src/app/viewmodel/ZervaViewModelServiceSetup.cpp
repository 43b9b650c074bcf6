// Service setup: each agent's setup state, the attention count, switching on what is ready and opening the
// setup sheet.
#include "app/viewmodel/DefaultAgentRule.hpp"
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/runtime/ZervaNativeProviderClient.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {
namespace {

using State = ZervaViewModel::ServiceSetupState;

// Notes that discovery writes for an agent that is installed but not usable yet.
bool noteSaysNotReady(const std::string& note) {
    // Matched anywhere in the note, so one that merely contains 未登录 among other words is enough.
    // Discovery and this list have to keep the same wording, or such an agent would count as
    // usable.
    for (std::string_view word : {"未登录", "未找到", "需填写"})
        if (note.find(word) != std::string::npos) return true;
    return false;
}

// The last step for an agent that passed the other checks: only the enabled switch still decides.
State usable(const AgentProfile& agent) {
    return agent.enabled ? State::connected : State::readyToEnable;
}

// The agent was not found on this machine.
State fallback(const AgentProfile& agent) {
    // A custom agent can be reached by its endpoint without being found here, so a filled-in
    // endpoint makes it usable. The agent with id ollama is excepted: undetected, it counts as not
    // installed whatever its endpoint says.
    if (agent.kind != AgentKind::customAI || agent.id == "ollama") return State::notInstalled;
    // As stored, untrimmed: an endpoint of spaces counts as filled in here.
    return agent.endpointURL.empty() ? State::notInstalled : usable(agent);
}

} // namespace

// These strings are also the keys of serviceSetupCounts, so changing one changes what is handed
// out there.
QString ZervaViewModel::rawValue(ServiceSetupState state) {
    switch (state) {
    case ServiceSetupState::connected:
        return QStringLiteral("connected");
    case ServiceSetupState::readyToEnable:
        return QStringLiteral("readyToEnable");
    case ServiceSetupState::needsSetup:
        return QStringLiteral("needsSetup");
    case ServiceSetupState::notInstalled:
        break;
    }
    return QStringLiteral("notInstalled");
}

// The first matching check decides, so the order matters: the built-in kind, then detection, then
// the note, then the endpoint. The enabled switch is looked at last, so an enabled agent can still
// need setup.
ZervaViewModel::ServiceSetupState ZervaViewModel::serviceSetupState(const AgentProfile& agent) {
    if (agent.kind == AgentKind::pylonNative) {
        // The built-in kind is judged by its provider alone; its detected flag and note are not
        // consulted.
        const auto resolved = ZervaNativeProviderClient::resolveEndpointAndKey(agent);
        const bool keyless = resolved.preset == ZervaNativeProviderPreset::ollama ||
                             resolved.preset == ZervaNativeProviderPreset::mlx;
        // With the ollama preset and no key, a disabled agent is ready to enable. With a preset
        // that wants a key and has none, it needs setup even if enabled.
        return !keyless && resolved.apiKey.empty() ? State::needsSetup : usable(agent);
    }
    // Comes before the note, so an undetected agent whose note says 未找到 is not sent to setup on
    // account of that note.
    if (!agent.detected) return fallback(agent);
    if (noteSaysNotReady(agent.statusNote)) return State::needsSetup;
    if (agent.kind == AgentKind::customAI && agent.mode == AgentAdapterMode::openAICompatible)
        return Text::trim(agent.endpointURL).empty() ? State::needsSetup : usable(agent);
    return usable(agent);
}

// Searches all configured agents, hidden ones included. An unknown id gives a null string, not
// notInstalled.
QString ZervaViewModel::serviceSetupStateOf(const QString& agentID) const {
    const std::string id = agentID.toStdString();
    for (const AgentProfile& agent : config_.agents)
        if (agent.id == id) return rawValue(serviceSetupState(agent));
    return {};
}

QVariantMap ZervaViewModel::serviceSetupCounts() const {
    QVariantMap counts;
    // Every state starts at zero so that all four keys exist even when no agent is in that state.
    for (ServiceSetupState state : {State::connected, State::readyToEnable, State::needsSetup, State::notInstalled})
        counts.insert(rawValue(state), 0);
    for (const AgentProfile& agent : config_.visibleAgents()) {
        const QString key = rawValue(serviceSetupState(agent));
        counts[key] = counts[key].toInt() + 1;
    }
    return counts;
}

// Adds the two states the user can act on. With 2 connected, 1 ready, 3 needing setup and 4 not
// installed, the result is 4.
int ZervaViewModel::servicesNeedingAttentionCount() const {
    const QVariantMap counts = serviceSetupCounts();
    return counts.value(rawValue(State::readyToEnable)).toInt() + counts.value(rawValue(State::needsSetup)).toInt();
}

int ZervaViewModel::enableAllReadyServices() {
    // The ids are collected first because enableAgents may replace config_, which would pull the
    // list away from under a running loop.
    std::vector<std::string> ready;
    for (const AgentProfile& agent : config_.visibleAgents())
        if (serviceSetupState(agent) == State::readyToEnable) ready.push_back(agent.id);
    // The server is started even if no agent is ready, and before enableAgents, which publishes
    // only while the server is marked as running.
    if (!isServerRunning_) startServer();
    if (ready.empty()) {
        setSetupStatusBanner(QStringLiteral("所有已就绪服务都已处于开启状态。"));
        return 0;
    }
    enableAgents({}, ready);
    const std::string text =
        "已一键接通 " + std::to_string(ready.size()) + " 项已就绪服务，手机端 PYLON 刷新即可使用。";
    setSetupStatusBanner(QString::fromStdString(text));
    appendLog(PylonLogEntry::Level::success, "Setup", text);
    return static_cast<int>(ready.size());
}

// Only switches agents on, never off. An agent qualifies by its kind or by its id, and a kind
// switches on every agent of that kind, so pass ids to reach a single one.
void ZervaViewModel::enableAgents(const std::vector<AgentKind>& kinds, const std::vector<std::string>& explicitIDs) {
    auto mutation = [&](ZervaConfig& config) {
        for (AgentProfile& agent : config.agents) {
            const bool listed = std::find(kinds.begin(), kinds.end(), agent.kind) != kinds.end() ||
                                std::find(explicitIDs.begin(), explicitIDs.end(), agent.id) != explicitIDs.end();
            if (listed) agent.enabled = true;
        }
        DefaultAgentRule::apply(config);
    };
    // The file is written only when something changes; the follow-ups run either way.
    ZervaConfig preview = configStore_->current();
    // The change is tried on a copy and then run again inside update. It therefore may run twice
    // and must do nothing beyond editing the configuration it is given.
    mutation(preview);
    if (!(preview == configStore_->current())) setConfig(configStore_->update(mutation));
    if (isServerRunning_) network_->publish(config_);
    SpaceOrchestrator::ensureAllPylonWorkspaces(config_.agents);
    refreshWorkspaceMatrix();
}

// The sheet opens at once with the states known so far; they refresh when the scan is applied.
void ZervaViewModel::openSetupWizard() {
    setSetupStatusBanner(QString());
    setShowSetupWizard(true);
    rescanLocalAgents(false);
}

} // namespace zerva
