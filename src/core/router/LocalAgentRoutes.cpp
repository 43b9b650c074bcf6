/*
 * Answers the HTTP routes that list and import agent manifests and that add, toggle or delete
 * agent profiles. handle() picks a handler by method and path; the handlers that alter profiles do
 * so inside configStore->change and build their answer from the configuration and save status it
 * returns. A change that could not be saved is answered through groupUnsavedConfigAnswer before
 * anything is announced. Only after that does announce() tell the log, the live channel and the
 * configuration listener, so listeners hear of saved changes only.
 */
#include "core/router/LocalAgentRoutes.hpp"

#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/RouteGroupAnswer.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <unistd.h>

namespace zerva {
namespace {

// Ends in a slash, so a DELETE on "/api/zerva/agents" itself does not match; whatever follows the
// prefix is the agent id.
const std::string kAgentsPrefix = "/api/zerva/agents/";

// Absent and values of another type both count as absent.
std::optional<std::string> stringValue(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Absent, mistyped and blank fields all come back as "", which the handlers treat as "not given".
std::string trimmed(const Json& body, const char* key) {
    return Text::trim(stringValue(body, key).value_or(""));
}

// `key`, or `fallback` when `key` is absent or not a string.
std::string trimmedOr(const Json& body, const char* key, const char* fallback) {
    // A string under `key` wins even when it is blank: {"name": " ", "display_name": "X"} gives
    // "", not "X".
    if (auto value = stringValue(body, key)) return Text::trim(*value);
    return trimmed(body, fallback);
}

// "id" is read only when "agent_id" is absent or not a string; a blank "agent_id" gives "" and the
// handler then answers 400.
std::string requestedAgentID(const Json& body) {
    std::optional<std::string> id = stringValue(body, "agent_id");
    if (!id) id = stringValue(body, "id");
    return Text::trim(id.value_or(""));
}

// Malformed JSON and values other than objects become {}, so toggle and delete reject them through
// their own checks for missing fields, and import goes on to treat the body as the manifest
// itself.
Json bodyObjectOrEmpty(const std::string& body) {
    std::optional<Json> parsed = loose::parse(body);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

// Strips spaces and tabs only; a line break at either end of the argument stays.
std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    // Length is last - first + 1: in "  -p\t" the first kept character is at 2 and the last at 3,
    // which gives the two characters "-p".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Accepts an array, whose elements may contain inner spaces, or one string that is split at
// whitespace. The string form knows no quoting: -p "a b" becomes three arguments, -p, "a and b".
// When no argument is left the result is nullopt, so an empty list leaves a stored template as it
// was.
std::optional<std::vector<std::string>> argsTemplate(const Json& body) {
    auto it = body.find("args_template");
    if (it == body.end()) return std::nullopt;
    std::vector<std::string> args;
    if (it->is_array()) {
        for (const Json& element : *it) {
            // Elements that are not strings are skipped; the others keep their order.
            if (!element.is_string()) continue;
            std::string arg = trimSpacesAndTabs(element.get<std::string>());
            if (!arg.empty()) args.push_back(std::move(arg));
        }
    } else if (it->is_string()) {
        std::u32string piece;
        // Goes by code point and not by byte, so that a whitespace character encoded in several
        // bytes is tested as a whole.
        for (char32_t c : Text::codepoints(it->get<std::string>())) {
            if (Text::isWhitespaceCodepoint(c)) {
                // The check for an empty piece keeps leading or repeated whitespace from producing
                // empty arguments.
                if (!piece.empty()) args.push_back(Text::fromCodepoints(piece));
                piece.clear();
            } else {
                piece.push_back(c);
            }
        }
        // The last argument has no whitespace after it to trigger the push in the loop.
        if (!piece.empty()) args.push_back(Text::fromCodepoints(piece));
    }
    if (args.empty()) return std::nullopt;
    return args;
}

// Unlike argsTemplate, an empty object gives an empty map and not nullopt, so sending {} clears
// the stored variables while leaving "env" out keeps them.
std::optional<std::map<std::string, std::string>> environment(const Json& body) {
    auto it = body.find("env");
    if (it == body.end() || !it->is_object()) return std::nullopt;
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : it->items()) {
        // Blank names are dropped. Names that become equal once trimmed share one entry, and the
        // one visited last wins.
        std::string key = Text::trim(name);
        if (key.empty()) continue;
        // Strings are stored as they are, untrimmed; other values are stored as their JSON text,
        // so the number 8080 becomes "8080".
        env[key] = value.is_string() ? value.get<std::string>() : dumpCompact(value);
    }
    return env;
}

// A name that is no known driver kind gives nullopt, which leaves the choice of mode to the
// caller.
std::optional<AgentAdapterMode> driverMode(const std::string& driver) {
    if (auto kind = agentDriverKindFrom(driver)) return adapterMode(*kind);
    return std::nullopt;
}

// A profile stands for a manifest through its own id or through the manifest id recorded in it, so
// one stored under a different id is still found.
bool matchesManifest(const AgentProfile& profile, const std::string& manifestID) {
    return Text::equalsIgnoringCase(profile.id, manifestID) ||
           (profile.manifestID && Text::equalsIgnoringCase(*profile.manifestID, manifestID));
}

// Returns the first match, or nullptr. The pointer goes into `agents` and is valid only until that
// vector changes. It is mutable because the handlers edit through it, so callers that hold a const
// configuration search a copy of its agents.
AgentProfile* findMatching(std::vector<AgentProfile>& agents, const std::string& manifestID) {
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const AgentProfile& a) { return matchesManifest(a, manifestID); });
    return it == agents.end() ? nullptr : &*it;
}

// The result points into `agents`, which must outlive it; nullptr when no id matches.
const AgentProfile* findByID(const std::vector<AgentProfile>& agents, const std::string& id) {
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const AgentProfile& a) { return Text::equalsIgnoringCase(a.id, id); });
    return it == agents.end() ? nullptr : &*it;
}

