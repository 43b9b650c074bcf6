// Agent profile operations (each a single store update, then the phones are told) and the agents'
// connectivity test.
#include "app/viewmodel/GatewayNetwork.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentAdapterManifest.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace zerva {

namespace {

constexpr const char* kAgentsSource = "Agents";
constexpr const char* kConnectivityPrompt = "你好，请只回复：已连通";
// Counted in graphemes after the reply is trimmed, and applied to a successful reply; failure
// messages are not cut to this length.
constexpr size_t kConnectivityReplyCharacters = 80;

// A configured agent belongs to a manifest by its id or, when set, its manifest id, ignoring case.
bool belongsTo(const AgentProfile& agent, const AgentAdapterManifest& manifest) {
    if (Text::equalsIgnoringCase(agent.id, manifest.id)) return true;
    return agent.manifestID && Text::equalsIgnoringCase(*agent.manifestID, manifest.id);
}

// The match is exact, unlike belongsTo, which ignores case. The pointer leads into the vector
// itself, so changes through it land in the list, and it must not be used after the vector grows
// or loses entries. An unknown id gives null.
AgentProfile* findAgent(std::vector<AgentProfile>& agents, const std::string& id) {
    auto it = std::find_if(agents.begin(), agents.end(), [&](const AgentProfile& a) { return a.id == id; });
    return it == agents.end() ? nullptr : &*it;
}

// Lower case, blanks as "-", only letters, numerals and "-" kept ("agent" when nothing is left), then "-"
// and four characters of a fresh UUID.
std::string customAgentID(const std::string& name) {
    // Working on code points keeps letters outside ASCII whole. "My Agent!" becomes "my-agent!"
    // and then "my-agent", while "!!" leaves nothing and falls back to "agent".
    std::u32string kept;
    for (char32_t c : Text::codepoints(Text::replaceAll(Text::lowercase(name), " ", "-")))
        if (c == U'-' || Text::isLetterOrNumberCodepoint(c)) kept.push_back(c);
    std::string base = kept.empty() ? std::string("agent") : Text::fromCodepoints(kept);
    // The random suffix is what separates two agents added under the same name, for example
    // "my-agent-3f2a" and "my-agent-91c0".
    return base + "-" + Uuid::makeLower().substr(0, 4);
}

// Blank input stays empty, which addCustomLocalAgent reads as "no binary". Otherwise a leading "~"
// is expanded first, an absolute path is then taken as it is, and anything else is looked up as an
// executable name.
std::string resolveCustomBinary(const std::string& typed) {
    const std::string trimmed = Text::trim(typed);
    if (trimmed.empty()) return trimmed;
    const std::string expanded = trimmed.front() == '~' ? SessionStore::expandTilde(trimmed) : trimmed;
    // No check here that the file exists: an absolute path is stored as typed, even if nothing is
    // there yet.
    if (Text::startsWith(expanded, "/")) return expanded;
    if (std::optional<std::string> found = LocalAgentEnvironment::findExecutable(expanded)) return *found;
    // A name the lookup does not find is kept as typed rather than dropped, so the profile still
    // shows what the user entered.
    return trimmed;
}

// Nothing given and nothing left after cleaning both come back as no value, so a profile never
// stores an empty template from here. Just spaces are trimmed, not tabs or line breaks: {" -p ", "
// "} becomes {"-p"}.
std::optional<std::vector<std::string>> cleanArguments(const std::optional<std::vector<std::string>>& args) {
    if (!args) return std::nullopt;
    std::vector<std::string> kept;
    for (const std::string& arg : *args)
        if (std::string trimmed = Text::trimChars(arg, " "); !trimmed.empty()) kept.push_back(trimmed);
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Names are trimmed and blank ones dropped, but values stay untouched because spaces in them may
// matter. If two names become equal, the later one in map order wins: {" A": "1", "A": "2"}
// becomes {"A": "2"}, since a space sorts before "A".
std::optional<std::map<std::string, std::string>>
cleanEnvironment(const std::optional<std::map<std::string, std::string>>& env) {
    if (!env) return std::nullopt;
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : *env)
        if (std::string trimmed = Text::trim(key); !trimmed.empty()) kept[trimmed] = value;
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Shared by a connectivity test's event handler and its time-out: whichever settles first delivers.
struct TestAcc {
    // Guards output and settled, which the event handler and the time-out both touch.
    std::mutex lock;
    std::string output;
    // Goes from false to true once, under the lock. Whoever makes that change owns the single
    // delivery; the other side sees true and returns.
    bool settled = false;
    // Stops the time-out's wait once the turn has settled the test.
    std::stop_source timer;
};

} // namespace

// Returns a copy, so a caller can go on using the profile after a later setConfig has changed or
// removed the agent in config_.
std::optional<AgentProfile> ZervaViewModel::configuredAgent(const std::string& agentID) const {
    for (const AgentProfile& agent : config_.agents)
        if (agent.id == agentID) return agent;
    return std::nullopt;
}

void ZervaViewModel::broadcastAgentsUpdated(const std::string& agentID, std::optional<bool> enabled,
                                            const std::string& action) {
    Json payload{{"agent_id", agentID}};
    if (enabled) payload["enabled"] = *enabled;
    payload["action"] = action;
    router_->broadcastInteractionEvent("agents.updated", std::nullopt, payload);
}

// Works from config_, so it has to run after setConfig has taken over the updated configuration.
// Operations that add or switch an agent ask for the room workspaces as well; plain edits skip
// that step.
void ZervaViewModel::afterAgentsChanged(bool ensureRoomWorkspaces) {
    if (ensureRoomWorkspaces) SpaceOrchestrator::ensureAllPylonWorkspaces(config_.agents);
    refreshWorkspaceMatrix();
}

void ZervaViewModel::setAgentEnabled(const QString& agentID, bool enabled) {
    const std::string id = agentID.toStdString();
    // An unknown id changes nothing (and never becomes the default).
    if (findAgent(config_.agents, id) == nullptr) return;
    setConfig(configStore_->update([&](ZervaConfig& config) {
        // Looked up again because the update works on the stored configuration, which may have
        // lost the agent since config_ was last set.
        AgentProfile* agent = findAgent(config.agents, id);
        if (agent == nullptr) return;
        agent->enabled = enabled;
        // Switching an agent off leaves defaultAgentID alone, even when it names this very agent.
        if (!enabled) return;
        // Evaluated after the agent's own flag is set, so re-enabling the current default counts
        // as having an enabled default. With default "a" switched off, enabling "b" makes "b" the
        // default; with "a" enabled, "a" stays.
        const bool defaultEnabled =
            std::any_of(config.agents.begin(), config.agents.end(),
                        [&](const AgentProfile& a) { return a.id == config.defaultAgentID && a.enabled; });
        if (!defaultEnabled) config.defaultAgentID = id;
    }));
    // Must follow setConfig, as it publishes the configuration now held in config_. With the
    // server stopped there is nothing to publish to.
    if (isServerRunning_) network_->publish(config_);
    broadcastAgentsUpdated(id, enabled, "toggled");
    afterAgentsChanged(true);
}

void ZervaViewModel::updateAgent(const AgentProfile& profile) {
    // Only the fields this edit changed against the profile the view model showed reach the stored one:
    // what a phone or another process stored meanwhile in the other fields stays.
    const std::optional<AgentProfile> shown = configuredAgent(profile.id);
    const Json edited = profile;
    // Holds the edit as top-level keys with their new values, null marking a key to remove. If the
    // page showed name "X" and model "a" and the edit sets model "b", this holds just the model; a
    // name "Y" stored meanwhile by a phone survives the merge. A nested value that differs in any
    // part is replaced whole.
    Json changed = Json::object();
    if (shown) {
        const Json before = *shown;
        for (auto it = edited.begin(); it != edited.end(); ++it)
            if (!before.contains(it.key()) || before[it.key()] != it.value()) changed[it.key()] = it.value();
        // The first pass walks the edited keys and so cannot notice one that has vanished; this
        // pass finds those.
        for (auto it = before.begin(); it != before.end(); ++it)
            if (!edited.contains(it.key())) changed[it.key()] = nullptr; // cleared by the edit
    }
    // Starts as the edit itself, which is the right value for the append path below, where the
    // lambda returns before assigning it.
    AgentProfile stored = profile;
    setConfig(configStore_->update([&](ZervaConfig& config) {
        AgentProfile* agent = findAgent(config.agents, profile.id);
        // An id the store does not hold is appended whole. Saving an edit to an agent that was
        // deleted meanwhile therefore brings it back.
        if (agent == nullptr) {
            config.agents.push_back(profile);
            return;
        }
        if (shown) {
            Json merged = *agent;
            for (auto it = changed.begin(); it != changed.end(); ++it) {
                // Erasing the key, rather than storing null, makes the profile decode as if the
                // field had never been set.
                if (it.value().is_null())
                    merged.erase(it.key());
                else
                    merged[it.key()] = it.value();
            }
            try {
                *agent = merged.get<AgentProfile>();
            } catch (const DecodeError&) {
                *agent = profile; // fields of one profile type decode; should one not, the edit wins whole
            } catch (const Json::exception&) {
                *agent = profile;
            }
        } else {
            *agent = profile;
        }
        // The merged profile is what gets broadcast, so listeners also receive the fields that
        // others changed.
        stored = *agent;
    }));
    router_->broadcastSettingsChanged(stored);
    afterAgentsChanged(false);
}

void ZervaViewModel::setAgentDefaultModel(const QString& agentID, const QString& model) {
    const std::string trimmed = Text::trim(model.toStdString());
    // A blank model is ignored, so this call cannot clear a default that is already set.
    if (trimmed.empty()) return;
    const std::string id = agentID.toStdString();
    setConfig(configStore_->update([&](ZervaConfig& config) {
        AgentProfile* agent = findAgent(config.agents, id);
        if (agent == nullptr) return;
        agent->defaultModel = trimmed;
        std::vector<std::string>& models = agent->availableModels;
        // Keeps the default among the models on offer. With ["a", "b"], choosing "c" gives ["c",
        // "a", "b"], while choosing "b" leaves the list and its order as they are.
        if (std::find(models.begin(), models.end(), trimmed) == models.end())
            models.insert(models.begin(), trimmed);
    }));
    // Read back from config_ after the update. An unknown id finds nothing here and so sends no
    // broadcast.
    if (std::optional<AgentProfile> agent = configuredAgent(id)) router_->broadcastSettingsChanged(*agent);
    afterAgentsChanged(false);
}

// The binary path of the first agent in list order that belongs to the manifest is passed on as
// the preferred one; without such an agent the preference is empty.
LocalAgentScanner::ManifestStatus ZervaViewModel::manifestStatus(const AgentAdapterManifest& manifest) const {
    std::string preferred;
    for (const AgentProfile& agent : config_.agents)
        if (belongsTo(agent, manifest)) {
            preferred = agent.binaryPath;
            break;
        }
    return LocalAgentScanner::resolveManifestStatus(manifest, preferred);
}

AgentProfile
ZervaViewModel::enableManifestAgent(const AgentAdapterManifest& manifest, const std::string& customBinary,
                                    const std::optional<std::vector<std::string>>& argsTemplate,
                                    const std::optional<std::map<std::string, std::string>>& env) {
    // Resolved before the store update, so the update itself just copies results and does no
    // searching for binaries.
    const LocalAgentScanner::ManifestStatus status =
        LocalAgentScanner::resolveManifestStatus(manifest, customBinary);
    // An empty list or map counts as not given, so it does not wipe the arguments or environment
    // an existing agent already has.
    const bool useArgs = argsTemplate && !argsTemplate->empty();
    const bool useEnv = env && !env->empty();
    std::string resultID;
    setConfig(configStore_->update([&](ZervaConfig& config) {
        // Enabling a manifest that already has an agent updates that agent instead of adding a
        // second one. The match covers agents whose own id differs but whose manifest id fits.
        auto owner = std::find_if(config.agents.begin(), config.agents.end(),
                                  [&](const AgentProfile& a) { return belongsTo(a, manifest); });
        if (owner != config.agents.end()) {
            AgentProfile& agent = *owner;
            agent.enabled = true;
            agent.manifestID = manifest.id;
            // The resolved path comes first, then the path the caller typed; with neither, the
            // agent keeps the path it had.
            if (!status.binaryPath.empty())
                agent.binaryPath = status.binaryPath;
            else if (!customBinary.empty())
                agent.binaryPath = customBinary;
            if (!status.version.empty()) agent.version = status.version;
            // A path given by the caller counts as detected even when the resolver found nothing.
            agent.detected = status.detected || !customBinary.empty();
            agent.statusNote = status.statusNote;
            if (useArgs) agent.customArgsTemplate = argsTemplate;
            if (useEnv) agent.customEnv = env;
            // The manifest's driver decides the mode for this kind alone; agents of other kinds
            // keep the mode they have.
            if (agent.kind == AgentKind::customAgent) agent.mode = adapterMode(manifest.driver);
            // The agent's own id, which may differ from the manifest's, is what selection and
            // broadcast need.
            resultID = agent.id;
            return;
        }
        AgentProfile made = manifest.toAgentProfile(status.binaryPath, status.detected);
        if (made.binaryPath.empty() && !customBinary.empty()) made.binaryPath = customBinary;
        if (!status.version.empty()) made.version = status.version;
        made.statusNote = status.statusNote;
        made.enabled = true;
        if (useArgs) made.customArgsTemplate = argsTemplate;
        if (useEnv) made.customEnv = env;
        // Has to be read before the move on the next line empties the profile.
        resultID = made.id;
        config.agents.push_back(std::move(made));
    }));
    setSelectedAgentID(QString::fromStdString(resultID));
    broadcastAgentsUpdated(resultID, std::nullopt, "manifest_enabled");
    appendLog(PylonLogEntry::Level::success, kAgentsSource, "已启用本机 Agent 模板：" + manifest.name);
    afterAgentsChanged(true);
    // The caller gets the profile as it now stands in config_. If it is not there, a bare profile
    // built from the manifest stands in, with no path and not detected.
    if (std::optional<AgentProfile> agent = configuredAgent(resultID)) return *agent;
    return manifest.toAgentProfile("", false);
}

// Gives back either the enabled agent's profile or the reason for refusal. Text that is not valid
// UTF-8 is turned away before the importer sees it, and a failed import enables nothing.
std::variant<AgentProfile, ManifestError> ZervaViewModel::importAgentManifestJSON(const std::string& text) {
    const std::string trimmed = Text::trim(text);
    if (!Text::isValidUtf8(trimmed))
        return ManifestError{ManifestError::Kind::undecodable, "无法读取 JSON 文本"};
    ManifestImport imported = AgentAdapterManifestRegistry::importManifest(
        trimmed, AgentAdapterManifestRegistry::defaultManifestsDirectory());
    if (!imported) return imported.error();
    // With no custom binary passed, an existing agent's path changes only if the resolver finds
    // one.
    return enableManifestAgent(imported.value(), "");
}

void ZervaViewModel::addCustomLocalAgent(const std::string& name, AgentKind kind, AgentAdapterMode mode,
                                         const std::string& binaryPath,
                                         const std::optional<std::vector<std::string>>& argsTemplate,
                                         const std::optional<std::map<std::string, std::string>>& env,
                                         const std::string& endpoint, const std::string& apiKey,
                                         const std::string& command, const std::string& model) {
    AgentProfile profile(customAgentID(name), kind);
    const std::string binary = resolveCustomBinary(binaryPath);
    profile.displayName = name;
    profile.tagline = std::string(label(mode));
    profile.enabled = true;
    // Any one way of reaching the agent is enough: a binary, a command template or an endpoint. An
    // agent with just an endpoint therefore counts as detected.
    profile.detected = !binary.empty() || !command.empty() || !endpoint.empty();
    profile.binaryPath = binary;
    profile.version.clear();
    profile.defaultModel = model;
    // Starts the list with the default model so the two agree; without a model the list is empty,
    // not a list holding one blank entry.
    profile.availableModels = model.empty() ? std::vector<std::string>{} : std::vector<std::string>{model};
    profile.mode = mode;
    profile.endpointURL = endpoint;
    profile.apiKey = apiKey;
    profile.customCommandTemplate = command;
    profile.autoApprove = true;
    // Also decides whether a connectivity test gives the agent a working folder.
    profile.supportsWorkspaces = isAgent(kind);
    profile.statusNote =
        binary.empty() ? std::string("自定义接入") : LocalAgentScanner::readyNote(binary, "");
    profile.lastError.reset();
    profile.lastCheckedAt.reset();
    profile.modelsRefreshedAt.reset();
    profile.runtimeSettings.clear();
    profile.remoteTargets.clear();
    profile.activeRemoteTargetID = "local";
    // With no manifest id, deleteCustomAgent leaves the manifest files alone when this agent is
    // removed.
    profile.manifestID.reset();
    profile.customArgsTemplate = cleanArguments(argsTemplate);
    profile.customEnv = cleanEnvironment(env);

    setConfig(configStore_->update([&](ZervaConfig& config) { config.agents.push_back(profile); }));
    // Follows setConfig so that the selected id already exists in config_.
    setSelectedAgentID(QString::fromStdString(profile.id));
    broadcastAgentsUpdated(profile.id, std::nullopt, "added");
    appendLog(PylonLogEntry::Level::success, kAgentsSource,
              "已添加本机 Agent：" + name + " (" + std::string(label(mode)) + ")");
    afterAgentsChanged(true);
}

void ZervaViewModel::addCustomLocalAgent(const QString& name, const QString& kind, const QString& mode,
                                         const QString& binaryPath, const QStringList& argsTemplate,
                                         const QVariantMap& env, const QString& endpoint, const QString& apiKey,
                                         const QString& command, const QString& model) {
    const std::optional<AgentKind> parsedKind = agentKindFrom(kind.toStdString());
    const std::optional<AgentAdapterMode> parsedMode = agentAdapterModeFrom(mode.toStdString());
    // An unknown kind or mode adds nothing and gives no message.
    if (!parsedKind || !parsedMode) return;
    std::optional<std::vector<std::string>> args;
    // An empty list becomes no value, the same as a caller that passes no template.
    if (!argsTemplate.isEmpty()) {
        args.emplace();
        for (const QString& arg : argsTemplate) args->push_back(arg.toStdString());
    }
    std::optional<std::map<std::string, std::string>> environment;
    if (!env.isEmpty()) {
        environment.emplace();
        // Values go through QVariant's text form, so the number 8080 becomes "8080"; one that has
        // no text form becomes an empty string.
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            (*environment)[it.key().toStdString()] = it.value().toString().toStdString();
    }
    addCustomLocalAgent(name.toStdString(), *parsedKind, *parsedMode, binaryPath.toStdString(), args, environment,
                        endpoint.toStdString(), apiKey.toStdString(), command.toStdString(), model.toStdString());
}

void ZervaViewModel::deleteCustomAgent(const QString& agentID) {
    const std::string id = agentID.toStdString();
    // A copy, because the manifest id and display name are still needed after the entry has left
    // the configuration.
    const std::optional<AgentProfile> agent = configuredAgent(id);
    // Unknown ids and agents of other kinds are left untouched; those can be switched off but not
    // deleted here.
    if (!agent || (agent->kind != AgentKind::customAgent && agent->kind != AgentKind::customAI)) return;
    if (agent->manifestID) {
        const Path manifests = AgentAdapterManifestRegistry::defaultManifestsDirectory();
        std::optional<AgentAdapterManifest> manifest =
            AgentAdapterManifestRegistry::manifest(*agent->manifestID, manifests);
        // Built-in manifests stay. The result of the deletion is ignored on purpose, as the agent
        // is removed from the configuration either way.
        if (manifest && manifest->source != "builtin")
            (void)AgentAdapterManifestRegistry::deleteUserManifest(*agent->manifestID, manifests);
    }
    setConfig(configStore_->update([&](ZervaConfig& config) {
        std::erase_if(config.agents, [&](const AgentProfile& a) { return a.id == id; });
        if (config.defaultAgentID != id) return;
        // Runs after the erase, so the deleted agent cannot be chosen again. With "a" off and "b"
        // on, "b" becomes the default; with both off it is "a", the first in the list; with no
        // agents left the default is empty.
        auto enabled = std::find_if(config.agents.begin(), config.agents.end(),
                                    [](const AgentProfile& a) { return a.enabled; });
        if (enabled != config.agents.end())
            config.defaultAgentID = enabled->id;
        else
            config.defaultAgentID = config.agents.empty() ? std::string() : config.agents.front().id;
    }));
    // Selection falls to the first remaining agent whether enabled or not, so it may differ from
    // the new default. It relies on config_ already being updated.
    if (selectedAgentID_.toStdString() == id)
        setSelectedAgentID(config_.agents.empty() ? QString()
                                                  : QString::fromStdString(config_.agents.front().id));
    broadcastAgentsUpdated(id, std::nullopt, "deleted");
    appendLog(PylonLogEntry::Level::info, kAgentsSource, "已移除自定义接入：" + agent->displayName);
    refreshWorkspaceMatrix();
}

void ZervaViewModel::testAgentConnectivity(const AgentProfile& agent,
                                           std::function<void(ConnectivityResult)> done) {
    using namespace std::chrono;
    const auto now = connectivityTiming_.now();
    const milliseconds cooldown = connectivityTiming_.cooldown;
    // The wait is kept per agent id and runs from the start of the last test let through. A
    // refused attempt returns before the time is stored, so asking repeatedly does not lengthen
    // the wait.
    if (auto last = lastTestAt_.find(agent.id); last != lastTestAt_.end() && now - last->second < cooldown) {
        const auto left = duration_cast<milliseconds>(cooldown - (now - last->second)).count();
        // Rounds up, so the user is never told too short a wait: 2001 ms gives 3 seconds. Less
        // than a millisecond left is cut to 0 by the cast, and the minimum turns that into 1.
        const long long seconds = std::max<long long>(1, (left + 999) / 1000);
        // Called directly, before this function returns, whereas the results of a started test go
        // through the hop below.
        done({false, "为避免触发上游风控，请等待 " + std::to_string(seconds) +
                         " 秒后再测试，或直接在调试台正常对话。"});
        return;
    }
    lastTestAt_[agent.id] = now;

    // A session made up for this test under a fresh id, which also lets the time-out interrupt
    // exactly this turn.
    PylonSession session;
    session.id = Uuid::makeLower();
    session.agentID = agent.id;
    session.provider = agent.id;
    // The first workspace serves as the folder, or the home directory when none is configured; an
    // agent without workspace support gets an empty one.
    session.cwd = agent.supportsWorkspaces
                      ? (config_.workspaces.empty() ? std::string("~") : config_.workspaces.front())
                      : std::string();
    session.model = agent.defaultModel;
    session.createdAt = session.updatedAt = Dates::now();

    // Shared ownership, since the turn's handler and the time-out both use it after this function
    // has returned.
    auto acc = std::make_shared<TestAcc>();
    // Both sides hold a copy of this closure, and the settled flag sees to it that one of them
    // calls it. Failure texts pass through shownError inside the hop; success texts are handed on
    // unchanged.
    auto deliver = [this, hop = hopper(), done = std::move(done)](ConnectivityResult result) {
        hop([this, done, result]() mutable {
            if (!result.ok) result.message = shownError("Agent", result.message).toStdString();
            done(result);
        });
    };
    // The time-out holds the coordinator and the session id only; a stop ends its wait early.
    acc->timer = work_.start([acc, deliver, coordinator = coordinator_, sessionID = session.id,
                              limit = connectivityTiming_.timeLimit](std::stop_token stop) {
        // Local to this wait and shared with nobody; the condition variable merely needs a lock.
        // Nothing signals it and the condition is always false, so a stray wake-up goes back to
        // waiting until the limit or a stop.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock wait(mutex);
        wake.wait_for(wait, stop, limit, [] { return false; });
        if (stop.stop_requested()) return;
        {
            std::lock_guard lock(acc->lock);
            // The turn may finish just as the limit runs out, before its stop request arrives;
            // this check settles that race.
            if (acc->settled) return;
            acc->settled = true;
        }
        // Comes after settled is set and the lock released: an end event caused by the interrupt
        // can take the lock, finds the test settled and is dropped, so the time-out message
        // stands.
        coordinator->interrupt(sessionID);
        deliver({false, "连通性测试超时（45秒无响应），请检查本地 CLI 登录状态或网络"});
    });
    // Started after acc->timer is assigned, because the handler stops that timer and could run as
    // soon as the turn begins.
    coordinator_->runTurn(
        session, agent, kConnectivityPrompt, {}, config_.safetyPolicy, {},
        [acc, deliver](const AgentTurnEvent& event) {
            using E = AgentTurnEvent;
            if (const auto* text = event.as<E::TextDelta>()) {
                std::lock_guard lock(acc->lock);
                // Collected piece by piece, since the full reply is needed only when the turn
                // completes.
                acc->output += text->text;
                return;
            }
            std::string reply;
            if (const auto* completed = event.as<E::Completed>()) {
                {
                    std::lock_guard lock(acc->lock);
                    if (acc->settled) return;
                    acc->settled = true;
                    // Streamed text wins over the final text, and "OK" stands in when the turn
                    // completed with neither.
                    reply = !acc->output.empty() ? acc->output : completed->finalText.value_or("OK");
                }
                // Asked for outside the lock, which the time-out may itself be waiting to take.
                acc->timer.request_stop();
                deliver({true, "连通正常：" +
                                   Text::graphemePrefix(Text::trim(reply), kConnectivityReplyCharacters)});
            } else if (const auto* failed = event.as<E::Failed>()) {
                {
                    std::lock_guard lock(acc->lock);
                    if (acc->settled) return;
                    acc->settled = true;
                }
                acc->timer.request_stop();
                deliver({false, failed->message});
            }
        });
}

void ZervaViewModel::testAgentConnectivity(const QString& agentID) {
    const std::optional<AgentProfile> agent = configuredAgent(agentID.toStdString());
    // An unknown id ends here without emitting the signal.
    if (!agent) return;
    testAgentConnectivity(*agent, [this, agentID](ConnectivityResult result) {
        emit agentConnectivityTested(agentID, result.ok, QString::fromStdString(result.message));
    });
}

} // namespace zerva
