// The agent update routes: runtime settings, the selected gateway (optionally adding one) and the default
// model. Each change rule runs inside ConfigStore::update; the log line and the settings broadcast follow
// once the store's lock is released.
#include "core/discovery/SSHTargetSpec.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/UnsavedChange.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/runtime/ZervaNativeProviderPreset.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>

namespace zerva {
namespace {

using TransportKind = RemoteTargetProfile::TransportKind;

constexpr const char* kManualSource = "手动添加";

// The trimmed string under `key`; "" when absent or not a string.
std::string trimmedString(const Json& object, std::string_view key) {
    return Text::trim(loose::string(object, key).value_or(""));
}

// The pointer reaches into `config.agents`, so it holds until that vector is resized or the config
// goes away. The match is exact, and null means the agent is not in this config.
AgentProfile* findProfile(ZervaConfig& config, const std::string& agentID) {
    auto it = std::find_if(config.agents.begin(), config.agents.end(),
                           [&](const AgentProfile& p) { return p.id == agentID; });
    return it == config.agents.end() ? nullptr : &*it;
}

std::string trimSlashes(std::string_view text) {
    size_t begin = text.find_first_not_of('/');
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of('/');
    return std::string(text.substr(begin, end - begin + 1));
}

// The target "add_target" describes, if any.
std::optional<RemoteTargetProfile> targetToAdd(const Json& body) {
    const Json* add = loose::object(body, "add_target");
    if (!add) return std::nullopt;
    const std::string endpoint = trimmedString(*add, "endpoint");
    // Without an endpoint nothing is added, yet the request can still switch to an existing
    // gateway through "target_id".
    if (endpoint.empty()) return std::nullopt;
    const std::string transport = loose::string(*add, "transport").value_or("ssh");
    const std::string label = trimmedString(*add, "label");

    if (transport == "hermesHTTP") {
        RemoteTargetProfile target;
        target.endpoint = trimSlashes(endpoint);
        // The id follows from the endpoint, so sending the same endpoint again gives the same id
        // and applyGatewaySelection finds it already known.
        target.id = "hermes:" + maskedURL(target.endpoint); // shown to clients
        target.label = label;
        // The label falls back in steps: the one sent, then the host of the endpoint, then the
        // masked endpoint when no host can be parsed.
        if (target.label.empty())
            if (auto url = URLParts::parse(target.endpoint)) target.label = url->host;
        if (target.label.empty()) target.label = maskedURL(target.endpoint); // shown as it is stored
        target.transport = TransportKind::hermesHTTP;
        target.source = kManualSource;
        return target;
    }
    // Refuses hosts and users that ssh would read as options or that hold blanks or control characters.
    std::optional<RemoteTargetProfile> target = parseSSHTargetSpec(endpoint, kManualSource);
    if (!target) return std::nullopt;
    // An empty label must not overwrite the one the parsed spec came with.
    if (!label.empty()) target->label = label;
    if (std::string cwd = trimmedString(*add, "default_cwd"); !cwd.empty())
        target->defaultCwd = std::move(cwd);
    return target;
}

// The agent the route settled on wins over "agent_id" in the body. When neither names one,
// resolveAgent picks a fallback.
std::optional<std::string> requestedAgentID(const ZervaRouter::RouteTarget& route, const Json& body) {
    if (route.agentID) return route.agentID;
    return loose::string(body, "agent_id");
}

} // namespace

// Reads the agent back from the config after the change, so that the answer and broadcast show
// stored values. The resolved profile is returned when its id is not in the list, as with the
// placeholder resolveAgent makes for an empty list.
AgentProfile ZervaRouter::updatedAgent(const ZervaConfig& config, const AgentProfile& resolved) {
    for (const AgentProfile& profile : config.agents)
        if (profile.id == resolved.id) return profile;
    return resolved;
}

// For a claudeCode agent "auto_approve" and "permission_mode" rewrite each other, so the order of
// application matters: "auto_approve" goes first and "permission_mode" last, which lets the latter
// win. With auto_approve=true and permission_mode=default, the first step sets autoApprove and
// "bypassPermissions"; the last then clears autoApprove and stores "false" and "default".
void ZervaRouter::applyAgentSettings(ZervaConfig& config, const std::string& agentID,
                                     const std::map<std::string, std::string>& settings) {
    AgentProfile* profile = findProfile(config, agentID);
    // The agent was resolved before the store ran this rule, so it may be absent from the config
    // by now; the config then stays as it is.
    if (!profile) return;
    std::vector<std::string> keys;
    if (settings.count("auto_approve")) keys.push_back("auto_approve");
    for (const auto& [key, value] : settings)
        if (key != "auto_approve" && key != "permission_mode") keys.push_back(key);
    if (settings.count("permission_mode")) keys.push_back("permission_mode");

    const bool claude = profile->kind == AgentKind::claudeCode;
    for (const std::string& key : keys) {
        const std::string value = Text::trim(settings.at(key));
        if (key == "auto_approve") {
            // Just "true", in any letter case, switches approval on; "1", "yes" or an empty value
            // switch it off.
            const bool flag = Text::lowercase(value) == "true";
            profile->autoApprove = flag;
            if (claude) profile->runtimeSettings["permission_mode"] = flag ? "bypassPermissions" : "default";
        } else if (key == "permission_mode" && claude) {
            // The mode is compared exactly, so each other value, the empty one included, turns
            // approval off. Agents of other kinds keep "permission_mode" as a plain setting
            // without touching autoApprove.
            const bool flag = value == "bypassPermissions";
            profile->autoApprove = flag;
            profile->runtimeSettings["auto_approve"] = flag ? "true" : "false";
        }
        // An empty value deletes the setting, which is how a client clears one.
        if (value.empty())
            profile->runtimeSettings.erase(key);
        else
            profile->runtimeSettings[key] = value;
        // A recognised preset also replaces the endpoint and the model list. An unrecognised name
        // is still stored as the setting, but endpoint and models stay.
        if (key == "provider_preset" && profile->kind == AgentKind::pylonNative) {
            if (auto preset = zervaNativeProviderPresetFrom(Text::lowercase(value))) {
                const auto& models = defaultModels(*preset);
                profile->endpointURL = std::string(defaultEndpoint(*preset));
                profile->availableModels.assign(models.begin(), models.end());
                // A default model that the new preset also lists is kept; otherwise the preset's
                // first model takes over. The emptiness test guards `front()`.
                if (!models.empty() &&
                    std::find(models.begin(), models.end(), profile->defaultModel) == models.end())
                    profile->defaultModel = std::string(models.front());
            }
        }
    }
}

// Adds the new target when its id is unknown, then activates `targetID`. The two steps are
// independent: a target can be added while a different one becomes active.
void ZervaRouter::applyGatewaySelection(ZervaConfig& config, const std::string& agentID,
                                        const std::optional<RemoteTargetProfile>& newTarget,
                                        const std::string& targetID) {
    AgentProfile* profile = findProfile(config, agentID);
    if (!profile) return;
    if (newTarget) {
        bool known = std::any_of(profile->remoteTargets.begin(), profile->remoteTargets.end(),
                                 [&](const RemoteTargetProfile& t) { return t.id == newTarget->id; });
        // A target already stored under this id stays as it is; the label and directory sent with
        // the request do not replace its own.
        if (!known) profile->remoteTargets.push_back(*newTarget);
    }
    // This runs after the push so that a target added by the same request can be chosen. An id
    // that matches no target leaves the active one unchanged.
    for (const RemoteTargetProfile& target : profile->resolvedRemoteTargets()) {
        if (target.id == targetID) {
            profile->activeRemoteTargetID = targetID;
            break;
        }
    }
}

void ZervaRouter::applyModelSelection(ZervaConfig& config, const std::string& agentID,
                                      const std::string& model, const std::string& provider) {
    AgentProfile* profile = findProfile(config, agentID);
    if (!profile) return;
    // An empty model means the request changes the provider alone.
    if (!model.empty()) profile->defaultModel = model;
    // A provider equal to the agent's own id only selected the agent.
    if (!provider.empty() && provider != profile->id) profile->runtimeSettings["provider"] = provider;
}

HTTPResponseKind ZervaRouter::handleAgentSettingsUpdate(const RouteTarget& route,
                                                        const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    const AgentProfile agent = resolveAgent(requestedAgentID(route, body));
    // Taken only when every value is a string.
    std::map<std::string, std::string> settings;
    if (const Json* object = loose::object(body, "settings")) {
        bool allStrings =
            std::all_of(object->begin(), object->end(), [](const Json& v) { return v.is_string(); });
        if (allStrings)
            for (const auto& [key, value] : object->items())
                settings[key] = value.get<std::string>();
    }
    // A missing or empty "settings" object ends here with the current settings and no write. So
    // does one with any non-string value: {"a":"1","b":2} stores neither key.
    if (settings.empty()) return jsonResponse(200, agentSettingsJSON(agent));

    // The rule looks the agent up again by id in the config the store hands it, because `agent` is
    // a copy and editing it would store nothing.
    const auto [config, written] =
        configStore_->change([&](ZervaConfig& c) { applyAgentSettings(c, agent.id, settings); });
    // A change that did not reach the disk was taken back: nothing to log or announce.
    if (auto unsaved = unsavedConfigAnswer(written)) return std::move(*unsaved);
    const AgentProfile updated = updatedAgent(config, agent);

    // Secret keys are left out of the log line altogether, name and value. The other values appear
    // as they were sent, before trimming.
    std::vector<std::string> pairs;
    for (const auto& [key, value] : settings)
        if (!isSecretSettingKey(key)) pairs.push_back(key + "=" + value);
    std::sort(pairs.begin(), pairs.end());
    log(PylonLogEntry::Level::info, updated.displayName, "已同步专属设置：" + Text::join(pairs, ", "));
    broadcastSettingsChanged(clientViewOf(updated));
    return jsonResponse(200, agentSettingsJSON(updated));
}

HTTPResponseKind ZervaRouter::handleGatewaySelect(const RouteTarget& route, const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    const AgentProfile agent = resolveAgent(requestedAgentID(route, body));
    std::string targetID = trimmedString(body, "target_id");
    const std::optional<RemoteTargetProfile> newTarget = targetToAdd(body);
    // An explicit "target_id" wins over the added target, which is then stored without being
    // activated.
    if (newTarget && targetID.empty()) targetID = newTarget->id;

    const auto [config, written] = configStore_->change(
        [&](ZervaConfig& c) { applyGatewaySelection(c, agent.id, newTarget, targetID); });
    // A change that did not reach the disk was taken back: nothing to log or announce.
    if (auto unsaved = unsavedConfigAnswer(written)) return std::move(*unsaved);
    const AgentProfile updated = updatedAgent(config, agent);
    // The active target is read from the stored result, so the log names the gateway really in use
    // even when the requested id matched none.
    const RemoteTargetProfile active = updated.activeRemoteTarget();

    log(PylonLogEntry::Level::info, updated.displayName, "网关节点切换为：" + active.label);
    broadcastSettingsChanged(clientViewOf(updated));
    return jsonResponse(200, agentGatewaysJSON(updated));
}

HTTPResponseKind ZervaRouter::handleModelSet(const RouteTarget& route, const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    const std::string model = trimmedString(body, "model");
    const std::string provider = trimmedString(body, "provider");
    std::optional<std::string> requested = route.agentID;
    // Without an agent on the route, the provider doubles as an agent id. If it names no agent,
    // resolveAgent falls back to another one and applyModelSelection stores the name as that
    // agent's "provider" setting.
    if (!requested && !provider.empty()) requested = provider;
    const AgentProfile agent = resolveAgent(requested);
    // Built from the request before any change, so it echoes the model and provider sent, with the
    // agent's id standing in for an empty provider.
    const Json answer = {
        {"ok", true}, {"provider", provider.empty() ? agent.id : provider}, {"model", model}};
    if (model.empty() && provider.empty()) return jsonResponse(200, answer);

    const auto [config, written] =
        configStore_->change([&](ZervaConfig& c) { applyModelSelection(c, agent.id, model, provider); });
    // A change that did not reach the disk was taken back: nothing to log or announce.
    if (auto unsaved = unsavedConfigAnswer(written)) return std::move(*unsaved);
    const AgentProfile updated = updatedAgent(config, agent);

    std::string message = "默认模型已切换为 " + model;
    if (!provider.empty()) message += "（" + provider + "）";
    log(PylonLogEntry::Level::info, updated.displayName, message);
    broadcastSettingsChanged(clientViewOf(updated));
    return jsonResponse(200, answer);
}

} // namespace zerva
