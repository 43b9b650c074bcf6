// The folders an agent has worked in, gathered from its own registries and then from the folders of its
// listed sessions, checked and passed through the workspace filter.
#include "core/discovery/WorkspaceFilter.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"

#include <filesystem>
#include <set>

namespace zerva::NativeSessionReader {
namespace {

using FolderReader = std::vector<std::string> (*)();

std::vector<std::string> antigravityDB() {
    return readAntigravityDBWorkspaces(std::nullopt);
}
std::vector<std::string> antigravityProjects() {
    return readAntigravityRegisteredProjects(std::nullopt);
}
std::vector<std::string> codexThreads() {
    return readCodexThreadWorkspaces(std::nullopt);
}
std::vector<std::string> hermesSessions() {
    return readHermesSessionWorkspaces(std::nullopt);
}
std::vector<std::string> hermesProjects() {
    return readHermesRegisteredProjects(std::nullopt);
}
std::vector<std::string> claudeSubdirs() {
    return readClaudeProjectSubdirWorkspaces(std::nullopt);
}
std::vector<std::string> claudeProjects() {
    return readClaudeRegisteredProjects(std::nullopt);
}

// The registry readers of a kind, in the order they are consulted; none for a kind without a store.
std::optional<std::vector<FolderReader>> registryReaders(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
        return std::vector<FolderReader>{antigravityDB, antigravityProjects};
    case AgentKind::codex:
        return std::vector<FolderReader>{codexThreads, readCodexProjectRoots, readCodexConfigProjects};
    case AgentKind::hermes:
        return std::vector<FolderReader>{hermesSessions, hermesProjects};
    case AgentKind::claudeCode:
        return std::vector<FolderReader>{claudeSubdirs, claudeProjects};
    case AgentKind::opencode:
        return std::vector<FolderReader>{};
    default:
        return std::nullopt;
    }
}

// One call's candidates: each existing folder once, in the order first seen.
class Candidates {
public:
    explicit Candidates(std::string home) : home_(std::move(home)) {}

    void appendIfValid(const std::string& candidate) {
        std::string path = normalizePath(candidate);
        if (path.empty() || path == "/tmp" || path == "/private/tmp" || path == home_) return;
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) return;
        if (!accepted_.insert(path).second) return;
        list_.push_back(std::move(path));
    }
    const std::vector<std::string>& list() const { return list_; }

private:
    std::string home_;
    std::set<std::string> accepted_;
    std::vector<std::string> list_;
};

} // namespace

std::vector<std::string> discoveredWorkspaces(AgentKind kind) {
    auto readers = registryReaders(kind);
    if (!readers) return {};
    Candidates candidates(homeFolder());
    for (FolderReader reader : *readers)
        for (const std::string& folder : reader())
            candidates.appendIfValid(folder);
    for (const PylonSession& session : listSessions(kind, std::string(defaultID(kind)), std::nullopt))
        candidates.appendIfValid(session.cwd);
    std::vector<std::string> folders = WorkspaceFilter::filterUserWorkspaces(candidates.list());
    if (folders.size() > kDiscoveredWorkspaceCap) folders.resize(kDiscoveredWorkspaceCap);
    return folders;
}

} // namespace zerva::NativeSessionReader
