// The read-only agent routes: the manifest, one agent's model options, settings and gateways, and the
// dictionaries they share with the update routes (ZervaRouterAgentUpdates.cpp).
#include "core/discovery/HermesSavedCredentials.hpp"
#include "core/discovery/ProviderCatalog.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <set>

namespace zerva {
namespace {

using TransportKind = RemoteTargetProfile::TransportKind;

// Strips slashes at both ends and leaves inner ones alone, so "/a/b//" becomes "a/b". Empty text,
// or text made only of slashes, gives an empty string. Once a first non-slash character is found,
// the search from the end must succeed too, so its result needs no check.
std::string trimSlashes(std::string_view text) {
    size_t begin = text.find_first_not_of('/');
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of('/');
    return std::string(text.substr(begin, end - begin + 1));
}

std::string addressKey(std::string_view endpoint) {
    return Text::lowercase(trimSlashes(endpoint));
}

Json capabilitiesJSON(const AgentProfile& agent) {
    Json list = Json::array();
    for (const AgentCapability& capability : agent.capabilities())
        list.push_back(capability.jsonDict());
    return list;
}

Json schemaJSON(const AgentProfile& agent) {
    Json list = Json::array();
    for (const AgentSettingSpec& spec : agent.settingsSchema())
        list.push_back(spec.jsonDict());
    return list;
}

// The settings and gateways answers never carry a saved token: a target that has one shows
// "has_saved_auth" only. The manifest and the model options, which clients use to reach the gateway
// themselves, carry the authenticated form.
Json targetsJSON(const std::vector<RemoteTargetProfile>& targets, bool authenticated = false) {
    Json list = Json::array();
    for (const RemoteTargetProfile& target : targets)
        list.push_back(authenticated ? target.authenticatedJSONDict() : target.jsonDict());
    return list;
}

// An agent of kind pylonNative is left out only when the built-in UI is switched off and the agent
// itself is disabled. An enabled agent is therefore listed whatever its kind, and disabled agents
// of other kinds still appear.
bool isListed(const AgentProfile& agent, const ZervaConfig& config) {
    return config.enableBuiltInAgentAndChatUI || agent.kind != AgentKind::pylonNative || agent.enabled;
}

} // namespace

// clientViewOf drops the runtime settings named here. A new setting that holds a secret has to be
// added to this test, or it will show up in the runtime_settings of the answers. The match is
// exact, including case.
bool ZervaRouter::isSecretSettingKey(std::string_view key) {
    return key == "api_key";
}

// Takes the profile by value, so the caller's stored copy keeps its secrets while the returned one
// loses them. The JSON builders below call this first and read from the result.
AgentProfile ZervaRouter::clientViewOf(AgentProfile agent) {
    agent.apiKey.clear();
    std::erase_if(agent.runtimeSettings, [](const auto& entry) { return isSecretSettingKey(entry.first); });
    for (RemoteTargetProfile& target : agent.remoteTargets) {
        // Token and header mode are cleared as a pair; enrichRemoteTargets later fills them in as
        // a pair too.
        target.savedToken.reset();
        target.authHeaderMode.reset();
    }
    return agent;
}

// Works on a copy and keeps the order and number of targets. Only tokens and header modes can
// change, and a target without matching credentials comes back as it was.
std::vector<RemoteTargetProfile>
ZervaRouter::enrichRemoteTargets(const std::vector<RemoteTargetProfile>& targets,
                                 const HermesSavedCredentials& savedCreds) {
    std::vector<RemoteTargetProfile> out = targets;
    for (RemoteTargetProfile& target : out) {
        if (target.transport != TransportKind::hermesHTTP) continue;
        // A token the target already has wins over the saved credentials. One that is present but
        // empty counts as missing and is replaced.
        if (target.savedToken && !target.savedToken->empty()) continue;
        auto hit = savedCreds.find(target.id);
        // The target id is tried first and the normalized endpoint second, so an entry under the
        // id takes precedence when both exist. The second lookup hits only if the credentials are
        // keyed in the form addressKey produces.
        if (hit == savedCreds.end()) hit = savedCreds.find(addressKey(target.endpoint));
        if (hit == savedCreds.end()) continue;
        target.savedToken = hit->second.first;
        target.authHeaderMode = hit->second.second;
    }
    return out;
}

// The targets come from the caller because the view made here has had its tokens removed.
// handleManifest passes the enriched list, which it also uses for the gateway list, so both
// describe the same targets.
Json ZervaRouter::agentManifestJSON(const AgentProfile& agent,
                                    const std::vector<RemoteTargetProfile>& targets) {
    const AgentProfile view = clientViewOf(agent);
    // Starting from an object makes an agent without a custom environment report an empty object.
    Json env = Json::object();
    for (const auto& [key, value] : view.customEnv.value_or(std::map<std::string, std::string>{}))
        env[key] = value;
    return {
        {"id", view.id},
        {"kind", std::string(rawValue(view.kind))},
        {"category", view.supportsWorkspaces ? "agent" : "ai"},
        {"interaction_mode", view.supportsWorkspaces ? "workspace" : "chat"},
        {"display_name", view.displayName},
        {"tagline", view.tagline},
        {"enabled", view.enabled},
        {"detected", view.detected},
        {"version", view.version},
        {"default_model", view.defaultModel},
        {"available_models", view.availableModels},
        {"supports_workspaces", view.supportsWorkspaces},
        {"status_note", view.statusNote},
        {"manifest_id", view.manifestID.value_or("")},
        {"mode", std::string(rawValue(view.mode))},
        {"binary_path", view.binaryPath},
        {"custom_args_template", view.customArgsTemplate.value_or(std::vector<std::string>{})},
        {"custom_command_template", view.customCommandTemplate},
        {"custom_env", std::move(env)},
        {"endpoint_url", maskedURL(view.endpointURL)},
        {"capabilities", capabilitiesJSON(view)},
        {"settings_schema", schemaJSON(view)},
        {"runtime_settings", view.effectiveSettings()},
        {"remote_targets", targetsJSON(targets, /*authenticated=*/true)},
        {"active_remote_target_id", view.activeRemoteTarget().id},
    };
}

// Targets are resolved from the stripped view and are not enriched, so this answer does not read
// the saved Hermes credentials, unlike the manifest and the model options.
Json ZervaRouter::agentSettingsJSON(const AgentProfile& agent) {
    const AgentProfile view = clientViewOf(agent);
    return {
        {"ok", true},
        {"agent_id", view.id},
        {"capabilities", capabilitiesJSON(view)},
        {"settings_schema", schemaJSON(view)},
        {"runtime_settings", view.effectiveSettings()},
        {"remote_targets", targetsJSON(view.resolvedRemoteTargets())},
        {"active_remote_target_id", view.activeRemoteTarget().id},
    };
}

Json ZervaRouter::agentGatewaysJSON(const AgentProfile& agent) {
    const AgentProfile view = clientViewOf(agent);
    // Resolved once, so the id and the full entry in the answer describe the same target.
    const RemoteTargetProfile active = view.activeRemoteTarget();
    return {
        {"ok", true},
        {"agent_id", view.id},
        {"remote_targets", targetsJSON(view.resolvedRemoteTargets())},
        {"active_remote_target_id", active.id},
        {"active_remote_target", active.jsonDict()},
    };
}

// Paths are compared whole, with no prefix matching. An empty result means that no route here
// matched the method and path, which leaves the caller free to try other handlers; a POST to the
// manifest path ends that way.
std::optional<HTTPResponseKind> ZervaRouter::handleAgentRoutes(const RouteTarget& route,
                                                               const HTTPRequestData& request) {
    const std::string& path = route.path;
    if (request.method == "GET") {
        if (path == "/api/zerva/manifest") return handleManifest();
        if (path == "/api/model/options" || path == "/api/models") return handleModelOptions(route);
        if (path == "/api/agent/settings")
            return jsonResponse(200, agentSettingsJSON(resolveEffectiveAgent(route.agentID, route.targetID)));
        if (path == "/api/agent/gateways")
            return jsonResponse(200, agentGatewaysJSON(resolveEffectiveAgent(route.agentID, route.targetID)));
    } else if (request.method == "POST") {
        if (path == "/api/agent/settings") return handleAgentSettingsUpdate(route, request);
        if (path == "/api/agent/gateways/select") return handleGatewaySelect(route, request);
        if (path == "/api/model/set") return handleModelSet(route, request);
    }
    return std::nullopt;
}

HTTPResponseKind ZervaRouter::handleManifest() {
    // One copy of the configuration serves the whole answer, so the agents, counts and policy all
    // come from the same state.
    const ZervaConfig config = configStore_->current();
    const HermesSavedCredentials savedCreds = loadHermesSavedCredentials(Paths::homeDirectory());

    // Shared by all agents in the loop, so a gateway configured under two agents of one kind is
    // listed once, with the agent_id of whichever comes first in the configuration.
    std::set<std::string> gatewayKeys;
    Json gateways = Json::array();
    Json agents = Json::array();
    for (const AgentProfile& agent : config.agents) {
        if (!isListed(agent, config)) continue;
        const std::vector<RemoteTargetProfile> targets =
            enrichRemoteTargets(clientViewOf(agent).resolvedRemoteTargets(), savedCreds);
        const std::string kind(rawValue(agent.kind));
        for (const RemoteTargetProfile& target : targets) {
            if (target.transport == TransportKind::local) continue;
            std::string address = addressKey(target.endpoint);
            std::string key = kind + "::" + std::string(rawValue(target.transport)) +
                              "::" + (address.empty() ? Text::lowercase(target.id) : address);
            // A repeat is skipped only in the gateway list. The agent's own remote_targets still
            // contains it.
            if (!gatewayKeys.insert(std::move(key)).second) continue;
            Json gateway = target.authenticatedJSONDict();
            gateway["agent_id"] = agent.id;
            gateway["kind"] = kind;
            gateways.push_back(std::move(gateway));
        }
        agents.push_back(agentManifestJSON(agent, targets));
    }

    // Counts enabled agents only, so the logged number can be lower than the length of the agents
    // array, which also holds disabled ones.
    size_t enabledCount = 0;
    for (const AgentProfile& agent : config.agents)
        if (agent.enabled) ++enabledCount;
    // Must run before the manifest is built, because gateways is moved into it and its size is no
    // longer meaningful afterwards.
    log(PylonLogEntry::Level::info, "Manifest",
        "下发清单（" + std::to_string(enabledCount) + " 个已启用服务，" + std::to_string(gateways.size()) +
            " 个远程网关）");

    // Tool numbers come from each server's cached list, so no server is contacted. With one
    // enabled server caching 3 tools and a disabled one caching 5, the counts are 1 server and 3
    // tools.
    size_t mcpServers = 0, mcpTools = 0;
    for (const ZervaMCPServerConfig& server : config.mcpServers) {
        if (!server.enabled) continue;
        ++mcpServers;
        mcpTools += server.cachedTools.size();
    }
    Json manifest = {
        {"ok", true},
        {"pylon_id", Uuid::normalized(config.pylonID).value_or(config.pylonID)},
        {"machine_name", config.machineName},
        {"version", "1.0.0"},
        {"default_agent_id", config.defaultAgentID},
        {"e2ee_public_key", config.e2eePublicKeyBase64()},
        {"workspaces", config.workspaces},
        {"agents", std::move(agents)},
        {"discovered_remote_gateways", std::move(gateways)},
        {"mcp_servers_count", mcpServers},
        {"mcp_tools_count", mcpTools},
        {"mcp_server_expose", config.mcpServerExpose.enabled},
        {"safety_policy",
         {{"enabled", config.safetyPolicy.enabled},
          {"serialize_per_account", config.safetyPolicy.serializePerAccount},
          {"max_turns_per_minute", config.safetyPolicy.maxTurnsPerMinute}}},
    };
    // Works on a copy of the hooks, so the provider that was checked is the one that gets called.
    // When a provider is unset or returns nothing, its keys are left out of the manifest.
    Hooks current = hooks();
    if (current.natStatusProvider) {
        if (auto status = current.natStatusProvider()) {
            manifest["endpoints"] = status->allCandidateEndpoints;
            manifest["nat_traversal"] = status->document;
        }
    }
    if (current.powerStatusProvider) {
        if (auto power = current.powerStatusProvider()) manifest["power"] = *power;
    }
    return jsonResponse(200, manifest);
}

HTTPResponseKind ZervaRouter::handleModelOptions(const RouteTarget& route) {
    // Two forms of the agent are kept: the full profile feeds the provider catalog, and the
    // stripped view supplies the agent fields sent to the client.
    const AgentProfile agent = resolveEffectiveAgent(route.agentID, route.targetID);
    const AgentProfile view = clientViewOf(agent);
    const std::filesystem::path home = Paths::homeDirectory();
    const std::vector<RemoteTargetProfile> targets =
        enrichRemoteTargets(view.resolvedRemoteTargets(), loadHermesSavedCredentials(home));
    const bool local = view.activeRemoteTarget().transport == TransportKind::local;
    // The catalog reads the stored profile: the requested provider is a stored runtime setting.
    const ProviderCatalog catalog = readProviderCatalog(agent, local, home);

    Json providers = Json::array();
    // Catalog order is kept. The current provider is matched without regard to case, so "Abc"
    // matches "abc"; if no slug equals the active provider, no entry is flagged.
    for (const ProviderCatalogEntry& entry : catalog.providers) {
        providers.push_back({{"slug", entry.slug},
                             {"name", entry.name},
                             {"models", entry.models},
                             {"is_current", Text::equalsIgnoringCase(entry.slug, catalog.activeProvider)},
                             {"base_url", entry.baseURL},
                             {"source", entry.source}});
    }
    return jsonResponse(200, {
                                 {"provider", catalog.activeProvider},
                                 {"model", catalog.activeModel},
                                 {"providers", std::move(providers)},
                                 {"capabilities", capabilitiesJSON(view)},
                                 {"settings_schema", schemaJSON(view)},
                                 {"runtime_settings", view.effectiveSettings()},
                                 {"remote_targets", targetsJSON(targets, /*authenticated=*/true)},
                                 {"active_remote_target_id", view.activeRemoteTarget().id},
                             });
}

} // namespace zerva
