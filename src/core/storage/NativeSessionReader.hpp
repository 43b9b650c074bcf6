#pragma once
// Read-only access to the agents' own history stores ("native" sessions). The path normaliser and the
// session id test are real; no agent's store is read yet, so every lookup finds nothing. Any thread.
#include "core/models/AgentKind.hpp"
#include "core/models/PylonSession.hpp"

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

// The kind's conversations (no messages; externalSessionID equals id), filtered by normalised folder.
std::vector<PylonSession> listSessions(AgentKind kind, const std::string& agentID,
                                       const std::optional<std::string>& cwdFilter);
// The conversation whose id or externalSessionID is `sessionID`, looked up in the kind's store first.
std::optional<PylonSession> findSession(const std::string& sessionID, AgentKind kind, const std::string& agentID);
// A non-empty message list, or none.
std::optional<std::vector<PylonMessage>> loadMessages(const std::string& sessionID, AgentKind kind);
bool isDesktopSessionActivelyRunning(const std::string& sessionID, AgentKind kind);
std::vector<std::string> discoveredWorkspaces(AgentKind kind);
std::vector<NativeQueuedPrompt> loadQueuedPrompts(const std::string& sessionID, AgentKind kind);
// "" when no file is known.
std::string desktopSessionFileFingerprint(const std::string& sessionID, AgentKind kind);
std::string nativeSessionIndexFingerprint(AgentKind kind);

} // namespace zerva::NativeSessionReader
