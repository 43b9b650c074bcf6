/*
 * Decides which folders count as user projects and builds a matrix of those folders against the
 * enabled agents. Candidate paths come from the agents' native sessions, the configuration and
 * stored sessions; they are normalised, filtered and stripped of folders that merely contain
 * projects. Each remaining folder then gets one summary per agent, with stored and native sessions
 * merged so that a continued conversation counts once. Paths are compared as plain strings, so
 * both sides must have gone through the same normalisation first.
 */
#include "core/discovery/WorkspaceFilter.hpp"

#include "core/discovery/AgentFiles.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionStore.hpp"
#include "core/storage/SpaceIsolation.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace zerva {
namespace {

using Text::startsWith;

// Passed to the session store's list call. The matrix takes its stored sessions from that one
// result, for candidate folders as well as for counts.
constexpr int64_t kRecentStoredSessions = 500;

// Standard folders of the home folder; Videos and Templates are the Linux desktop's own.
constexpr std::array<std::string_view, 13> kHomeStandardFolders = {
    "/Desktop",         "/Documents", "/Downloads", "/Library", "/Applications",
    "/Movies",          "/Music",     "/Pictures",  "/Public",  "/Documents/Default Project",
    "/Documents/Codex", "/Videos",    "/Templates"};

// Matched exactly, because the prefixes below end in "/" and so miss the folder itself. "/var"
// stands only here: "/var/www" passes both lists, while "/var/log/x" is caught by a prefix.
constexpr std::array<std::string_view, 15> kSystemFolders = {
    "/tmp",    "/private/tmp", "/var",          "/private/var", "/var/tmp", "/private/var/tmp",
    "/System", "/Library",     "/Applications", "/usr",         "/bin",     "/sbin",
    "/opt",    "/dev",         "/etc"};

// The last five hold the kernel's, the runtime's and the boot loader's files on Linux.
constexpr std::array<std::string_view, 21> kSystemPrefixes = {
    "/tmp/",     "/private/tmp/",  "/var/tmp/", "/private/var/tmp/",
    "/var/run/", "/var/log/",      "/var/db/",  "/System/",
    "/Library/", "/Applications/", "/usr/",     "/bin/",
    "/sbin/",    "/opt/",          "/dev/",     "/etc/",
    "/proc/",    "/sys/",          "/run/",     "/snap/",
    "/boot/"};

// Appended to the home folder and matched at the start of the path. The folders themselves,
// without the final slash, are refused elsewhere: the dotted ones by the hidden-name test, the
// other two by the standard folders.
constexpr std::array<std::string_view, 13> kHomeDataPrefixes = {
    "/Library/", "/.Trash/",    "/.cache/",  "/.local/",       "/.gemini/", "/.codex/",         "/.claude/",
    "/.hermes/", "/.opencode/", "/.cursor/", "/.antigravity/", "/.zerva/",  "/Documents/Codex/"};

// Matched anywhere in the path, so agent data outside the home folder is caught too, as in
// "/srv/app/.claude/worktrees/x".
constexpr std::array<std::string_view, 8> kAgentDataParts = {
    "/.claude/worktrees", "/.codex/",    "/.cursor/worktrees", "/.gemini/",
    "/.hermes/",          "/.opencode/", "/.git/worktrees",    "/.worktrees"};

// Compared with the last component only: "/srv/app/build" is refused, "/srv/build/app" is not.
constexpr std::array<std::string_view, 5> kBuildFolderNames = {"node_modules", "DerivedData", "Pods",
                                                               "__pycache__", "build"};

// A template because the lists differ in length, which is part of a std::array's type.
template <size_t N> bool anyOf(const std::array<std::string_view, N>& list, auto&& test) {
    return std::any_of(list.begin(), list.end(), test);
}

// A path ending in "/" gives an empty name, which isUserWorkspace refuses.
std::string lastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool lessIgnoringCase(const std::string& a, const std::string& b) {
    return Text::caseFold(a) < Text::caseFold(b);
}

// Uses the same normalisation as the candidate paths, without which the equality and prefix tests
// against home could miss.
std::string homeFolder(const std::optional<std::string>& homeDirectory) {
    return NativeSessionReader::normalizePath(homeDirectory ? *homeDirectory
                                                            : Paths::homeDirectory().string());
}

// Expects both arguments normalised. A path passes only if it is an existing, readable directory
// and no exclusion below matches.
bool isUserWorkspace(const std::string& path, const std::string& home) {
    if (path.empty()) return false;
    std::error_code error;
    // The error_code overload does not throw on a file system error, so a path that cannot be
    // examined counts as no directory.
    if (!std::filesystem::is_directory(path, error) || ::access(path.c_str(), R_OK) != 0) return false;
    if (path == "/" || path == home) return false;
    if (anyOf(kHomeStandardFolders, [&](std::string_view f) { return path == home + std::string(f); }))
        return false;
    if (SpaceIsolation::isPylonSpaceWorkspace(path, home)) return false; // the rooms' own folders
    if (anyOf(kSystemFolders, [&](std::string_view f) { return path == f; })) return false;
    if (anyOf(kSystemPrefixes, [&](std::string_view p) { return startsWith(path, p); })) return false;
    if (anyOf(kHomeDataPrefixes, [&](std::string_view p) { return startsWith(path, home + std::string(p)); }))
        return false;
    if (anyOf(kAgentDataParts, [&](std::string_view part) { return Text::contains(path, part); }))
        return false;
    const std::string name = lastComponent(path);
    if (name.empty() || name.front() == '.') return false;
    if (anyOf(kBuildFolderNames, [&](std::string_view n) { return name == n; })) return false;
    // This test reads a file, so it is left for paths that passed the others.
    return !WorkspaceFilter::isLinkedGitWorktree(path);
}

// A session with its folder normalised once, so the matrix compares plain strings.
struct PlacedSession {
    // Borrowed: the vector that holds the session must outlive this struct and must not move its
    // elements.
    const PylonSession* session;
    std::string folder;
};

// The result points into the argument, so the caller must keep that vector alive; a temporary
// would leave the pointers dangling.
std::vector<PlacedSession> placed(const std::vector<PylonSession>& sessions) {
    std::vector<PlacedSession> out;
    out.reserve(sessions.size());
    for (const PylonSession& session : sessions)
        out.push_back({&session, NativeSessionReader::normalizePath(session.cwd)});
    return out;
}

// Counts distinct conversations of one agent in one folder. With stored sessions A (continuing
// native n1) and B, and native sessions n1 and n2, the ids are A, B and n2, so the count is 3.
// Stored sessions must be walked first, because their external ids decide which native ones are
// skipped.
WorkspaceAgentSummary summarize(const AgentProfile& agent, const std::string& path,
                                const std::vector<PlacedSession>& stored,
                                const std::vector<PlacedSession>& native) {
    std::set<std::string> ids;
    std::set<std::string> storedExternalIDs;
    for (const PlacedSession& placedSession : stored) {
        if (placedSession.folder != path) continue;
        const PylonSession& session = *placedSession.session;
        ids.insert(session.id);
        // An empty external id links to no native session and is left out.
        if (session.externalSessionID && !session.externalSessionID->empty())
            storedExternalIDs.insert(*session.externalSessionID);
    }
    bool hasNative = false;
    for (const PlacedSession& placedSession : native) {
        if (placedSession.folder != path) continue;
        // Set even when the session is not counted below, as the flag tells that native sessions
        // exist, not that they add to the count.
        hasNative = true;
        // A stored session that continues a native one is the same conversation.
        if (!storedExternalIDs.count(placedSession.session->id)) ids.insert(placedSession.session->id);
    }
    WorkspaceAgentSummary summary;
    summary.agentID = agent.id;
    summary.kind = agent.kind;
    summary.displayName = agent.displayName;
    summary.availableModels = agent.availableModels;
    // Guarantees at least one model. With neither list nor default configured, both fields end up
    // as "default"; with a list alone, its first model becomes the default.
    if (summary.availableModels.empty())
        summary.availableModels = {agent.defaultModel.empty() ? std::string("default") : agent.defaultModel};
    summary.defaultModel = agent.defaultModel.empty() ? summary.availableModels.front() : agent.defaultModel;
    summary.sessionCount = static_cast<int64_t>(ids.size());
    summary.hasNativeSessions = hasNative;
    return summary;
}

} // namespace