// An empty model changes nothing. A model not yet listed goes to the front, while a listed one
// keeps its place: with [a, b], "c" gives [c, a, b] and "b" leaves [a, b].
void putDefaultModel(AgentProfile& profile, const std::string& model) {
    if (model.empty()) return;
    profile.defaultModel = model;
    auto& models = profile.availableModels;
    if (std::find(models.begin(), models.end(), model) == models.end()) models.insert(models.begin(), model);
}

// The name lower-cased, spaces as "-", only letters, numbers and "-" kept; "agent" when nothing is left.
std::string slugOf(const std::string& name) {
    // "My Agent 2!" becomes "my-agent-2". Each space gives its own "-", so two in a row give "--".
    std::u32string slug;
    for (char32_t c : Text::codepoints(Text::lowercase(name))) {
        if (c == U' ') c = U'-';
        if (c == U'-' || Text::isLetterOrNumberCodepoint(c)) slug.push_back(c);
    }
    return slug.empty() ? "agent" : Text::fromCodepoints(slug);
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
// The test for a regular file is needed because a directory can pass the X_OK check as well.
bool isExecutableFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The fields of an upsert body, read once.
struct UpsertRequest {
    // "" in any of these means not given. The optional fields below can also tell an absent value
    // from a false or empty one, which decides whether an update touches the stored value.
    std::string manifestID, name, binaryPath, command, endpointURL, apiKey, defaultModel, tagline, driver, id;
    std::optional<bool> enabled, supportsWorkspaces;
    std::optional<std::vector<std::string>> argsTemplate;
    std::optional<std::map<std::string, std::string>> env;

    // Some fields have a second accepted spelling, read through trimmedOr. The call
    // zerva::argsTemplate needs its qualifier, because inside this struct the plain name means the
    // member.
    explicit UpsertRequest(const Json& body)
        : manifestID(trimmed(body, "manifest_id")), name(trimmedOr(body, "name", "display_name")),
          binaryPath(trimmed(body, "binary_path")),
          command(trimmedOr(body, "command", "custom_command_template")),
          endpointURL(trimmed(body, "endpoint_url")), apiKey(trimmed(body, "api_key")),
          defaultModel(trimmed(body, "default_model")), tagline(trimmed(body, "tagline")),
          driver(trimmedOr(body, "driver", "mode")), id(trimmed(body, "id")),
          enabled(bodyBoolean(body, "enabled")), supportsWorkspaces(bodyBoolean(body, "supports_workspaces")),
          argsTemplate(zerva::argsTemplate(body)), env(environment(body)) {}

    // A given value replaces the stored one as a whole; environment variables are not merged with
    // the earlier ones.
    void applyArgsAndEnv(AgentProfile& profile) const {
        if (argsTemplate) profile.customArgsTemplate = argsTemplate;
        if (env) profile.customEnv = env;
    }
};

} // namespace

