#pragma once
// The stores behind NativeSessionReader's frame, one group per agent product. A listing takes the agent id
// and, where it has one, the folder filter already normalised (empty: none); it returns summaries in the
// store's order within the store's cap and never fails. A load takes the id as the caller gave it, refuses
// ids it cannot use safely and returns none when it knows nothing. Nothing here writes to the agents'
// files. Any thread; the only shared state is the Codex rollout cache.
#include "core/models/PylonSession.hpp"
#include "core/storage/SessionStore.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::NativeSessionReader {

struct IndexCandidate;

// Claude Code: JSON Lines transcripts under ~/.claude/projects, projects in ~/.claude.json.
inline constexpr size_t kClaudeListingCap = 150;
// With `indexCandidates`, the listed transcripts are added to it (TranscriptIndexer::prefetch).
std::vector<PylonSession> listClaudeSessions(const std::string& agentID, const std::string& cwdFilter,
                                             std::vector<IndexCandidate>* indexCandidates = nullptr);
std::optional<PylonSession> quickSummarizeClaudeFile(const std::filesystem::path& file, Timestamp mtime,
                                                     const std::string& agentID);
// The messages of the transcript's newest kLoadWindowBytes (TranscriptPages.hpp); a line that does not
// decode or parse is passed over and the rest loads.
std::optional<std::vector<PylonMessage>> loadClaudeMessages(const std::string& sessionID);
// One page of the whole transcript, cut from its line index (loadTranscriptPage).
std::optional<SessionStore::MessagePage> loadClaudeMessagePage(const std::string& sessionID, int64_t limit,
                                                               int64_t offset, std::string_view order);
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
// The rollout's messages, read from its newest kLoadWindowBytes; snapshots are cached for rollouts of at
// most kCachedRolloutBytes, so the cache holds little however large the rollouts grow.
inline constexpr uint64_t kCachedRolloutBytes = 8u << 20;
std::optional<std::vector<PylonMessage>> parseCodexRollout(const std::filesystem::path& file);
bool isCodexBoilerplateUserMessage(const std::string& trimmedText);
std::vector<std::string> readCodexThreadWorkspaces(const std::optional<std::string>& homeDirectory);
std::vector<std::string> readCodexProjectRoots();
std::vector<std::string> readCodexConfigProjects();

// Antigravity: three summaries databases ~/.gemini/antigravity{,-cli,-ide}/conversation_summaries.db, the
// transcripts under ~/.gemini/antigravity/brain, registered projects in ~/.gemini/config/projects.
inline constexpr int kAntigravityRowsPerDatabase = 300;
inline constexpr size_t kAntigravityTranscriptOnlyCap = 40;
std::vector<PylonSession> listAntigravitySessions(const std::string& agentID);
// The id may carry "antigravity-"; none for an unsafe id or one whose transcript lies outside the brain.
std::optional<std::vector<PylonMessage>> loadAntigravityMessages(const std::string& conversationID);
std::optional<std::vector<PylonMessage>> parseAntigravityTranscript(const std::filesystem::path& file);
// The transcripts of the newest 64 listed conversations that have one (TranscriptIndexer::prefetch).
std::vector<IndexCandidate> antigravityIndexCandidates(const std::vector<PylonSession>& listed);
std::optional<SessionStore::MessagePage> loadAntigravityMessagePage(const std::string& conversationID,
                                                                    int64_t limit, int64_t offset,
                                                                    std::string_view order);
// The first line of the first user request in the transcript's head, at most 60 characters.
std::optional<std::string> quickAntigravityTranscriptTitle(const std::filesystem::path& file);
// The text between the first "<tag>" and the next "</tag>", untrimmed; none when either is missing.
std::optional<std::string> extractXMLTag(std::string_view tag, std::string_view text);
// The folders of a JSON array of paths or file URLs, normalised, empties dropped; [] for anything else.
std::vector<std::string> parseAllWorkspaceURIs(std::string_view text);
// Every folder of the three databases' rows, newest row first per database (repeats kept).
std::vector<std::string> readAntigravityDBWorkspaces(const std::optional<std::string>& homeDirectory);
// Registered projects' folders (and git folders), in the desktop app's project order, then by path.
std::vector<std::string> readAntigravityRegisteredProjects(const std::optional<std::string>& homeDirectory);

// Hermes: sessions and messages in ~/.hermes/state.db, registered projects in ~/.hermes/projects.db.
inline constexpr int kHermesListingCap = 600;
inline constexpr int kHermesFilteredListingCap = 300;
std::vector<PylonSession> listHermesSessions(const std::string& agentID, const std::string& cwdFilter);
// The id is only bound as a statement parameter. None when no message is visible.
std::optional<std::vector<PylonMessage>> loadHermesMessages(const std::string& sessionID);
// Session folders, most recently active first.
std::vector<std::string> readHermesSessionWorkspaces(const std::optional<std::string>& homeDirectory);
// Unarchived projects' primary folders, newest first, then the project folders, newest first.
std::vector<std::string> readHermesRegisteredProjects(const std::optional<std::string>& homeDirectory);

// OpenCode: sessions, messages and message parts in ~/.local/share/opencode/opencode.db.
inline constexpr int kOpenCodeListingCap = 300;
std::vector<PylonSession> listOpenCodeSessions(const std::string& agentID);
// The id is only bound as a statement parameter. None when no message results.
std::optional<std::vector<PylonMessage>> loadOpenCodeMessages(const std::string& sessionID);

// The Codex desktop app's prompt queue ~/.codex/queue_1.sqlite: the prompt text of one payload cell
// (JSON or plain text), "" when there is none.
std::string extractQueuedPromptText(std::string_view payload);

} // namespace zerva::NativeSessionReader
