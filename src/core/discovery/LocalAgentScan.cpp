/*
 * Brings a list of agent profiles up to date with what is installed on this machine and collects
 * the workspaces. scanAll first adds the missing built-in profiles, then runs the probes on
 * parallel threads and gathers their results in one Findings. merge then applies one rule per kind
 * to each profile and finishes with its remote targets. Profiles that need no shared probe are
 * merged while the probes still run, the others after all results are in. In general a first scan
 * may switch a profile on, while later scans leave that choice alone.
 */
#include "core/discovery/LocalAgentScan.hpp"

#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "core/discovery/RemoteTargetDiscovery.hpp"
#include "core/discovery/WorkspaceFilter.hpp"
#include "core/runtime/ZervaNativeProviderClient.hpp"
#include "core/runtime/ZervaNativeProviderPreset.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

namespace zerva::LocalAgentScan {

namespace {

using Probe = LocalAgentScanner::ProbeResult;
using Models = std::vector<std::string>;

// mergeRemoteTargets recognises hand-added targets by this exact text in their source field. With
// a different value, targets already saved would be dropped at the next scan.
constexpr const char* kManualSource = "手动添加";

// Used only when the probe brings no models and the profile has none, which happens while Hermes
// is not installed.
const Models kHermesModels = {"default", "anthropic/claude-sonnet-4", "openai/gpt-5.4",
                              "google/gemini-2.5-pro"};
const Models kClaudeCodeModels = {"claude-sonnet-5-5", "claude-opus-4-5", "claude-sonnet-4-5"};
const Models kClaudeChatModels = {"claude-sonnet-5-5", "claude-opus-4-5"};

// What the probes found, shared by every profile's merge.
struct Findings {
    // scanAll writes these results while the merges chosen by mergesOnItsOwn are already running,
    // so those merges must not read them. They may read home and now, which are set before the
    // first thread starts.
    Probe agy, codex, claude, hermes, openCode, ollama;
    std::optional<std::string> codexReasoningEffort;
    std::filesystem::path home;
    Timestamp now;
};

bool contains(const Models& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A probe that found no program leaves the saved path alone, so a failed lookup does not erase an
// earlier one.
void takeProgram(AgentProfile& agent, const Probe& probe) {
    if (!probe.binaryPath.empty()) agent.binaryPath = probe.binaryPath;
}

// Fills a gap only: a default that is already set stays, even if it is not in availableModels.
// Call it after the list has been updated, because the first entry is taken from there.
void fillDefaultModel(AgentProfile& agent, const std::string& fallback) {
    if (agent.defaultModel.empty())
        agent.defaultModel = agent.availableModels.empty() ? fallback : agent.availableModels.front();
}

// ---- One rule per kind. `first` tells whether the profile is scanned for the first time. ----

void mergeAntigravity(AgentProfile& agent, const Findings& f, bool first) {
    agent.detected = f.agy.detected;
    takeProgram(agent, f.agy);
    agent.version = f.agy.version;
    // An empty result keeps the profile's earlier list and default model.
    if (!f.agy.models.empty()) {
        agent.availableModels = f.agy.models;
        fillDefaultModel(agent, "");
        // The time moves only for a list fetched online. Stamping a cached list would make it look
        // fresh and put off the next refresh in probeAgy.
        if (f.agy.refreshedOnline) agent.modelsRefreshedAt = f.now;
    }
    agent.statusNote = f.agy.note;
    if (first && f.agy.detected) agent.enabled = true;
}

// Shares the agy probe with mergeAntigravity but narrows the models to Gemini ones and forces the
// agy stream mode on every scan.
void mergeGeminiChat(AgentProfile& agent, const Findings& f, bool first) {
    agent.tagline = std::string(tagline(agent.kind));
    agent.detected = f.agy.detected;
    takeProgram(agent, f.agy);
    agent.version = f.agy.version;
    agent.mode = AgentAdapterMode::agyStreamJSON;
    Models gemini;
    std::copy_if(f.agy.models.begin(), f.agy.models.end(), std::back_inserter(gemini),
                 [](const std::string& id) { return Text::contains(Text::lowercase(id), "gemini"); });
    // If no id contains "gemini" in either case, the full list is offered instead of an empty one.
    // With ids "Gemini-a" and "other-b", only "Gemini-a" remains.
    agent.availableModels = gemini.empty() ? f.agy.models : gemini;
    fillDefaultModel(agent, "gemini-4-neon-high");
    agent.statusNote = f.agy.detected ? "纯对话 · 复用 Gemini/AGY 凭证" : "未检测到 Gemini/AGY CLI";
    if (first && f.agy.detected) agent.enabled = true;
}

// Version, models, default model and reasoning effort from the Codex probe (kinds codex and gpt).
void mergeCodexFacts(AgentProfile& agent, const Findings& f) {
    const Probe& codex = f.codex;
    agent.version = codex.version;
    // Probe models replace the list; otherwise the profile's list stays, and an empty one gets a
    // single entry, so the list is never left empty.
    if (!codex.models.empty())
        agent.availableModels = codex.models;
    else if (agent.availableModels.empty())
        agent.availableModels = {codex.defaultModel.empty() ? std::string("default") : codex.defaultModel};
    // A saved default is replaced when it is empty, the placeholder "default", or absent from a
    // list the probe did find. With probe models "a" and "b", a saved "c" gives way to the probe's
    // default, while with no probe models "c" stays.
    const bool stale = agent.defaultModel.empty() || agent.defaultModel == "default" ||
                       (!codex.models.empty() && !contains(codex.models, agent.defaultModel));
    if (stale) {
        agent.defaultModel = !codex.defaultModel.empty() ? codex.defaultModel
                             : !codex.models.empty()     ? codex.models.front()
                                                         : std::string("default");
    }
    // A value already in the settings wins; the one from the Codex configuration only fills the
    // gap.
    if (!agent.runtimeSettings.count("reasoning_effort") && f.codexReasoningEffort)
        agent.runtimeSettings["reasoning_effort"] = *f.codexReasoningEffort;
}

void mergeCodex(AgentProfile& agent, const Findings& f, bool first) {
    agent.detected = f.codex.detected;
    takeProgram(agent, f.codex);
    mergeCodexFacts(agent, f);
    agent.statusNote = f.codex.note;
    if (first && f.codex.detected) agent.enabled = true;
}

// Treats the ChatGPT app as detected too, but only the codex program enables the profile on its
// first scan, since the app alone still needs an API entry or codex.
void mergeGPTChat(AgentProfile& agent, const Findings& f, bool first) {
    agent.tagline = std::string(tagline(agent.kind));
    const bool app = LocalAgentEnvironment::isAppInstalled("/Applications/ChatGPT.app");
    agent.detected = f.codex.detected || app;
    // In any other mode the profile's binaryPath is left as it is, because the codex program
    // belongs to codexExec.
    if (agent.mode == AgentAdapterMode::codexExec) takeProgram(agent, f.codex);
    mergeCodexFacts(agent, f);
    // The signed-out state travels as text: probeCodex writes these words into its note. Rewording
    // the note there without changing this test would show a signed-out account as usable.
    if (Text::contains(f.codex.note, "未登录"))
        agent.statusNote = "纯对话 · 未登录（请登录 ChatGPT 账号）";
    else if (f.codex.detected)
        agent.statusNote =
            "纯对话 · 复用 ChatGPT 登录（" + std::to_string(agent.availableModels.size()) + " 模型）";
    else if (app)
        agent.statusNote = "检测到 ChatGPT.app（需填写 API 或安装 codex）";
    else
        agent.statusNote = "未检测到 ChatGPT";
    if (first && f.codex.detected) agent.enabled = true;
}

void mergeHermes(AgentProfile& agent, const Findings& f, bool first) {
    agent.detected = f.hermes.detected;
    takeProgram(agent, f.hermes);
    agent.version = f.hermes.version;
    // An installed Hermes always brings at least "default", so the other branch serves profiles
    // whose program was not found.
    if (!f.hermes.models.empty())
        agent.availableModels = f.hermes.models;
    else if (agent.availableModels.empty())
        agent.availableModels = kHermesModels;
    if (agent.defaultModel.empty()) agent.defaultModel = "default";
    agent.statusNote = f.hermes.note;
    if (first && f.hermes.detected) agent.enabled = true;
}

void mergeOpenCode(AgentProfile& agent, const Findings& f, bool first) {
    const Probe& probe = f.openCode;
    agent.detected = probe.detected;
    takeProgram(agent, probe);
    // Only an empty endpoint is filled, so an address entered in the profile survives every scan.
    if (!probe.endpoint.empty() && agent.endpointURL.empty()) agent.endpointURL = probe.endpoint;
    agent.version = probe.version;
    agent.statusNote = probe.note;
    if (!probe.models.empty()) {
        agent.availableModels = probe.models;
        fillDefaultModel(agent, "");
    }
    // The desktop app alone makes the profile detected but not enabled; a program or an answering
    // server is required.
    if (first && (!probe.binaryPath.empty() || probe.serverReachable)) agent.enabled = true;
}

void mergeClaudeCode(AgentProfile& agent, const Findings& f, bool first) {
    agent.detected = f.claude.detected;
    takeProgram(agent, f.claude);
    agent.version = f.claude.version;
    // probeClaude reports no models, so the list comes from the profile or, on an empty one, from
    // the constants above.
    if (agent.availableModels.empty()) agent.availableModels = kClaudeCodeModels;
    if (agent.defaultModel.empty()) agent.defaultModel = "claude-sonnet-5-5";
    agent.statusNote = f.claude.note;
    if (first && f.claude.detected) agent.enabled = true;
}

void mergeClaudeChat(AgentProfile& agent, const Findings& f, bool first) {
    agent.tagline = std::string(tagline(agent.kind));
    const bool app = LocalAgentEnvironment::isAppInstalled("/Applications/Claude.app");
    agent.detected = f.claude.detected || app;
    // As in mergeGPTChat, the program is copied only for the mode that runs it; other modes keep
    // their own binaryPath.
    if (agent.mode == AgentAdapterMode::claudeStreamJSON) takeProgram(agent, f.claude);
    agent.version = f.claude.version;
    if (agent.availableModels.empty()) agent.availableModels = kClaudeChatModels;
    if (agent.defaultModel.empty()) agent.defaultModel = "claude-sonnet-5-5";
    // Depends on the wording of the note in probeClaude, which must keep these words when signed
    // out. This test comes first because a signed-out CLI is also detected.
    if (Text::contains(f.claude.note, "未登录"))
        agent.statusNote = "纯对话 · 未登录（请在终端运行 claude auth login）";
    else if (f.claude.detected)
        agent.statusNote = "纯对话 · 复用 Claude 本地 CLI";
    else if (app)
        agent.statusNote = "检测到 Claude.app";
    else
        agent.statusNote = "未检测到 Claude";
    if (first && f.claude.detected) agent.enabled = true;
}

// Runs its own probe instead of reading Findings, which is why merge can call it while the shared
// probes are still working. Path and version change only together with a found program; otherwise
// the earlier ones stay.
void mergeGeneric(AgentProfile& agent, bool first) {
    const LocalAgentScanner::GenericAgentSpec spec = LocalAgentScanner::genericAgentSpec(agent.kind);
    const Probe probe = LocalAgentScanner::probeGeneric(agent.kind, agent.displayName);
    const bool program = !probe.binaryPath.empty();
    agent.detected = probe.detected;
    if (program) {
        agent.binaryPath = probe.binaryPath;
        agent.version = probe.version;
    }
    if (agent.availableModels.empty()) agent.availableModels = spec.defaultModels;
    if (agent.defaultModel.empty())
        agent.defaultModel = spec.defaultModels.empty() ? std::string("default") : spec.defaultModels.front();
    agent.statusNote = probe.note;
    if (first && program) agent.enabled = true;
}

// The built-in engine needs no program, so it always counts as detected; what varies is whether
// its provider has a key. It reads the Ollama result and must therefore wait for the shared
// probes.
void mergeBuiltIn(AgentProfile& agent, const Findings& f, bool first) {
    agent.detected = true;
    const auto provider = ZervaNativeProviderClient::resolveEndpointAndKey(agent);
    Models models;
    for (std::string_view model : defaultModels(provider.preset))
        models.emplace_back(model);
    if (agent.availableModels.empty()) agent.availableModels = models;
    if (agent.defaultModel.empty())
        agent.defaultModel = models.empty() ? std::string("gpt-4o") : models.front();
    // Three cases: a key is missing and no Ollama runs, a key is missing but Ollama could serve
    // instead, or the provider is ready because it has a key or needs none. The first case returns
    // early and leaves the enabled flag untouched.
    if (provider.apiKey.empty() && requiresAPIKey(provider.preset)) {
        if (!f.ollama.detected) {
            agent.statusNote = "原生引擎待配 Key · 支持 OpenAI / Claude / Gemini / DeepSeek / Ollama / MLX";
            return;
        }
        agent.statusNote = "原生引擎可用（可填入 BYOK Key 或切换本机 Ollama/MLX）";
    } else {
        agent.statusNote = "原生引擎已就绪 · " + std::string(label(provider.preset));
    }
    if (first) agent.enabled = !provider.apiKey.empty();
}

// Looks for a program first and falls back to a command template or an endpoint. It never touches
// the enabled flag, so switching a custom agent on is left to the user.
void mergeCustomAgent(AgentProfile& agent) {
    std::optional<AgentAdapterManifest> manifest;
    if (agent.manifestID)
        manifest = AgentAdapterManifestRegistry::manifest(
            *agent.manifestID, AgentAdapterManifestRegistry::defaultManifestsDirectory());
    // The path typed in the profile goes before the manifest's candidates. Once found, the
    // resolved path replaces the typed text, so "~" or a bare name is stored as a full path.
    std::string program = LocalAgentEnvironment::resolveExplicitBinary(Text::trim(agent.binaryPath));
    if (program.empty() && manifest)
        program = LocalAgentEnvironment::findFirstExecutable(manifest->binaries).value_or("");
    if (!program.empty()) {
        agent.binaryPath = program;
        agent.detected = true;
        const std::vector<std::string> args =
            manifest ? manifest->versionArgs : std::vector<std::string>{"--version"};
        // A manifest with empty versionArgs means that no version command is run; without a
        // manifest "--version" is tried.
        agent.version = args.empty() ? std::string()
                                     : LocalAgentEnvironment::runQuickVersion(
                                           program, args, LocalAgentScanner::kProgramVersionTimeLimit);
        agent.statusNote = LocalAgentScanner::readyNote(program, agent.version);
        return;
    }
    agent.detected =
        !Text::trim(agent.customCommandTemplate).empty() || !Text::trim(agent.endpointURL).empty();
    if (!agent.detected) {
        if (manifest)
            agent.statusNote =
                "未检测到 " + (manifest->binaries.empty() ? manifest->name : manifest->binaries.front());
    } else if (agent.statusNote.empty()) {
        agent.statusNote = "已就绪（自定义入口）";
    }
}

void mergeCustomAI(AgentProfile& agent, const Findings& f, bool first) {
    // Other profiles of this kind count as detected as soon as an endpoint is filled in; no
    // request is sent and the note stays.
    if (agent.id != "ollama") {
        agent.detected = !agent.endpointURL.empty();
        return;
    }
    agent.detected = f.ollama.detected;
    if (!f.ollama.models.empty()) {
        agent.availableModels = f.ollama.models;
        fillDefaultModel(agent, "");
    }
    agent.statusNote = f.ollama.note;
    if (first && f.ollama.detected) agent.enabled = true;
}

// Discovered targets replace the earlier discovered ones; hand-added ones stay behind them.
void mergeRemoteTargets(AgentProfile& agent, const std::filesystem::path& home) {
    std::vector<RemoteTargetProfile> discovered =
        RemoteTargetDiscovery::discoverRemoteTargets(agent.kind, home);
    // With nothing found and nothing saved there is nothing to merge, and the active target is
    // left as it is.
    if (discovered.empty() && agent.remoteTargets.empty()) return;
    std::set<std::string> ids;
    for (const RemoteTargetProfile& target : discovered)
        ids.insert(target.id);
    // An id found by discovery wins over a hand-added target with the same id. Saved targets from
    // other sources are not carried over, so one that discovery no longer finds disappears.
    for (RemoteTargetProfile& target : agent.remoteTargets)
        if (target.source == kManualSource && !ids.count(target.id)) discovered.push_back(std::move(target));
    agent.remoteTargets = std::move(discovered);
    const std::vector<RemoteTargetProfile> resolved = agent.resolvedRemoteTargets();
    // The active target may have just been dropped; falling back to "local" keeps the selection
    // from naming a target that no longer exists.
    if (std::none_of(resolved.begin(), resolved.end(),
                     [&](const RemoteTargetProfile& t) { return t.id == agent.activeRemoteTargetID; }))
        agent.activeRemoteTargetID = "local";
}

// The kinds whose merge runs the profile's own program and needs no other probe's findings.
bool mergesOnItsOwn(AgentKind kind) {
    using K = AgentKind;
    // Kinds listed here read probe results in their merge. A new kind falls into the default and
    // is merged on another thread while Findings is still being filled, so add it here if its rule
    // reads more than home and now.
    switch (kind) {
    case K::antigravity:
    case K::gemini:
    case K::codex:
    case K::gpt:
    case K::hermes:
    case K::opencode:
    case K::claudeCode:
    case K::claudeAI:
    case K::pylonNative:
    case K::customAI:
        return false;
    default:
        return true;
    }
}

void merge(AgentProfile& agent, const Findings& f) {
    // Must be read before the next line stamps the time, or no profile would ever count as scanned
    // for the first time.
    const bool first = !agent.lastCheckedAt;
    agent.lastCheckedAt = f.now;
    using K = AgentKind;
    switch (agent.kind) {
    case K::antigravity:
        mergeAntigravity(agent, f, first);
        break;
    case K::gemini:
        mergeGeminiChat(agent, f, first);
        break;
    case K::codex:
        mergeCodex(agent, f, first);
        break;
    case K::gpt:
        mergeGPTChat(agent, f, first);
        break;
    case K::hermes:
        mergeHermes(agent, f, first);
        break;
    case K::opencode:
        mergeOpenCode(agent, f, first);
        break;
    case K::claudeCode:
        mergeClaudeCode(agent, f, first);
        break;
    case K::claudeAI:
        mergeClaudeChat(agent, f, first);
        break;
    case K::pylonNative:
        mergeBuiltIn(agent, f, first);
        break;
    case K::customAgent:
        mergeCustomAgent(agent);
        break;
    case K::customAI:
        mergeCustomAI(agent, f, first);
        break;
    default:
        mergeGeneric(agent, first);
        break;
    }
    // Runs after the rule of the kind, for every kind, and also when the agent was not detected.
    mergeRemoteTargets(agent, f.home);
}

} // namespace

// Keeps the given workspaces in front and appends the git folders found directly under "code" in
// the home directory, not deeper ones.
std::vector<std::string> discoverWorkspaces(const std::vector<std::string>& existing) {
    std::vector<std::string> list = existing;
    const std::filesystem::path code = Paths::homeDirectory() / "code";
    std::vector<std::string> names;
    std::error_code error;
    // A missing or unreadable folder ends the loop through the error code instead of an exception,
    // and names read so far are kept.
    for (std::filesystem::directory_iterator it(code, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes repeated scans append new workspaces in the
    // same order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.empty() || name.front() == '.') continue;
        const std::string candidate = code.string() + "/" + name;
        std::error_code ignored;
        if (!std::filesystem::is_directory(candidate, ignored) ||
            !WorkspaceFilter::hasOwnGitDirectory(candidate))
            continue;
        if (!contains(list, candidate)) list.push_back(candidate);
    }
    std::vector<std::string> kept = WorkspaceFilter::filterUserWorkspaces(list);
    // The limit applies after filtering, so rejected entries use up no places.
    if (kept.size() > kMaxWorkspaces) kept.resize(kMaxWorkspaces);
    return kept;
}

// Works on a copy of the given profiles and blocks until all probes and merges are done.
LocalAgentScanResult scanAll(const std::vector<AgentProfile>& existing,
                             const std::vector<std::string>& existingWorkspaces, bool forceRefreshModels) {
    LocalAgentScanResult result{existing, {}};
    for (AgentProfile& builtIn : AgentProfile::defaultProfiles()) {
        // Ids are compared without regard to case, so a saved "Codex" keeps a built-in "codex"
        // from being added a second time.
        bool known = std::any_of(existing.begin(), existing.end(), [&](const AgentProfile& agent) {
            return Text::equalsIgnoringCase(agent.id, builtIn.id);
        });
        if (known) continue;
        // The built-in engine is put in front of the saved profiles, the other missing ones behind
        // them. All insertions happen before the threads start, because those hold references into
        // this vector.
        if (builtIn.kind == AgentKind::pylonNative)
            result.agents.insert(result.agents.begin(), std::move(builtIn));
        else
            result.agents.push_back(std::move(builtIn));
    }

    Models agyCache;
    std::optional<Timestamp> agyRefreshed;
    auto agy = std::find_if(result.agents.begin(), result.agents.end(),
                            [](const AgentProfile& a) { return a.kind == AgentKind::antigravity; });
    if (agy != result.agents.end()) {
        // Copied out for the probe thread, which thus never reads the profile itself.
        agyCache = agy->availableModels;
        agyRefreshed = agy->modelsRefreshedAt;
    }
    Findings f;
    f.now = Dates::now();
    f.home = Paths::homeDirectory();
    // Declared before the futures that use it: locals are destroyed in reverse order, so those
    // threads are joined before the client goes away.
    auto http = makeCurlHttpClient();
    // Each future joins its thread, also when this function unwinds.
    auto agyProbe = std::async(std::launch::async, [&] {
        return LocalAgentScanner::probeAgy(agyCache, agyRefreshed, forceRefreshModels, f.now);
    });
    auto codex = std::async(std::launch::async, [] { return LocalAgentScanner::probeCodex(); });
    auto hermes = std::async(std::launch::async, [] { return LocalAgentScanner::probeHermes(); });
    auto claude = std::async(std::launch::async, [] { return LocalAgentScanner::probeClaude(); });
    auto openCode = std::async(std::launch::async, [&] { return LocalAgentScanner::probeOpenCode(*http); });
    auto ollama = std::async(std::launch::async, [&] { return LocalAgentScanner::probeOllama(*http); });
    auto workspaces = std::async(std::launch::async, [&] { return discoverWorkspaces(existingWorkspaces); });
    // The generic and custom agents' programs run side by side with all of the above: one slow to start
    // costs the scan its own time only, never another's version.
    std::vector<std::future<void>> ownMerges;
    // Each task gets a different element, and the vector must not grow or be reordered until all
    // of them are done.
    for (AgentProfile& agent : result.agents)
        if (mergesOnItsOwn(agent.kind))
            ownMerges.push_back(std::async(std::launch::async, [&agent, &f] { merge(agent, f); }));
    // The probes already run side by side, so the order of these calls does not matter and the
    // wait is about that of the slowest. An exception thrown in a probe comes out of its get call.
    f.agy = agyProbe.get();
    f.codex = codex.get();
    f.hermes = hermes.get();
    f.claude = claude.get();
    f.openCode = openCode.get();
    f.ollama = ollama.get();
    result.workspaces = workspaces.get();
    f.codexReasoningEffort = LocalAgentScanner::readCodexReasoningEffort();

    // Safe to read all findings from here on, since every probe has been collected. These merges
    // may overlap with the tasks above but touch other profiles.
    for (AgentProfile& agent : result.agents)
        if (!mergesOnItsOwn(agent.kind)) merge(agent, f);
    // Waits for the remaining tasks before result is returned, as they still write into its
    // profiles, and passes on an exception from them.
    for (auto& done : ownMerges)
        done.get();
    return result;
}

} // namespace zerva::LocalAgentScan