// configStore must be set, since the handlers read and change the configuration through it; the
// log, broadcast and configChanged callbacks may be left empty.
LocalAgentRoutes::LocalAgentRoutes(Services services) : services_(std::move(services)) {}

// Returns nullopt when method and path together name none of these routes, which leaves the
// request to the caller. A known path with another method counts as no match.
std::optional<HTTPResponseKind> LocalAgentRoutes::handle(const std::string& path,
                                                         const HTTPRequestData& request) const {
    const std::string& method = request.method;
    if (method == "GET" && path == "/api/zerva/manifests") return handleListAgentManifests();
    if (method == "POST" && path == "/api/zerva/manifests/import")
        return handleImportAgentManifest(request.body);
    if (method == "POST" && path == "/api/zerva/agents") return handleUpsertLocalAgent(request.body);
    if (method == "POST" && path == "/api/zerva/agents/toggle") return handleToggleLocalAgent(request.body);
    // The id comes from the body here and from the path in the DELETE form below; both end in the
    // same handler.
    if (method == "POST" && path == "/api/zerva/agents/delete")
        return handleDeleteLocalAgent(requestedAgentID(bodyObjectOrEmpty(request.body)));
    // Everything after the prefix is taken as the id, further slashes included.
    if (method == "DELETE" && Text::startsWith(path, kAgentsPrefix))
        return handleDeleteLocalAgent(Text::trim(std::string_view(path).substr(kAgentsPrefix.size())));
    return std::nullopt;
}

// The shape in which a profile is shown to clients. The API key is left out and the endpoint
// address is masked; handleUpsertLocalAgent recognises that masked form when a client sends it
// back. Absent optionals become "", [] or {}, so each key keeps one JSON type.
Json LocalAgentRoutes::agentSummaryDictionary(const AgentProfile& profile) {
    return {{"id", profile.id},
            {"kind", rawValue(profile.kind)},
            {"display_name", profile.displayName},
            {"tagline", profile.tagline},
            {"enabled", profile.enabled},
            {"detected", profile.detected},
            {"mode", rawValue(profile.mode)},
            {"binary_path", profile.binaryPath},
            {"default_model", profile.defaultModel},
            {"available_models", profile.availableModels},
            {"supports_workspaces", profile.supportsWorkspaces},
            {"manifest_id", profile.manifestID.value_or("")},
            {"custom_args_template", profile.customArgsTemplate.value_or(std::vector<std::string>{})},
            {"custom_env", profile.customEnv.value_or(std::map<std::string, std::string>{})},
            {"endpoint_url", maskedURL(profile.endpointURL)},
            {"status_note", profile.statusNote}};
}

// Called once a change has been saved. Each callback that is not set is skipped, and `payload`
// goes only to the "agents.updated" broadcast.
void LocalAgentRoutes::announce(PylonLogEntry::Level level, const std::string& source,
                                const std::string& message, const Json& payload) const {
    if (services_.log) services_.log(level, source, message);
    if (services_.broadcast) services_.broadcast("agents.updated", payload);
    if (services_.configChanged) services_.configChanged();
}

