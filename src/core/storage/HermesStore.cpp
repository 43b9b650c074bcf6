// The Hermes store: sessions and messages of ~/.hermes/state.db, registered projects of
// ~/.hermes/projects.db. Exclusions, order and limits are all left to the database.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "platform/Text.hpp"

namespace zerva::NativeSessionReader {
namespace {

// The one place that names the sessions database: the listing, the message loader and the
// workspace reader all build its path here from whatever home folder they were given.
std::string stateDatabase(const std::string& home) {
    return home + "/.hermes/state.db";
}

// The order of the columns is a contract: listHermesSessions reads them by position (0 id, 1
// title, 2 folder, 3 time, 4 message count, 5 model). The text ends inside the WHERE clause so
// that listingStatement can go on with "AND". A NULL hidden or archived counts as 0, so such a row
// is listed, while a NULL message_count counts as no messages and drops it.
const char* const kListingColumns =
    "SELECT id, coalesce(nullif(title,''), nullif(display_name,''), ''), coalesce(cwd, ''),\n"
    "       coalesce(last_activity_at, ended_at, started_at), coalesce(message_count, 0), coalesce(model, "
    "'')\n"
    "FROM sessions\n"
    "WHERE coalesce(hidden, 0) = 0 AND coalesce(archived, 0) = 0 AND coalesce(message_count, 0) > 0\n";

std::string listingStatement(bool filtered) {
    std::string sql = kListingColumns;
    // The filtered form has two placeholders that the caller must bind, the folder itself and a
    // LIKE pattern; the other form has none. SQL sees a single backslash as the escape character,
    // which lets the pattern hold a literal "%" or "_". Without a filter, sessions that have no
    // folder or ran below a ".hermes" folder are left out.
    sql += filtered ? "  AND (cwd = ? OR cwd LIKE ? ESCAPE '\\')\n"
                    : "  AND coalesce(cwd, '') <> '' AND cwd NOT LIKE '%/.hermes/%'\n";
    sql += "ORDER BY coalesce(last_activity_at, ended_at, started_at) DESC\nLIMIT ";
    return sql + std::to_string(filtered ? kHermesFilteredListingCap : kHermesListingCap) + ";";
}

PylonMessage::Role roleOf(const std::string& role) {
    const std::string lower = Text::lowercase(role);
    if (lower == "user") return PylonMessage::Role::user;
    if (lower == "tool") return PylonMessage::Role::tool;
    if (lower == "reasoning") return PylonMessage::Role::reasoning;
    if (lower == "system") return PylonMessage::Role::system;
    // Whatever is not matched above, an empty role included, becomes an assistant message, so no
    // row is lost over its role.
    return PylonMessage::Role::assistant;
}

// Non-empty normalised folders of the statement's first column, appended in row order.
void appendFolders(Statement& statement, std::vector<std::string>& folders) {
    while (statement.step()) {
        // Rows are not compared with each other: two spellings that normalise to the same folder
        // give two entries.
        std::string folder = normalizePath(statement.text(0).value_or(""));
        if (!folder.empty()) folders.push_back(std::move(folder));
    }
}

} // namespace

std::vector<PylonSession> listHermesSessions(const std::string& agentID, const std::string& cwdFilter) {
    const std::string home = homeFolder();
    const bool filtered = !cwdFilter.empty();
    return twoPassQuery<std::vector<PylonSession>>(stateDatabase(home), [&](sqlite3* db) {
        std::vector<PylonSession> sessions;
        Statement statement(db, listingStatement(filtered));
        if (!statement.ok()) return sessions;
        if (filtered) {
            // Parameters count from 1, whereas the columns read below count from 0.
            statement.bind(1, cwdFilter);
            statement.bind(2, belowFolderPattern(cwdFilter));
        }
        const Timestamp now = Dates::now();
        while (statement.step()) {
            const std::string id = statement.text(0).value_or("");
            // Messages are looked up by session id, so a row without one could not be opened. The
            // LIMIT has already counted it, so the list may end up shorter than the cap.
            if (id.empty()) continue;
            std::string cwd = normalizePath(statement.text(2).value_or(""));
            if (cwd.empty()) cwd = home;
            const Timestamp time = databaseTime(statement.number(3), now);
            // The statement yields a single time (last activity, else end, else start), so it
            // fills both time arguments.
            PylonSession session = nativeSummary(id, agentID, statement.text(1).value_or(""), std::move(cwd),
                                                 statement.text(5).value_or(""), time, time);
            // The statement only lets counts above 0 through, so the floor of 1 matters when
            // narrowing to 32 bits changes the value: 2147483648 turns into -2147483648 and the
            // revision becomes 1.
            const int64_t count = static_cast<int32_t>(statement.integer(4));
            session.revision = count > 1 ? count : 1;
            sessions.push_back(std::move(session));
        }
        return sessions;
    });
}

std::optional<std::vector<PylonMessage>> loadHermesMessages(const std::string& sessionID) {
    auto messages = twoPassQuery<std::vector<PylonMessage>>(stateDatabase(homeFolder()), [&](sqlite3* db) {
        std::vector<PylonMessage> out;
        Statement statement(
            db, "SELECT role, coalesce(content, ''), coalesce(reasoning, reasoning_content, ''),\n"
                "       coalesce(tool_name, ''), coalesce(tool_call_id, ''), timestamp, "
                "coalesce(display_kind, '')\n"
                "FROM messages\n"
                "WHERE session_id = ? AND coalesce(active, 1) = 1\n"
                "ORDER BY id ASC;");
        if (!statement.ok()) return out;
        statement.bind(1, sessionID);
        const Timestamp now = Dates::now();
        while (statement.step()) {
            // Compared in lower case, so "Hidden" is skipped too; a NULL display_kind reads as ""
            // and the row stays.
            if (Text::lowercase(statement.text(6).value_or("")) == "hidden") continue;
            const PylonMessage::Role role = roleOf(statement.text(0).value_or(""));
            const Timestamp time = databaseTime(statement.number(5), now);
            // Tool rows are handled before the blank check, so one without content is still kept.
            // Only its name, time and call id are carried over; its content and reasoning are not.
            if (role == PylonMessage::Role::tool) {
                std::string name = statement.text(3).value_or("");
                if (name.empty()) name = "tool";
                PylonMessage tool = nativeToolMessage(name, time);
                if (auto callID = statement.text(4); callID && !callID->empty()) tool.toolCallID = *callID;
                out.push_back(std::move(tool));
                continue;
            }
            std::string content = statement.text(1).value_or("");
            std::string reasoning = statement.text(2).value_or("");
            // Either text is enough to keep the row: blank content with some reasoning still makes
            // a message.
            if (Text::isBlank(content) && Text::isBlank(reasoning)) continue;
            std::optional<std::string> kept;
            if (!reasoning.empty()) kept = std::move(reasoning);
            out.push_back(nativeMessage(role, std::move(content), time, std::move(kept)));
        }
        return out;
    });
    // A missing session and one whose rows were all skipped look the same to the caller: nullopt,
    // never an empty list.
    if (messages.empty()) return std::nullopt;
    return messages;
}

std::vector<std::string> readHermesSessionWorkspaces(const std::optional<std::string>& homeDirectory) {
    return twoPassQuery<std::vector<std::string>>(stateDatabase(homeFolder(homeDirectory)), [](sqlite3* db) {
        std::vector<std::string> folders;
        // Grouping gives one row per stored folder, placed by its latest session. Unlike the
        // listing, archived sessions and those without messages count here as well.
        Statement statement(db, "SELECT cwd FROM sessions\n"
                                "WHERE coalesce(hidden, 0) = 0 AND coalesce(cwd, '') <> ''\n"
                                "GROUP BY cwd\n"
                                "ORDER BY MAX(coalesce(last_activity_at, ended_at, started_at)) DESC;");
        appendFolders(statement, folders);
        return folders;
    });
}

std::vector<std::string> readHermesRegisteredProjects(const std::optional<std::string>& homeDirectory) {
    const std::string database = homeFolder(homeDirectory) + "/.hermes/projects.db";
    return twoPassQuery<std::vector<std::string>>(database, [](sqlite3* db) {
        std::vector<std::string> folders;
        // Each statement stands alone: a database without one of the tables still gives the other's rows.
        Statement projects(db, "SELECT primary_path FROM projects WHERE coalesce(archived, 0) = 0 AND "
                               "coalesce(primary_path, '') <> '' ORDER BY created_at DESC;");
        // Project folders come first and the extra ones after them, each group newest first; the
        // two are not merged by date, and a folder found in both tables appears twice.
        appendFolders(projects, folders);
        Statement extra(
            db, "SELECT path FROM project_folders WHERE coalesce(path, '') <> '' ORDER BY added_at DESC;");
        appendFolders(extra, folders);
        return folders;
    });
}

} // namespace zerva::NativeSessionReader