// The keys must stay in step with from_json below, which requires every one of them.
void to_json(Json& j, const WorkspaceAgentSummary& s) {
    j = Json{{"agentID", s.agentID},
             {"kind", std::string(rawValue(s.kind))},
             {"displayName", s.displayName},
             {"defaultModel", s.defaultModel},
             {"availableModels", s.availableModels},
             {"sessionCount", s.sessionCount},
             {"hasNativeSessions", s.hasNativeSessions}};
}

void from_json(const Json& j, WorkspaceAgentSummary& s) {
    // Decoding fills a local value that is moved out at the end, so a throw halfway leaves the
    // caller's object untouched.
    WorkspaceAgentSummary out;
    out.agentID = strict::reqString(j, "agentID");
    const std::string kind = strict::reqString(j, "kind");
    auto parsed = agentKindFrom(kind);
    // An unknown kind is an error and is not mapped to a fallback kind.
    if (!parsed) throw DecodeError("key \"kind\": unknown agent kind \"" + kind + "\"");
    out.kind = *parsed;
    out.displayName = strict::reqString(j, "displayName");
    out.defaultModel = strict::reqString(j, "defaultModel");
    auto models = strict::optStringArray(j, "availableModels");
    if (!models) throw DecodeError("key \"availableModels\": missing");
    out.availableModels = std::move(*models);
    out.sessionCount = strict::reqInt(j, "sessionCount");
    out.hasNativeSessions = strict::reqBool(j, "hasNativeSessions");
    s = std::move(out);
}

