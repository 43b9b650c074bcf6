#pragma once
// Builders of the agents' own stores inside a temporary HOME: Claude Code transcripts, Codex thread
// databases (made with the sqlite3 library) and rollouts, the schemas of the Antigravity, Hermes, OpenCode
// and Codex queue databases, and helpers to set modification times and to
// check that a tree was left byte for byte and time for time as it was.
#include "core/models/PylonSession.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zerva::testing {

// Session ids in listing order, and messages as "role:content".
inline std::vector<std::string> ids(const std::vector<PylonSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions)
        out.push_back(s.id);
    return out;
}

inline std::vector<std::string> contents(const std::vector<PylonMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(std::string(PylonMessage::roleText(m.role)) + ":" + m.content);
    return out;
}

// Sets a file's modification (and access) time to `secondsAgo` before now; negative lies in the future.
inline void setAge(const std::filesystem::path& p, double secondsAgo) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
              std::chrono::nanoseconds(static_cast<int64_t>(secondsAgo * 1e9));
    timespec ts{static_cast<time_t>(at.count() / 1'000'000'000),
                static_cast<long>(at.count() % 1'000'000'000)};
    timespec times[2] = {ts, ts};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + p.string());
}

// Sets a file's modification time to whole Unix seconds.
inline void setMtime(const std::filesystem::path& p, int64_t unixSeconds) {
    timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + p.string());
}

inline std::string jsonLines(const std::vector<Json>& records) {
    std::string text;
    for (const Json& r : records)
        text += r.dump() + "\n";
    return text;
}

// ~/.claude/projects/<project>/<id>.jsonl holding `records`; returns its path.
inline std::filesystem::path writeClaudeTranscript(const std::filesystem::path& home,
                                                   const std::string& project, const std::string& id,
                                                   const std::vector<Json>& records) {
    auto path = home / ".claude" / "projects" / project / (id + ".jsonl");
    std::filesystem::create_directories(path.parent_path());
    writeText(path, jsonLines(records));
    return path;
}

inline Json claudeUser(const Json& content, const std::string& cwd = "", const std::string& time = "") {
    Json r = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
    if (!cwd.empty()) r["cwd"] = cwd;
    if (!time.empty()) r["timestamp"] = time;
    return r;
}

inline Json claudeAssistant(const Json& content, const std::string& time = "") {
    Json r = {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}};
    if (!time.empty()) r["timestamp"] = time;
    return r;
}

// Runs SQL on a database file, creating it; throws with SQLite's message on failure.
inline void execSQL(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("open " + db.string());
    char* error = nullptr;
    int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    if (rc != SQLITE_OK) throw std::runtime_error("sql: " + message + " in " + sql);
}

inline const char* kCodexThreadsSchema = "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT, title TEXT, "
                                         "preview TEXT, first_user_message TEXT, "
                                         "cwd TEXT, recency_at REAL, updated_at REAL, model TEXT, archived "
                                         "INTEGER, attached_thread_parent_id TEXT, "
                                         "source TEXT, rollout_path TEXT);"
                                         "CREATE TABLE project_roots (path TEXT);";

inline const char* kAntigravitySummariesSchema =
    "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, step_count "
    "INTEGER, "
    "last_modified_time TEXT, workspace_uris TEXT, parent_conversation_id TEXT, killed INTEGER);";

inline const char* kHermesStateSchema =
    "CREATE TABLE sessions (id TEXT, title TEXT, display_name TEXT, cwd TEXT, last_activity_at REAL, "
    "ended_at REAL, started_at REAL, message_count INTEGER, model TEXT, hidden INTEGER, archived INTEGER);"
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, reasoning "
    "TEXT, "
    "reasoning_content TEXT, tool_name TEXT, tool_call_id TEXT, timestamp REAL, display_kind TEXT, "
    "active INTEGER);";

inline const char* kHermesProjectsSchema =
    "CREATE TABLE projects (primary_path TEXT, archived INTEGER, created_at REAL);"
    "CREATE TABLE project_folders (path TEXT, added_at REAL);";

inline const char* kOpenCodeSchema =
    "CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_updated REAL, model TEXT, "
    "time_archived REAL, parent_id TEXT);"
    "CREATE TABLE message (id TEXT, session_id TEXT, time_created REAL, data TEXT);"
    "CREATE TABLE part (id TEXT, message_id TEXT, data TEXT);";

inline const char* kCodexQueueSchema =
    "CREATE TABLE queued_items (id TEXT, thread_id TEXT, payload_json TEXT, queue_order INTEGER, "
    "created_at_ms INTEGER);"
    "CREATE TABLE queued_thread_revisions (thread_id TEXT, revision INTEGER);";

// `text` as an SQL string literal.
inline std::string sqlQuoted(const std::string& text) {
    return "'" + Text::replaceAll(text, "'", "''") + "'";
}

// Creates the folders above `db`, then runs `sql` on it.
inline std::filesystem::path makeDatabase(const std::filesystem::path& db, const std::string& sql) {
    std::filesystem::create_directories(db.parent_path());
    execSQL(db, sql);
    return db;
}

// Every file and folder under `root` with its bytes (files) and exact modification time.
inline std::map<std::string, std::pair<std::string, int64_t>> treeState(const std::filesystem::path& root) {
    std::map<std::string, std::pair<std::string, int64_t>> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        state[entry.path().string()] = {entry.is_regular_file() ? readText(entry.path()) : "", mtime};
    }
    return state;
}

} // namespace zerva::testing
