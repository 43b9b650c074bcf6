// Watching the agents' own sessions without parsing them: whether the agent's program still works on a
// session (how recently its file changed, and its last line), and fingerprints of a session's file and of
// an agent's session index that change whenever those change.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "platform/Text.hpp"

namespace zerva::NativeSessionReader {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTailBytes = 4096;
constexpr auto kClaudeRecentWindow = std::chrono::seconds(18);
constexpr auto kAntigravityRecentWindow = std::chrono::seconds(18);
constexpr auto kCodexRecentWindow = std::chrono::seconds(25);

fs::path home() {
    return homeFolder();
}

fs::path antigravityTranscript(const std::string& id) {
    return home() / ".gemini" / "antigravity" / "brain" / id / ".system_generated" / "logs" /
           "transcript.jsonl";
}

// The database's write-ahead log when it exists, else the database.
fs::path logOrDatabase(const fs::path& database) {
    fs::path wal = database.string() + "-wal";
    std::error_code ec;
    return fs::exists(wal, ec) ? wal : database;
}

// The one file behind a session, for the kinds that have one; `id` is trimmed and non-empty.
std::optional<fs::path> sessionFile(const std::string& id, AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity: {
        std::string rest = withoutAgentPrefix(id, kind);
        if (!isSafeSessionID(rest)) return std::nullopt;
        return antigravityTranscript(rest);
    }
    case AgentKind::claudeCode:
        return findInTree(home() / ".claude" / "projects", withoutAgentPrefix(id, kind) + ".jsonl",
                          /*suffixMatch=*/false);
    case AgentKind::codex:
        return findCodexRolloutFile(withoutAgentPrefix(id, kind));
    case AgentKind::hermes:
        return logOrDatabase(home() / ".hermes" / "state.db");
    case AgentKind::opencode:
        return logOrDatabase(home() / ".local" / "share" / "opencode" / "opencode.db");
    default:
        return std::nullopt;
    }
}

// Whether the file changed less than `window` ago (a time in the future counts as recent). Only a regular
// file can be a session's transcript.
bool recentlyModified(const fs::path& file, std::chrono::seconds window, Timestamp now) {
    if (!isRegularFile(file)) return false;
    auto attributes = fileAttributes(file);
    return attributes && attributes->modified && now - *attributes->modified < window;
}

std::optional<std::string> lastLine(const fs::path& file) {
    const std::string tail = readTailString(file, kTailBytes);
    const auto lines = splitAllLineBreaks(tail);
    if (lines.empty()) return std::nullopt;
    return std::string(lines.back());
}

} // namespace

bool isDesktopSessionActivelyRunning(const std::string& sessionID, AgentKind kind) {
    const std::string id = Text::trim(sessionID);
    if (id.empty()) return false;
    const Timestamp now = Dates::now();
    switch (kind) {
    case AgentKind::antigravity: {
        auto file = sessionFile(id, kind);
        return file && recentlyModified(*file, kAntigravityRecentWindow, now);
    }
    case AgentKind::claudeCode: {
        auto file = sessionFile(id, kind);
        if (!file || !recentlyModified(*file, kClaudeRecentWindow, now)) return false;
        auto line = lastLine(*file);
        if (!line) return false;
        return !Text::contains(*line, "\"type\":\"assistant\"") || Text::contains(*line, "\"tool_use\"");
    }
    case AgentKind::codex: {
        auto file = sessionFile(id, kind);
        if (!file || !recentlyModified(*file, kCodexRecentWindow, now)) return false;
        auto line = lastLine(*file);
        if (!line) return false;
        return !Text::contains(*line, "\"task_complete\"") && !Text::contains(*line, "\"turn_aborted\"");
    }
    default:
        return false;
    }
}

std::string desktopSessionFileFingerprint(const std::string& sessionID, AgentKind kind) {
    const std::string id = Text::trim(sessionID);
    if (id.empty()) return "";
    auto file = sessionFile(id, kind);
    if (!file) return "";
    auto attributes = fileAttributes(*file);
    return attributes ? fingerprintEntry(*attributes) : "";
}

std::string nativeSessionIndexFingerprint(AgentKind kind) {
    const std::string h = home().string();
    std::vector<std::string> paths;
    switch (kind) {
    case AgentKind::antigravity:
        paths = {h + "/.gemini/antigravity/conversation_summaries.db",
                 h + "/.gemini/antigravity/conversation_summaries.db-wal", h + "/.gemini/antigravity/brain"};
        break;
    case AgentKind::codex:
        if (auto database = newestCodexStateDB(std::nullopt)) paths = {*database, *database + "-wal"};
        break;
    case AgentKind::hermes:
        paths = {h + "/.hermes/state.db", h + "/.hermes/state.db-wal"};
        break;
    case AgentKind::opencode:
        paths = {h + "/.local/share/opencode/opencode.db", h + "/.local/share/opencode/opencode.db-wal"};
        break;
    case AgentKind::claudeCode:
        paths = {h + "/.claude/projects"};
        break;
    default:
        break;
    }
    std::vector<std::string> entries;
    for (const std::string& path : paths)
        if (auto attributes = fileAttributes(path)) entries.push_back(fingerprintEntry(*attributes));
    return Text::join(entries, "|");
}

} // namespace zerva::NativeSessionReader