void to_json(Json& j, const WorkspaceMatrixEntry& e) {
    j = Json{{"path", e.path},
             {"name", e.name},
             {"totalSessions", e.totalSessions},
             {"detectedAgentCount", e.detectedAgentCount},
             {"agents", e.agents}};
}

void from_json(const Json& j, WorkspaceMatrixEntry& e) {
    // Built aside for the same reason as the agent summary: a failed decode must not leave a
    // half-filled entry.
    WorkspaceMatrixEntry out;
    out.path = strict::reqString(j, "path");
    out.name = strict::reqString(j, "name");
    out.totalSessions = strict::reqInt(j, "totalSessions");
    out.detectedAgentCount = strict::reqInt(j, "detectedAgentCount");
    const Json* agents = strict::optArray(j, "agents");
    if (!agents) throw DecodeError("key \"agents\": missing");
    // Each element goes through the summary's from_json, so one malformed agent fails the whole
    // entry.
    for (const Json& agent : *agents)
        out.agents.push_back(agent.get<WorkspaceAgentSummary>());
    e = std::move(out);
}

namespace WorkspaceFilter {

// Normalises both paths here, since isUserWorkspace takes that as given.
bool isValidUserWorkspace(const std::string& path, const std::optional<std::string>& homeDirectory) {
    return isUserWorkspace(NativeSessionReader::normalizePath(path), homeFolder(homeDirectory));
}

// In a linked worktree .git is a small file with a line like "gitdir: /srv/app/.git/worktrees/x".
// A submodule also has such a file, but it normally points below "modules", which is why both
// texts are required.
bool isLinkedGitWorktree(const std::string& path) {
    const std::optional<std::string> content =
        AgentFiles::readConfigText(std::filesystem::path(path) / ".git");
    return content && Text::contains(*content, "gitdir:") && Text::contains(*content, "/worktrees/");
}

// A .git file, as in a worktree or submodule, does not count. An error while looking gives false.
bool hasOwnGitDirectory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(path) / ".git", error);
}

// Works in two passes: the first keeps valid, distinct paths in input order, the second drops mere
// containers. With "/srv/code", "/srv/code/a" and "/srv/code/b" kept, "/srv/code" goes; with only
// "/srv/code/a" inside, it stays.
std::vector<std::string> filterUserWorkspaces(const std::vector<std::string>& paths,
                                              const std::optional<std::string>& homeDirectory) {
    const std::string home = homeFolder(homeDirectory);
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const std::string& raw : paths) {
        std::string path = NativeSessionReader::normalizePath(raw);
        // The path is recorded before it is judged, so a refused one that comes again is not
        // tested twice.
        if (path.empty() || !seen.insert(path).second) continue;
        if (isUserWorkspace(path, home)) kept.push_back(std::move(path));
    }
    // A folder that only holds projects is not one itself; the count runs over the whole kept list.
    std::vector<std::string> sorted = kept;
    // Only the copy is sorted; the result follows the order of kept.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> result;
    for (const std::string& folder : kept) {
        // The slash keeps "/srv/code2" from counting as inside "/srv/code".
        const std::string prefix = folder + "/";
        // Paths sharing a prefix stand next to each other once sorted, so the search jumps to the
        // first and the loop reads on from there, stopping at two because more would not change
        // the outcome.
        auto below = std::lower_bound(sorted.begin(), sorted.end(), prefix);
        size_t inside = 0;
        for (; below != sorted.end() && startsWith(*below, prefix) && inside < 2; ++below)
            ++inside;
        // A folder with its own repository is a project even when other projects lie inside it.
        if (inside >= 2 && !hasOwnGitDirectory(folder)) continue;
        result.push_back(folder);
    }
    return result;
}