// Joins each manifest with the profile that stands for it, if there is one, and resolves the
// manifest's status anew on every request. Nothing is written to the configuration.
HTTPResponseKind LocalAgentRoutes::handleListAgentManifests() const {
    const ZervaConfig config = services_.configStore->current();
    // A copy, because findMatching takes a mutable vector; the match pointers below stay valid as
    // the loop never alters it.
    std::vector<AgentProfile> agents = config.agents;
    Json items = Json::array();
    for (const AgentAdapterManifest& manifest :
         AgentAdapterManifestRegistry::loadAll(services_.manifestsDirectory)) {
        const AgentProfile* match = findMatching(agents, manifest.id);
        // A path stored in the profile is handed to the scanner; without a profile it gets "".
        const auto status =
            LocalAgentScanner::resolveManifestStatus(manifest, match ? match->binaryPath : std::string());
        Json item = manifest.jsonDict();
        // Either the present scan or the flag stored in the profile is enough.
        item["detected"] = status.detected || (match && match->detected);
        // For path and version the profile's stored value comes first, and the scan fills in only
        // what is empty there.
        item["binary_path"] = match && !match->binaryPath.empty() ? match->binaryPath : status.binaryPath;
        item["version"] = match && !match->version.empty() ? match->version : status.version;
        item["status_note"] = status.statusNote;
        // Says that a profile exists in the configuration, not that the program was found;
        // "detected" tells the latter.
        item["installed"] = match != nullptr;
        item["enabled"] = match ? match->enabled : false;
        // Without a profile the manifest's own id stands in, so the field is filled in both cases.
        item["agent_id"] = match ? match->id : manifest.id;
        items.push_back(std::move(item));
    }
    return ZervaRouter::jsonResponse(200, {{"ok", true}, {"manifests", std::move(items)}});
}

// Imports a manifest and, unless "register_agent" is false, creates or replaces the profile that
// belongs to it. The body is read twice: as an object that may carry options, and as a possible
// manifest in its own right.
HTTPResponseKind LocalAgentRoutes::handleImportAgentManifest(const std::string& body) const {
    const Json request = bodyObjectOrEmpty(body);
    const std::optional<bool> registerFlag = bodyBoolean(request, "register_agent");
    const bool registerAgent = registerFlag.value_or(true);
    const std::optional<bool> enabled = bodyBoolean(request, "enabled");

    // The manifest may come in three forms, tried in this order: its text in "json", an object in
    // "manifest", or the whole body.
    std::string bytes = body;
    if (auto text = stringValue(request, "json")) {
        bytes = *text;
    } else if (auto it = request.find("manifest"); it != request.end() && it->is_object()) {
        try {
            // dump() throws when a string is not valid UTF-8; `bytes` then still holds the whole
            // body, and that is what goes to the import.
            bytes = it->dump();
        } catch (const Json::exception&) {
        }
    }

    const ManifestImport imported =
        AgentAdapterManifestRegistry::importManifest(bytes, services_.manifestsDirectory);
    // Nothing has touched the configuration yet, so a rejected manifest leaves the profiles as
    // they were.
    if (!imported) return groupFailure(400, "Manifest JSON 无效：" + imported.error().description());
    const AgentAdapterManifest& manifest = imported.value();
    const auto status = LocalAgentScanner::resolveManifestStatus(manifest, "");

    std::optional<AgentProfile> registered;
    if (registerAgent) {
        const auto [config, written] = services_.configStore->change([&](ZervaConfig& c) {
            // Built from the manifest in full, then either swapped in for the matching profile or
            // appended.
            AgentProfile fresh = manifest.toAgentProfile(status.binaryPath, status.detected);
            if (!status.version.empty()) fresh.version = status.version;
            fresh.statusNote = status.statusNote;
            // Importing again switches a disabled agent back on unless the body says "enabled":
            // false.
            fresh.enabled = enabled.value_or(true);
            if (AgentProfile* old = findMatching(c.agents, manifest.id)) {
                // Only these four settings survive a repeated import. All other fields come from
                // the manifest and the scan, so a field that must outlast an import has to be
                // copied here too.
                fresh.apiKey = old->apiKey;
                fresh.remoteTargets = old->remoteTargets;
                fresh.activeRemoteTargetID = old->activeRemoteTargetID;
                fresh.runtimeSettings = old->runtimeSettings;
                *old = std::move(fresh);
            } else {
                c.agents.push_back(std::move(fresh));
            }
        });
        if (auto unsaved = groupUnsavedConfigAnswer(written)) return std::move(*unsaved);
        // Searched again in the returned configuration, since `fresh` was moved away. `registered`
        // holds a copy because `agents` ends with this block.
        std::vector<AgentProfile> agents = config.agents;
        if (const AgentProfile* match = findMatching(agents, manifest.id)) registered = *match;
    }

    const std::string agentID = registered ? registered->id : manifest.id;
    const std::string message =
        "已导入开放协议 Manifest：" + manifest.name + " (" + std::string(rawValue(manifest.driver)) + ")";
    // Without registration no profile changed, so the import is only logged: no broadcast and no
    // configChanged call.
    if (registerAgent) {
        announce(PylonLogEntry::Level::success, "Manifest", message,
                 {{"agent_id", agentID}, {"action", "imported"}});
    } else if (services_.log) {
        services_.log(PylonLogEntry::Level::success, "Manifest", message);
    }

    Json answer = {{"ok", true},
                   {"manifest", manifest.jsonDict()},
                   {"agent_id", agentID},
                   {"detected", status.detected},
                   {"binary_path", status.binaryPath}};
    // The key is absent, not empty, when no profile was registered.
    if (registered) answer["agent"] = agentSummaryDictionary(*registered);
    return ZervaRouter::jsonResponse(200, answer);
}

