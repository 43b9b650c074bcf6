#pragma once
// Read-only access to the agents' own history stores ("native" sessions): the Claude Code transcripts, the
// Codex thread database and rollouts, the Antigravity, Hermes and OpenCode databases (NativeStores.hpp),
// the folders those stores know, and the Codex desktop app's prompt queue. Sessions are built afresh on
// every call and never saved; nothing is written to the agents' files. Any thread, also concurrently.
#include "core/models/AgentKind.hpp"
#include "core/models/PylonSession.hpp"
#include "core/storage/SessionStore.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::NativeSessionReader {

// Canonical form of a path text, never fails: trimmed (blank gives ""), a "file://" URL replaced by its
// percent-decoded path, a leading "~" or "~/" expanded to the home folder (SessionStore::expandTilde), and
// trailing "/" removed while more than one character remains. Links, "." and ".." are left alone. Two paths
// are the same folder for the gateway when their normalised forms are equal strings.
std::string normalizePath(std::string_view path);

// True when an outside session id may be used to build a path: the trimmed id is non-empty, has at most 256
// user-perceived characters and contains none of "/", "\", ".." or NUL.
bool isSafeSessionID(std::string_view id);

// A prompt the agent's desktop app has queued for one of its conversations.
struct NativeQueuedPrompt {
    std::string id;
    std::string sessionID;
    std::string text;
    std::string source = "desktop";
    int64_t createdAtMs = 0; // milliseconds since 1970
    int64_t order = 0;
    bool operator==(const NativeQueuedPrompt&) const = default;
};

// The kind's conversations in the store's order and within its cap (no messages; externalSessionID equals
// id), without room sessions; with a filter only those whose folder is the normalised filter or below it.
// With IndexPrefetch::yes (the session list a client is shown), the line indexes of the large listed
// Claude Code and Antigravity transcripts are built ahead on a background worker (TranscriptIndexer), so
// the first page of one is cut from a prebuilt index.
enum class IndexPrefetch { no, yes };
std::vector<PylonSession> listSessions(AgentKind kind, const std::string& agentID,
                                       const std::optional<std::string>& cwdFilter,
                                       IndexPrefetch prefetch = IndexPrefetch::no);
// The conversation whose id or externalSessionID is `sessionID`, looked up in the kind's store first, then
// in every store in turn (found there, it carries that store's default agent id).
std::optional<PylonSession> findSession(const std::string& sessionID, AgentKind kind,
                                        const std::string& agentID);
// A non-empty message list from the kind's reader, else from the first store that knows the id; or none.
std::optional<std::vector<PylonMessage>> loadMessages(const std::string& sessionID, AgentKind kind);
// One page of that same message list (SessionStore::paginateMessages' rules), found the same way. Claude
// Code and Antigravity transcripts are paged from an index of their lines, so a page of a large
// transcript parses only the lines around it; the other stores load the session and cut the page.
std::optional<SessionStore::MessagePage> loadMessagePage(const std::string& sessionID, AgentKind kind,
                                                         int64_t limit, int64_t offset,
                                                         std::string_view order);
// Whether the agent's own program still works on the session: its file changed lately (Claude Code and
// Antigravity 18 s, Codex 25 s) and its last line does not read as a finished turn.
bool isDesktopSessionActivelyRunning(const std::string& sessionID, AgentKind kind);
// The folders the kind's agent has worked in, from its registries and then its listed sessions: normalised,
// each once (the first source wins), existing folders only, never "/tmp" or the home folder, passed through
// WorkspaceFilter::filterUserWorkspaces, at most kDiscoveredWorkspaceCap. Empty for kinds without a store.
inline constexpr size_t kDiscoveredWorkspaceCap = 64;
std::vector<std::string> discoveredWorkspaces(AgentKind kind);
// The prompts the Codex desktop app queued for the thread (`sessionID` with or without "codex-"), in queue
// order; empty for every other kind and when the queue database is missing.
std::vector<NativeQueuedPrompt> loadQueuedPrompts(const std::string& sessionID, AgentKind kind);
// The highest revision recorded in the Codex desktop queue; 0 when there is none.
int64_t codexQueueMaxRevision();
// "<size>:<mtime ms>" of the one file behind the session; "" when no file is known.
std::string desktopSessionFileFingerprint(const std::string& sessionID, AgentKind kind);
// The entries of the kind's index files (database and log, or transcript folder) joined with "|"; a path
// that cannot be examined adds nothing, and "" means nothing to watch.
std::string nativeSessionIndexFingerprint(AgentKind kind);

} // namespace zerva::NativeSessionReader