// Works in three steps: collect and filter candidate folders, place the sessions of each agent,
// then summarise each folder for each agent and rank the results.
std::vector<WorkspaceMatrixEntry> buildWorkspaceMatrix(const ZervaConfig& config,
                                                       const SessionStore& sessionStore) {
    // Points into config.agents, which stays unchanged during the call.
    std::vector<const AgentProfile*> agents;
    for (const AgentProfile& agent : config.agents)
        if (agent.enabled && agent.supportsWorkspaces) agents.push_back(&agent);

    const std::vector<PylonSession> recent =
        sessionStore.list(std::nullopt, std::nullopt, kRecentStoredSessions, 0).items;
    std::vector<std::string> candidates;
    for (const AgentProfile* agent : agents) {
        // Agents of the same kind may bring the same folders; the filter removes the repeats.
        std::vector<std::string> found = NativeSessionReader::discoveredWorkspaces(agent->kind);
        candidates.insert(candidates.end(), found.begin(), found.end());
    }
    candidates.insert(candidates.end(), config.workspaces.begin(), config.workspaces.end());
    // Stored sessions of agents that are disabled or lack workspace support must not bring in
    // folders.
    std::set<std::string> agentIDs;
    for (const AgentProfile* agent : agents)
        agentIDs.insert(agent->id);
    for (const PylonSession& session : recent)
        if (agentIDs.count(session.agentID)) candidates.push_back(session.cwd);
    const std::vector<std::string> workspaces = filterUserWorkspaces(candidates);

    // Normalised once for all agents. These entries point into recent, which lives until the
    // function returns.
    const std::vector<PlacedSession> recentPlaced = placed(recent);
    std::vector<std::vector<PylonSession>> nativeByAgent;
    // Index i means the same agent in agents, nativeByAgent and both placed lists, so each pass of
    // the loop below must push exactly one element to every list, even an empty one.
    std::vector<std::vector<PlacedSession>> storedPlaced, nativePlaced;
    nativeByAgent.reserve(agents.size()); // placed sessions point into these vectors
    for (const AgentProfile* agent : agents) {
        std::vector<PlacedSession> mine;
        for (const PlacedSession& session : recentPlaced)
            if (session.session->agentID == agent->id) mine.push_back(session);
        storedPlaced.push_back(std::move(mine));
        nativeByAgent.push_back(NativeSessionReader::listSessions(agent->kind, agent->id, std::nullopt));
        nativePlaced.push_back(placed(nativeByAgent.back()));
    }

    std::vector<WorkspaceMatrixEntry> entries;
    entries.reserve(workspaces.size());
    for (const std::string& path : workspaces) {
        WorkspaceMatrixEntry entry;
        entry.path = path;
        entry.name = lastComponent(path);
        // Each agent gets a summary, also with no session in this folder; such an agent shows a
        // count of 0.
        for (size_t i = 0; i < agents.size(); ++i)
            entry.agents.push_back(summarize(*agents[i], path, storedPlaced[i], nativePlaced[i]));
        // Agents with native sessions come first, then higher counts, then names regardless of
        // case. Full ties keep the configured order because the sort is stable.
        std::stable_sort(entry.agents.begin(), entry.agents.end(),
                         [](const WorkspaceAgentSummary& a, const WorkspaceAgentSummary& b) {
                             if (a.hasNativeSessions != b.hasNativeSessions) return a.hasNativeSessions;
                             if (a.sessionCount != b.sessionCount) return a.sessionCount > b.sessionCount;
                             return lessIgnoringCase(a.displayName, b.displayName);
                         });
        // Counts of 3, 0 and 2 give a total of 5 and two detected agents.
        for (const WorkspaceAgentSummary& summary : entry.agents) {
            entry.totalSessions += summary.sessionCount;
            if (summary.sessionCount > 0) ++entry.detectedAgentCount;
        }
        entries.push_back(std::move(entry));
    }
    // Busiest folders first; at equal totals the one used by more agents leads, then the name
    // decides. Remaining ties, such as two folders of the same name, keep the filter's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const WorkspaceMatrixEntry& a, const WorkspaceMatrixEntry& b) {
                         if (a.totalSessions != b.totalSessions) return a.totalSessions > b.totalSessions;
                         if (a.detectedAgentCount != b.detectedAgentCount)
                             return a.detectedAgentCount > b.detectedAgentCount;
                         return lessIgnoringCase(a.name, b.name);
                     });
    return entries;
}

} // namespace WorkspaceFilter
} // namespace zerva