// Creates or updates a profile in one of two ways. A "manifest_id" that names a loaded manifest
// takes the first branch, where the manifest and a scan supply the values. Otherwise, an unknown
// "manifest_id" included, the profile is built from the body alone, which must then hold a name
// and a path, command or endpoint.
HTTPResponseKind LocalAgentRoutes::handleUpsertLocalAgent(const std::string& body) const {
    const std::optional<Json> parsed = loose::parse(body);
    // Stricter than the other handlers: a body that is not a JSON object gets an answer of its
    // own.
    if (!parsed || !parsed->is_object()) return groupFailure(400, "请求体必须是合法 JSON");
    const UpsertRequest req(*parsed);

    std::optional<AgentAdapterManifest> manifest;
    // Manifest ids are compared exactly here, case included, and the first match is taken.
    if (!req.manifestID.empty()) {
        for (const AgentAdapterManifest& m :
             AgentAdapterManifestRegistry::loadAll(services_.manifestsDirectory))
            if (m.id == req.manifestID) {
                manifest = m;
                break;
            }
    }

    if (manifest) {
        const auto status = LocalAgentScanner::resolveManifestStatus(*manifest, req.binaryPath);
        // Set inside the change, because the profile found may have an id other than the
        // manifest's; it locates the profile for the answer.
        std::string resolvedID;
        const auto [config, written] = services_.configStore->change([&](ZervaConfig& c) {
            if (AgentProfile* existing = findMatching(c.agents, manifest->id)) {
                // Sending a template without "enabled" switches the agent on, whereas the update
                // further down leaves the flag alone.
                existing->enabled = req.enabled.value_or(true);
                existing->manifestID = manifest->id;
                // The path the scan resolved comes first, then the one requested; with neither,
                // the stored path stays.
                if (!status.binaryPath.empty())
                    existing->binaryPath = status.binaryPath;
                else if (!req.binaryPath.empty())
                    existing->binaryPath = req.binaryPath;
                if (!status.version.empty()) existing->version = status.version;
                // A path supplied by the client counts as detected even when the scan did not find
                // the program.
                existing->detected = status.detected || !req.binaryPath.empty();
                if (!status.statusNote.empty()) existing->statusNote = status.statusNote;
                req.applyArgsAndEnv(*existing);
                putDefaultModel(*existing, req.defaultModel);
                // A recognised driver decides the mode. Without one, only a customAgent profile
                // takes the manifest's mode; other kinds keep what they have.
                if (auto mode = driverMode(req.driver))
                    existing->mode = *mode;
                else if (existing->kind == AgentKind::customAgent)
                    existing->mode = adapterMode(manifest->driver);
                resolvedID = existing->id;
                return;
            }
            // No profile matched. Name, tagline and workspace support from the request are applied
            // only here, to a new profile.
            AgentProfile fresh = manifest->toAgentProfile(status.binaryPath, status.detected);
            if (!req.name.empty()) fresh.displayName = req.name;
            if (!req.tagline.empty()) fresh.tagline = req.tagline;
            if (status.binaryPath.empty() && !req.binaryPath.empty()) fresh.binaryPath = req.binaryPath;
            if (!status.version.empty()) fresh.version = status.version;
            fresh.statusNote = status.statusNote;
            fresh.enabled = req.enabled.value_or(true);
            req.applyArgsAndEnv(fresh);
            putDefaultModel(fresh, req.defaultModel);
            if (req.supportsWorkspaces) fresh.supportsWorkspaces = *req.supportsWorkspaces;
            resolvedID = fresh.id;
            c.agents.push_back(std::move(fresh));
        });
        if (auto unsaved = groupUnsavedConfigAnswer(written)) return std::move(*unsaved);
        // An exact comparison suffices, as resolvedID was copied from the profile itself. Should
        // none be found, the manifest's name and an empty "agent" object are used.
        auto it = std::find_if(config.agents.begin(), config.agents.end(),
                               [&](const AgentProfile& a) { return a.id == resolvedID; });
        const bool found = it != config.agents.end();
        announce(PylonLogEntry::Level::success, "Agents",
                 "已启用并配置开放模板 Agent：" + (found ? it->displayName : manifest->name),
                 {{"agent_id", resolvedID}, {"action", "upserted"}});
        return ZervaRouter::jsonResponse(
            200, {{"ok", true}, {"agent", found ? agentSummaryDictionary(*it) : Json::object()}});
    }

    if (req.name.empty()) return groupFailure(400, "请输入 Agent 名称");
    if (req.binaryPath.empty() && req.command.empty() && req.endpointURL.empty())
        return groupFailure(400, "请提供可执行文件路径、CLI 命令模板或 HTTP 端点地址");

    // An explicit driver wins, first as a driver kind, then as a mode's raw value. Otherwise the
    // given fields decide: an endpoint alone means openAICompatible, a command without a binary
    // path means customCommand even beside an endpoint, and any binary path means genericAgentCLI.
    AgentAdapterMode mode;
    if (auto fromDriver = driverMode(req.driver))
        mode = *fromDriver;
    else if (auto raw = agentAdapterModeFrom(req.driver))
        mode = *raw;
    else if (!req.endpointURL.empty() && req.binaryPath.empty() && req.command.empty())
        mode = AgentAdapterMode::openAICompatible;
    else if (req.binaryPath.empty())
        mode = AgentAdapterMode::customCommand;
    else
        mode = AgentAdapterMode::genericAgentCLI;
    // Workspaces are on by default for every mode but openAICompatible; an explicit value
    // overrides this.
    const bool workspaces = req.supportsWorkspaces.value_or(mode != AgentAdapterMode::openAICompatible);
    // Follows from workspace support and is used for new profiles only; an existing one keeps its
    // kind. Both values are kinds that handleDeleteLocalAgent lets go.
    const AgentKind kind = workspaces ? AgentKind::customAgent : AgentKind::customAI;
    // A given id may select a profile to update. Without one, the slug gets the first four
    // characters of a new UUID, such as "my-agent-3fa2", so that agents of the same name get
    // different ids.
    const std::string id =
        !req.id.empty() ? req.id : slugOf(req.name) + "-" + Text::lowercase(Uuid::make().substr(0, 4));

    std::string binary;
    // "~/bin/x" is stored in its expanded form and an absolute path as given. Anything else is
    // looked up by findExecutable, and if that finds nothing the text is kept as typed.
    if (!req.binaryPath.empty()) {
        const std::string expanded = SessionStore::expandTilde(req.binaryPath);
        if (Text::startsWith(expanded, "/"))
            binary = expanded;
        else
            binary = LocalAgentEnvironment::findExecutable(expanded).value_or(req.binaryPath);
    }
    // Only a binary is checked on disk; a command or an endpoint counts as detected by being
    // given.
    const bool detected = (!binary.empty() && isExecutableFile(SessionStore::expandTilde(binary))) ||
                          !req.command.empty() || !req.endpointURL.empty();

    std::string resolvedID;
    const auto [config, written] = services_.configStore->change([&](ZervaConfig& c) {
        auto it = std::find_if(c.agents.begin(), c.agents.end(),
                               [&](const AgentProfile& a) { return Text::equalsIgnoringCase(a.id, id); });
        // An update. Name, mode, workspace support and the detected flag are always overwritten
        // with what this request yields; the other fields change only when the request carries a
        // value.
        if (it != c.agents.end()) {
            AgentProfile& existing = *it;
            existing.displayName = req.name;
            if (!req.tagline.empty()) existing.tagline = req.tagline;
            existing.mode = mode;
            if (!binary.empty()) existing.binaryPath = binary;
            if (!req.command.empty()) existing.customCommandTemplate = req.command;
            // The masked form a client was shown stands for the stored address, credentials included.
            if (!req.endpointURL.empty() && req.endpointURL != maskedURL(existing.endpointURL))
                existing.endpointURL = req.endpointURL;
            // agentSummaryDictionary does not hand out the key, so a client can save other fields
            // without it: an empty value keeps the stored key.
            if (!req.apiKey.empty()) existing.apiKey = req.apiKey;
            putDefaultModel(existing, req.defaultModel);
            req.applyArgsAndEnv(existing);
            if (req.enabled) existing.enabled = *req.enabled;
            existing.supportsWorkspaces = workspaces;
            existing.detected = detected;
            // The stored spelling, which may differ in case from the id in the request.
            resolvedID = existing.id;
            return;
        }
        AgentProfile fresh(id, kind);
        fresh.displayName = req.name;
        fresh.tagline = req.tagline.empty() ? std::string(label(mode)) : req.tagline;
        fresh.enabled = req.enabled.value_or(true);
        fresh.detected = detected;
        fresh.binaryPath = binary;
        fresh.version.clear();
        // Without a model the name "default" is stored, but it is not added to availableModels,
        // which then stays empty.
        fresh.defaultModel = req.defaultModel.empty() ? "default" : req.defaultModel;
        fresh.availableModels.clear();
        if (!req.defaultModel.empty()) fresh.availableModels.push_back(req.defaultModel);
        fresh.mode = mode;
        fresh.endpointURL = req.endpointURL;
        fresh.apiKey = req.apiKey;
        fresh.customCommandTemplate = req.command;
        fresh.autoApprove = true;
        fresh.supportsWorkspaces = workspaces;
        fresh.statusNote = detected ? "已就绪（" + std::string(label(mode)) + "）" : "未检测到可执行文件";
        fresh.lastError.reset();
        fresh.lastCheckedAt.reset();
        fresh.modelsRefreshedAt.reset();
        fresh.runtimeSettings.clear();
        fresh.remoteTargets.clear();
        fresh.activeRemoteTargetID = "local";
        fresh.manifestID.reset();
        // Copied as optionals, so a field the request left out stays absent in the profile.
        fresh.customArgsTemplate = req.argsTemplate;
        fresh.customEnv = req.env;
        resolvedID = fresh.id;
        c.agents.push_back(std::move(fresh));
    });
    if (auto unsaved = groupUnsavedConfigAnswer(written)) return std::move(*unsaved);
    const AgentProfile* result = findByID(config.agents, resolvedID);
    announce(PylonLogEntry::Level::success, "Agents",
             "已添加本机 Agent：" + req.name + " (" + std::string(rawValue(mode)) + ")",
             {{"agent_id", id}, {"action", "upserted"}});
    return ZervaRouter::jsonResponse(
        200, {{"ok", true}, {"agent", result ? agentSummaryDictionary(*result) : Json::object()}});
}

