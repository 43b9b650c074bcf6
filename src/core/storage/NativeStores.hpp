#pragma once
// The stores behind NativeSessionReader's frame, one group per agent product. A listing takes the agent id
// and, where it has one, the folder filter already normalised (empty: none); it returns summaries in the
// store's order within the store's cap and never fails. A load takes the id as the caller gave it, refuses
// ids it cannot use safely and returns none when it knows nothing. Nothing here writes to the agents'
// files. Any thread; the only shared state is the Codex rollout cache.
#include "core/models/PylonSession.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zerva::NativeSessionReader {

// Claude Code: JSON Lines transcripts under ~/.claude/projects, projects in ~/.claude.json.
inline constexpr size_t kClaudeListingCap = 150;
std::vector<PylonSession> listClaudeSessions(const std::string& agentID, const std::string& cwdFilter);
std::optional<PylonSession> quickSummarizeClaudeFile(const std::filesystem::path& file, Timestamp mtime,
                                                     const std::string& agentID);
std::optional<std::vector<PylonMessage>> loadClaudeMessages(const std::string& sessionID);
std::optional<std::string> extractClaudeCwd(const std::filesystem::path& file);
// Working folders of the newest transcripts, one per project subfolder, newest first (repeats kept).
std::vector<std::string> readClaudeProjectSubdirWorkspaces(const std::optional<std::string>& homeDirectory);
// The keys of "projects" in ~/.claude.json, normalised.
std::vector<std::string> readClaudeRegisteredProjects(const std::optional<std::string>& homeDirectory);

// Codex: thread database ~/.codex/state_*.sqlite, rollouts under ~/.codex/sessions, ~/.codex/config.toml.
inline constexpr int kCodexListingCap = 300;
std::optional<std::string> newestCodexStateDB(const std::optional<std::string>& homeDirectory);
std::vector<PylonSession> listCodexSessions(const std::string& agentID, const std::string& cwdFilter);
// None for an empty thread id: every file name ends with "" + ".jsonl".
std::optional<std::filesystem::path> findCodexRolloutFile(const std::string& threadID);
std::optional<std::vector<PylonMessage>> loadCodexMessages(const std::string& threadID);
std::optional<std::vector<PylonMessage>> parseCodexRollout(const std::filesystem::path& file);
bool isCodexBoilerplateUserMessage(const std::string& trimmedText);
std::vector<std::string> readCodexThreadWorkspaces(const std::optional<std::string>& homeDirectory);
std::vector<std::string> readCodexProjectRoots();
std::vector<std::string> readCodexConfigProjects();

// The database stores (Antigravity, Hermes, OpenCode) are not read yet: they answer nothing.
std::vector<PylonSession> listAntigravitySessions(const std::string& agentID);
std::optional<std::vector<PylonMessage>> loadAntigravityMessages(const std::string& conversationID);
std::vector<PylonSession> listHermesSessions(const std::string& agentID, const std::string& cwdFilter);
std::optional<std::vector<PylonMessage>> loadHermesMessages(const std::string& sessionID);
std::vector<PylonSession> listOpenCodeSessions(const std::string& agentID);
std::optional<std::vector<PylonMessage>> loadOpenCodeMessages(const std::string& sessionID);

} // namespace zerva::NativeSessionReader
