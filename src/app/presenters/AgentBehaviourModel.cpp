/*
 * Serves the model, connection and approval settings of the inspected agent and writes changes to
 * them back. Values are read from a fresh copy of the live profile on each call, so nothing is
 * cached here and no setter has to announce a change itself. The setters go through the base
 * class's edit, which hands the whole profile to the backend, and does nothing without an agent or
 * a backend. The provider preset ties several settings together: it decides the endpoint, the
 * model list and the placeholders.
 */
#include "app/presenters/AgentBehaviourModel.hpp"

#include "core/runtime/ZervaNativeProviderClient.hpp"

namespace zerva {

namespace {

constexpr const char* kLoopbackOllama = "http://127.0.0.1:11434/v1";

// Either the mode or the kind is enough, so a pylonNative agent gets the provider rows whatever
// its mode says.
bool usesProviderRows(const AgentProfile& agent) {
    return agent.mode == AgentAdapterMode::nativeRuntime || agent.kind == AgentKind::pylonNative;
}

bool usesEndpointRows(const AgentProfile& agent) {
    return agent.mode == AgentAdapterMode::openAICompatible ||
           agent.mode == AgentAdapterMode::openCodeServer || agent.mode == AgentAdapterMode::hermesProxy;
}

} // namespace

bool AgentBehaviourModel::hasModels() const {
    const std::optional<AgentProfile> agent = live();
    return agent && !agent->availableModels.empty();
}

QStringList AgentBehaviourModel::models() const {
    QStringList list;
    // The copy from live() is held by the if for the whole loop; ranging over a member of the
    // temporary itself would leave the loop reading freed strings.
    if (const std::optional<AgentProfile> agent = live())
        for (const std::string& model : agent->availableModels)
            list.append(QString::fromStdString(model));
    return list;
}

QString AgentBehaviourModel::defaultModel() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? QString::fromStdString(agent->defaultModel) : QString();
}

// False without a backend; refreshModels then does nothing.
bool AgentBehaviourModel::refreshDisabled() const {
    return backend() && backend()->isScanning();
}

// The provider test comes first, so a pylonNative agent in openAICompatible mode yields
// "provider", not "endpoint". Both tests look at the rendered copy.
QString AgentBehaviourModel::connectionKind() const {
    if (!shown()) return QStringLiteral("none");
    if (usesProviderRows(*shown())) return QStringLiteral("provider");
    if (usesEndpointRows(*shown())) return QStringLiteral("endpoint");
    return QStringLiteral("none");
}

QVariantList AgentBehaviourModel::presets() const {
    QVariantList list;
    for (ZervaNativeProviderPreset preset : kAllZervaNativeProviderPresets)
        list.append(QVariantMap{{"value", qText(rawValue(preset))}, {"label", qText(label(preset))}});
    return list;
}

// Falls back to openai when no agent is shown, so the value and label getters always have a preset
// to describe.
ZervaNativeProviderPreset AgentBehaviourModel::preset() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? ZervaNativeProviderClient::resolvePreset(*agent) : ZervaNativeProviderPreset::openai;
}

QString AgentBehaviourModel::presetValue() const {
    return qText(rawValue(preset()));
}

QString AgentBehaviourModel::presetLabel() const {
    return qText(label(preset()));
}

QString AgentBehaviourModel::endpoint() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? QString::fromStdString(agent->endpointURL) : QString();
}

// A provider's hint follows the current preset; any other connection kind, "none" included, gets
// the loopback address.
QString AgentBehaviourModel::endpointPlaceholder() const {
    if (connectionKind() == QLatin1String("provider")) return qText(defaultEndpoint(preset()));
    return QString::fromLatin1(kLoopbackOllama);
}

QString AgentBehaviourModel::apiKey() const {
    const std::optional<AgentProfile> agent = live();
    return agent ? QString::fromStdString(agent->apiKey) : QString();
}

// The key is marked optional for endpoint agents and may stay empty for the ollama and mlx
// presets; any other preset names itself in the hint.
QString AgentBehaviourModel::apiKeyPlaceholder() const {
    if (connectionKind() != QLatin1String("provider")) return QStringLiteral("选填");
    const ZervaNativeProviderPreset shownPreset = preset();
    if (shownPreset == ZervaNativeProviderPreset::ollama || shownPreset == ZervaNativeProviderPreset::mlx)
        return QStringLiteral("本地 Ollama / MLX 可留空");
    return QStringLiteral("填入您的 ") + qText(label(shownPreset)) + QStringLiteral(" Key");
}

bool AgentBehaviourModel::supportsWorkspaces() const {
    const std::optional<AgentProfile> agent = live();
    return agent && agent->supportsWorkspaces;
}

bool AgentBehaviourModel::autoApprove() const {
    const std::optional<AgentProfile> agent = live();
    return agent && agent->autoApprove;
}

void AgentBehaviourModel::setDefaultModel(const QString& model) {
    edit([&](AgentProfile& profile) { profile.defaultModel = model.toStdString(); });
}

// The scan covers the backend's local agents, not just this one; the card rereads its values when
// the backend signals a change.
void AgentBehaviourModel::refreshModels() {
    if (backend()) backend()->rescanLocalAgents(true);
}

// Overwrites an endpoint typed by hand and the whole stored model list.
void AgentBehaviourModel::applyPreset(AgentProfile& profile, ZervaNativeProviderPreset preset) {
    profile.runtimeSettings["provider_preset"] = std::string(rawValue(preset));
    profile.endpointURL = std::string(defaultEndpoint(preset));
    const std::vector<std::string_view>& models = defaultModels(preset);
    profile.availableModels.assign(models.begin(), models.end());
    // front() on an empty vector is undefined, hence the test; a preset without models leaves the
    // earlier default model in place.
    if (!profile.availableModels.empty()) profile.defaultModel = profile.availableModels.front();
}

// An unknown raw value returns before edit, so the backend gets no update for it.
void AgentBehaviourModel::choosePreset(const QString& raw) {
    const std::optional<ZervaNativeProviderPreset> chosen = zervaNativeProviderPresetFrom(raw.toStdString());
    if (!chosen) return;
    edit([&](AgentProfile& profile) { applyPreset(profile, *chosen); });
}

void AgentBehaviourModel::setEndpoint(const QString& endpoint) {
    edit([&](AgentProfile& profile) { profile.endpointURL = endpoint.toStdString(); });
}

void AgentBehaviourModel::setApiKey(const QString& key) {
    edit([&](AgentProfile& profile) { profile.apiKey = key.toStdString(); });
}

void AgentBehaviourModel::setSupportsWorkspaces(bool workspaces) {
    edit([&](AgentProfile& profile) { profile.supportsWorkspaces = workspaces; });
}

// The flag is kept both as a field and as text in the runtime settings, and the two must change
// together. For a claudeCode agent, switching on stores true, "true" and "bypassPermissions";
// switching off stores false, "false" and "default". Other kinds keep whatever permission_mode
// they had.
void AgentBehaviourModel::setAutoApprove(bool on) {
    edit([&](AgentProfile& profile) {
        profile.autoApprove = on;
        profile.runtimeSettings["auto_approve"] = on ? "true" : "false";
        if (profile.kind == AgentKind::claudeCode)
            profile.runtimeSettings["permission_mode"] = on ? "bypassPermissions" : "default";
    });
}

} // namespace zerva