// Switches one agent on or off and keeps the default agent in step with it.
HTTPResponseKind LocalAgentRoutes::handleToggleLocalAgent(const std::string& body) const {
    const Json request = bodyObjectOrEmpty(body);
    const std::string id = requestedAgentID(request);
    const std::optional<bool> enabled = bodyBoolean(request, "enabled");
    // The flag must be given explicitly; a missing one is not read as false.
    if (id.empty() || !enabled) return groupFailure(400, "缺少 agent_id 或 enabled 参数");

    const auto [config, written] = services_.configStore->change([&](ZervaConfig& c) {
        auto it = std::find_if(c.agents.begin(), c.agents.end(),
                               [&](const AgentProfile& a) { return Text::equalsIgnoringCase(a.id, id); });
        // An unknown id changes nothing here; the lookup after the change turns it into the 404.
        if (it == c.agents.end()) return;
        it->enabled = *enabled;
        // The default moves from the agent being disabled to the first one enabled. The flag was
        // cleared just before, so this search cannot pick the same agent again. With none enabled,
        // the default stays.
        if (!*enabled && Text::equalsIgnoringCase(c.defaultAgentID, id)) {
            auto first = std::find_if(c.agents.begin(), c.agents.end(),
                                      [](const AgentProfile& a) { return a.enabled; });
            if (first != c.agents.end()) c.defaultAgentID = first->id;
        } else if (*enabled && c.defaultAgentID.empty()) {
            // With no default set, the agent just enabled takes that place.
            c.defaultAgentID = it->id;
        }
    });
    const AgentProfile* profile = findByID(config.agents, id);
    // Checked before the save status, so an unknown id is answered 404 whether or not the save
    // went through.
    if (!profile) return groupFailure(404, "未找到 Agent：" + id);
    if (auto unsaved = groupUnsavedConfigAnswer(written)) return std::move(*unsaved);
    announce(PylonLogEntry::Level::info, profile->displayName,
             *enabled ? "已启用本机 Agent 接入" : "已停用本机 Agent 接入",
             {{"agent_id", profile->id}, {"enabled", *enabled}, {"action", "toggled"}});
    return ZervaRouter::jsonResponse(200, {{"ok", true},
                                           {"agent_id", profile->id},
                                           {"enabled", profile->enabled},
                                           {"default_agent_id", config.defaultAgentID}});
}

