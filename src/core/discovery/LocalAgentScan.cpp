#include "core/discovery/LocalAgentScan.hpp"

#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <future>

namespace zerva::LocalAgentScan {

namespace {

using Probe = LocalAgentScanner::ProbeResult;

bool isGenericKind(AgentKind kind) {
    return !LocalAgentScanner::genericAgentSpec(kind).binaries.empty();
}

void apply(AgentProfile& agent, const Probe& probe, Timestamp now) {
    agent.detected = probe.detected;
    if (!probe.binaryPath.empty()) agent.binaryPath = probe.binaryPath;
    agent.version = probe.version;
    agent.statusNote = probe.note;
    if (!probe.models.empty()) {
        agent.availableModels = probe.models;
        if (agent.defaultModel.empty())
            agent.defaultModel = probe.defaultModel.empty() ? probe.models.front() : probe.defaultModel;
    }
    if (probe.refreshedOnline) agent.modelsRefreshedAt = now;
    if (agent.endpointURL.empty()) agent.endpointURL = probe.endpoint;
}

void applyManifest(AgentProfile& agent) {
    auto manifest = AgentAdapterManifestRegistry::manifest(
        *agent.manifestID, AgentAdapterManifestRegistry::defaultManifestsDirectory());
    if (!manifest) return;
    auto status = LocalAgentScanner::resolveManifestStatus(*manifest, agent.binaryPath);
    agent.detected = status.detected;
    if (status.detected) agent.binaryPath = status.binaryPath;
    agent.version = status.version;
    agent.statusNote = status.statusNote;
}

} // namespace

LocalAgentScanResult scanAll(const std::vector<AgentProfile>& existing,
                             const std::vector<std::string>& existingWorkspaces, bool forceRefreshModels) {
    LocalAgentScanResult result{existing, existingWorkspaces};
    for (AgentProfile& builtIn : AgentProfile::defaultProfiles()) {
        bool known = std::any_of(result.agents.begin(), result.agents.end(), [&](const AgentProfile& agent) {
            return Text::equalsIgnoringCase(agent.id, builtIn.id);
        });
        if (!known) result.agents.push_back(std::move(builtIn));
    }

    std::vector<std::string> agyCache;
    std::optional<Timestamp> agyRefreshed;
    auto agy = std::find_if(result.agents.begin(), result.agents.end(),
                            [](const AgentProfile& a) { return a.kind == AgentKind::antigravity; });
    if (agy != result.agents.end()) {
        agyCache = agy->availableModels;
        agyRefreshed = agy->modelsRefreshedAt;
    }
    const Timestamp now = Dates::now();
    auto http = makeCurlHttpClient();
    // Each future joins its thread, also when this function unwinds.
    auto agyProbe = std::async(std::launch::async, [&] {
        return LocalAgentScanner::probeAgy(agyCache, agyRefreshed, forceRefreshModels, now);
    });
    auto codex = std::async(std::launch::async, [] { return LocalAgentScanner::probeCodex(); });
    auto claude = std::async(std::launch::async, [] { return LocalAgentScanner::probeClaude(); });
    auto hermes = std::async(std::launch::async, [] { return LocalAgentScanner::probeHermes(); });
    auto openCode = std::async(std::launch::async, [&] { return LocalAgentScanner::probeOpenCode(*http); });
    auto ollama = std::async(std::launch::async, [&] { return LocalAgentScanner::probeOllama(*http); });
    const Probe agyResult = agyProbe.get(), codexResult = codex.get(), claudeResult = claude.get(),
                hermesResult = hermes.get(), openCodeResult = openCode.get(), ollamaResult = ollama.get();

    for (AgentProfile& agent : result.agents) {
        switch (agent.kind) {
        case AgentKind::antigravity:
            apply(agent, agyResult, now);
            break;
        case AgentKind::codex:
            apply(agent, codexResult, now);
            break;
        case AgentKind::claudeCode:
            apply(agent, claudeResult, now);
            break;
        case AgentKind::hermes:
            apply(agent, hermesResult, now);
            break;
        case AgentKind::opencode:
            apply(agent, openCodeResult, now);
            break;
        case AgentKind::customAI:
            if (agent.id == "ollama") apply(agent, ollamaResult, now);
            break;
        case AgentKind::customAgent:
            if (agent.manifestID) applyManifest(agent);
            break;
        default:
            if (isGenericKind(agent.kind)) {
                const Probe generic = LocalAgentScanner::probeGeneric(agent.kind, agent.displayName);
                const std::string oldVersion = agent.version;
                apply(agent, generic, now);
                if (generic.binaryPath.empty()) agent.version = oldVersion; // no program: nothing new to say
            }
            break;
        }
    }
    return result;
}

} // namespace zerva::LocalAgentScan
