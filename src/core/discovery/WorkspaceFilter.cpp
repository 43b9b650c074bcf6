#include "core/discovery/WorkspaceFilter.hpp"

#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace zerva::WorkspaceFilter {
namespace {

constexpr int64_t kRecentStoredSessions = 500;

std::string lastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isUserWorkspace(const std::string& path, const std::string& home) {
    if (path.empty() || path.front() != '/' || path == "/" || path == home) return false;
    if (lastComponent(path) == "PYLON") return false; // room workspaces are the gateway's own
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool lessIgnoringCase(const std::string& a, const std::string& b) {
    return Text::caseFold(a) < Text::caseFold(b);
}

WorkspaceAgentSummary summarize(const AgentProfile& agent, const std::string& path,
                                const std::vector<PylonSession>& stored,
                                const std::vector<PylonSession>& native) {
    std::set<std::string> ids;
    std::set<std::string> storedExternalIDs;
    for (const PylonSession& session : stored) {
        if (NativeSessionReader::normalizePath(session.cwd) != path) continue;
        ids.insert(session.id);
        if (session.externalSessionID && !session.externalSessionID->empty())
            storedExternalIDs.insert(*session.externalSessionID);
    }
    bool hasNative = false;
    for (const PylonSession& session : native) {
        if (NativeSessionReader::normalizePath(session.cwd) != path) continue;
        hasNative = true;
        // A stored session that continues a native one is the same conversation.
        if (!storedExternalIDs.count(session.id)) ids.insert(session.id);
    }
    WorkspaceAgentSummary summary;
    summary.agentID = agent.id;
    summary.kind = agent.kind;
    summary.displayName = agent.displayName;
    summary.availableModels = agent.availableModels;
    if (summary.availableModels.empty())
        summary.availableModels = {agent.defaultModel.empty() ? std::string("default") : agent.defaultModel};
    summary.defaultModel = agent.defaultModel.empty() ? summary.availableModels.front() : agent.defaultModel;
    summary.sessionCount = static_cast<int64_t>(ids.size());
    summary.hasNativeSessions = hasNative;
    return summary;
}

} // namespace

std::vector<std::string> filterUserWorkspaces(const std::vector<std::string>& paths,
                                              const std::optional<std::string>& homeDirectory) {
    const std::string home =
        NativeSessionReader::normalizePath(homeDirectory ? *homeDirectory : Paths::homeDirectory().string());
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const std::string& raw : paths) {
        std::string path = NativeSessionReader::normalizePath(raw);
        if (path.empty() || !seen.insert(path).second) continue;
        if (isUserWorkspace(path, home)) kept.push_back(std::move(path));
    }
    return kept;
}

std::vector<WorkspaceMatrixEntry> buildWorkspaceMatrix(const ZervaConfig& config,
                                                       const SessionStore& sessionStore) {
    std::vector<AgentProfile> agents;
    for (const AgentProfile& agent : config.agents)
        if (agent.enabled && agent.supportsWorkspaces) agents.push_back(agent);

    const std::vector<PylonSession> recent =
        sessionStore.list(std::nullopt, std::nullopt, kRecentStoredSessions, 0).items;
    std::vector<std::string> candidates;
    for (const AgentProfile& agent : agents) {
        std::vector<std::string> found = NativeSessionReader::discoveredWorkspaces(agent.kind);
        candidates.insert(candidates.end(), found.begin(), found.end());
    }
    candidates.insert(candidates.end(), config.workspaces.begin(), config.workspaces.end());
    for (const PylonSession& session : recent) {
        bool ours = std::any_of(agents.begin(), agents.end(),
                                [&](const AgentProfile& agent) { return agent.id == session.agentID; });
        if (ours) candidates.push_back(session.cwd);
    }
    const std::vector<std::string> workspaces = filterUserWorkspaces(candidates);

    std::vector<std::vector<PylonSession>> storedByAgent, nativeByAgent;
    for (const AgentProfile& agent : agents) {
        std::vector<PylonSession> stored;
        std::copy_if(recent.begin(), recent.end(), std::back_inserter(stored),
                     [&](const PylonSession& session) { return session.agentID == agent.id; });
        storedByAgent.push_back(std::move(stored));
        nativeByAgent.push_back(NativeSessionReader::listSessions(agent.kind, agent.id, std::nullopt));
    }

    std::vector<WorkspaceMatrixEntry> entries;
    for (const std::string& path : workspaces) {
        WorkspaceMatrixEntry entry;
        entry.path = path;
        entry.name = lastComponent(path);
        for (size_t i = 0; i < agents.size(); ++i)
            entry.agents.push_back(summarize(agents[i], path, storedByAgent[i], nativeByAgent[i]));
        std::stable_sort(entry.agents.begin(), entry.agents.end(),
                         [](const WorkspaceAgentSummary& a, const WorkspaceAgentSummary& b) {
                             if (a.hasNativeSessions != b.hasNativeSessions) return a.hasNativeSessions;
                             if (a.sessionCount != b.sessionCount) return a.sessionCount > b.sessionCount;
                             return lessIgnoringCase(a.displayName, b.displayName);
                         });
        for (const WorkspaceAgentSummary& summary : entry.agents) {
            entry.totalSessions += summary.sessionCount;
            if (summary.sessionCount > 0) ++entry.detectedAgentCount;
        }
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const WorkspaceMatrixEntry& a, const WorkspaceMatrixEntry& b) {
                         if (a.totalSessions != b.totalSessions) return a.totalSessions > b.totalSessions;
                         if (a.detectedAgentCount != b.detectedAgentCount)
                             return a.detectedAgentCount > b.detectedAgentCount;
                         return lessIgnoringCase(a.name, b.name);
                     });
    return entries;
}

} // namespace zerva::WorkspaceFilter