// Deletes a custom profile, then the user manifest it came from. The checks run on a snapshot
// first, so an unknown id or a kind that cannot be deleted is refused without a write.
HTTPResponseKind LocalAgentRoutes::handleDeleteLocalAgent(const std::string& agentID) const {
    const std::string id = Text::trim(agentID);
    if (id.empty()) return groupFailure(400, "缺少 agent_id");
    const ZervaConfig before = services_.configStore->current();
    const AgentProfile* found = findByID(before.agents, id);
    if (!found) return groupFailure(404, "未找到 Agent：" + id);
    // Its name and manifest id are needed after the profile has left the store.
    const AgentProfile profile = *found;
    // Profiles of other kinds can only be switched off, through the toggle route.
    if (profile.kind != AgentKind::customAgent && profile.kind != AgentKind::customAI)
        return groupFailure(403, "内置标准服务不支持删除，可通过开关停用");

    const Status written =
        services_.configStore
            ->change([&](ZervaConfig& c) {
                // Removed before a new default is sought, so the search below sees only the agents
                // that remain.
                std::erase_if(c.agents,
                              [&](const AgentProfile& a) { return Text::equalsIgnoringCase(a.id, id); });
                // The default changes only if it was the deleted agent.
                if (!Text::equalsIgnoringCase(c.defaultAgentID, id)) return;
                // The first enabled agent takes over, else the first one left, else "". Toggling
                // can keep an old default when none is enabled, but here that id no longer names a
                // profile.
                auto enabled = std::find_if(c.agents.begin(), c.agents.end(),
                                            [](const AgentProfile& a) { return a.enabled; });
                if (enabled != c.agents.end())
                    c.defaultAgentID = enabled->id;
                else
                    c.defaultAgentID = c.agents.empty() ? "" : c.agents.front().id;
            })
            .written;
    if (auto unsaved = groupUnsavedConfigAnswer(written)) return std::move(*unsaved);
    // Set only for profiles tied to a manifest; for others there is no manifest to look for.
    if (profile.manifestID) {
        for (const AgentAdapterManifest& m :
             AgentAdapterManifestRegistry::loadAll(services_.manifestsDirectory))
            if (m.id == *profile.manifestID) {
                // Only once the profile is gone from config.json, so a failed save loses no manifest; a file
                // that cannot be removed never keeps the profile.
                if (m.source != "builtin")
                    (void)AgentAdapterManifestRegistry::deleteUserManifest(m.id,
                                                                           services_.manifestsDirectory);
                break;
            }
    }

    announce(PylonLogEntry::Level::info, "Agents", "已移除自定义本机 Agent：" + profile.displayName,
             {{"agent_id", profile.id}, {"action", "deleted"}});
    // Returns the id as it was stored, whatever case the request used.
    return ZervaRouter::jsonResponse(200, {{"ok", true}, {"deleted_id", profile.id}});
}

} // namespace zerva
