// The Codex store: threads from the newest thread database, messages from the thread's rollout (parsed
// rollouts cached while their size, time and file number stay the same), and the folders Codex knows.
#include "core/adapters/CodexWorkMedia.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "core/storage/TranscriptPages.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <set>

namespace zerva::NativeSessionReader {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTitleLength = 80;
constexpr size_t kRolloutCacheLimit = 6;

// One parsed rollout and the attributes it was parsed at.
struct CodexRolloutSnapshot {
    uint64_t size = 0;
    int64_t modifiedNanos = 0;
    uint64_t inode = 0;
    std::vector<PylonMessage> messages;
};

// The one cache of the process: rollouts are large and reloaded on every poll of an open session.
RecentCache<CodexRolloutSnapshot>& rolloutCache() {
    static RecentCache<CodexRolloutSnapshot> cache(kRolloutCacheLimit);
    return cache;
}

// The loop returns on its first pass, so the title is the first line that splitLines yields. A
// NULL column, or text that yields no line, gives an empty title. The cut comes before the trim,
// so leading spaces count toward the limit.
std::string rowTitle(const std::optional<std::string>& column) {
    if (!column) return "";
    for (std::string_view line : splitLines(*column))
        return Text::trim(Text::graphemePrefix(line, kTitleLength));
    return "";
}

// Both variants select the same five columns in the same order (id, title, folder, time, model),
// because listCodexSessions reads either one by index. The primary form names columns the fallback
// does without, such as name, preview and recency_at. A database that lacks one of them fails to
// prepare it and gets the fallback.
std::string listingStatement(bool primary, bool filtered) {
    std::string sql;
    if (primary) {
        // nullif turns an empty string into NULL so that coalesce moves on: name '' with title
        // 'Fix' gives 'Fix'. In the same way a recency_at of 0 counts as unset and updated_at is
        // used.
        sql = "SELECT id, coalesce(nullif(name, ''), nullif(title, ''), nullif(preview, ''), "
              "nullif(first_user_message, '')), cwd, coalesce(nullif(recency_at, 0), updated_at), "
              "coalesce(model, '') FROM threads WHERE coalesce(archived, 0) = 0 "
              "AND attached_thread_parent_id IS NULL AND coalesce(source, '') NOT LIKE '{\"subagent\":%' "
              "AND (coalesce(name, '') <> '' OR coalesce(title, '') <> '' OR coalesce(preview, '') <> '' "
              "OR coalesce(first_user_message, '') <> '') ";
    } else {
        // This form does not demand a title or first message, so such a thread is still listed,
        // with a NULL title that rowTitle turns into an empty one.
        sql = "SELECT id, coalesce(nullif(title, ''), nullif(first_user_message, '')), cwd, updated_at, "
              "coalesce(model, '') FROM threads WHERE coalesce(archived, 0) = 0 "
              "AND coalesce(source, '') NOT LIKE '{\"subagent\":%' ";
    }
    // These two placeholders exist in the filtered form alone, so the caller must bind them under
    // the same condition. The ESCAPE clause lets the pattern hold a literal % or _ from a folder
    // name.
    if (filtered) sql += "AND (cwd = ? OR cwd LIKE ? ESCAPE '\\') ";
    // The sort uses the same time expression as the selected column, so the cap cuts off the
    // threads that would be listed last.
    sql +=
        primary ? "ORDER BY coalesce(nullif(recency_at, 0), updated_at) DESC " : "ORDER BY updated_at DESC ";
    return sql + "LIMIT " + std::to_string(kCodexListingCap) + ";";
}

// The image paths in a JSON value, in order of discovery.
std::vector<std::string> pictures(const Json& value) {
    // The seen set lives for this one call. Repeats across separate values are caught by
    // RolloutParse::shown instead.
    std::vector<std::string> found;
    std::set<std::string> seen;
    CodexWorkMedia::collectPaths(value, std::nullopt, found, seen);
    return found;
}

// The state of one rollout parse.
struct RolloutParse {
    std::vector<PylonMessage> messages;
    // Reasoning waits here until the next assistant message with text takes it; a user message
    // discards it.
    std::string pendingReasoning;
    // Image paths met so far in this parse. A picture named by both a tool output and a later
    // event is emitted once, where it came first.
    std::set<std::string> shown;

    // Pieces are joined by newlines, "A" then "B" giving "A\nB". Empty pieces return early so that
    // they add no blank lines.
    void addReasoning(const std::string& text) {
        if (text.empty()) return;
        if (!pendingReasoning.empty()) pendingReasoning += "\n";
        pendingReasoning += text;
    }
    // Each new path becomes an assistant message of its own. Pending reasoning is left alone, so
    // it still reaches the next assistant message with text.
    void showPictures(const Json& value, Timestamp time) {
        for (const std::string& path : pictures(value))
            if (shown.insert(path).second)
                messages.push_back(
                    nativeMessage(PylonMessage::Role::assistant, "@image:<" + path + ">", time));
    }
    // Folds a content array into at most one message, keeping the order of its parts: an item with
    // text "Look" and the new picture /a.png becomes "Look\n@image:</a.png>". Roles other than
    // user and assistant produce nothing.
    void message(const Json& payload, Timestamp time) {
        std::vector<std::string> lines;
        if (const Json* content = loose::array(payload, "content")) {
            for (const Json& item : *content) {
                if (!item.is_object()) continue;
                if (auto text = loose::string(item, "text"); text && !text->empty()) lines.push_back(*text);
                for (const std::string& path : pictures(item))
                    if (shown.insert(path).second) lines.push_back("@image:<" + path + ">");
            }
        }
        std::string text = Text::trim(Text::join(lines, "\n"));
        // Returning here leaves pendingReasoning as it is, so an empty message does not use up
        // reasoning meant for a later one.
        if (text.empty()) return;
        const std::string role = Text::lowercase(loose::string(payload, "role").value_or(""));
        if (role == "user") {
            if (isCodexBoilerplateUserMessage(text)) return;
            // Reasoning still waiting at this point belongs to the turn before. Without the clear
            // it would be attached to the answer to this new prompt.
            pendingReasoning.clear();
            messages.push_back(nativeMessage(PylonMessage::Role::user, std::move(text), time));
        } else if (role == "assistant") {
            std::optional<std::string> reasoning;
            if (!pendingReasoning.empty()) reasoning = std::move(pendingReasoning);
            // A moved-from string has an unspecified value, so it is cleared explicitly before
            // addReasoning tests it again.
            pendingReasoning.clear();
            messages.push_back(
                nativeMessage(PylonMessage::Role::assistant, std::move(text), time, reasoning));
        }
    }
    // Sorts one rollout line by its outer type and then by its payload type, both compared in
    // lower case. Combinations not named here are ignored, so new record kinds do not stop the
    // parse.
    void record(const Json& record) {
        const std::string kind = Text::lowercase(loose::string(record, "type").value_or(""));
        // Stands in for a missing payload. It is static because the reference below must bind to
        // an object that outlives the expression, and lookups in it simply find nothing.
        static const Json kEmpty = Json::object();
        const Json* payloadMember = loose::object(record, "payload");
        const Json& payload = payloadMember ? *payloadMember : kEmpty;
        const std::string type = Text::lowercase(loose::string(payload, "type").value_or(""));
        // A record without a readable timestamp is given the moment of parsing.
        const Timestamp time = parseFlexibleDate(loose::string(record, "timestamp")).value_or(Dates::now());
        if (kind == "response_item") {
            if (type == "message") {
                message(payload, time);
            } else if (type == "reasoning") {
                std::vector<std::string> texts;
                if (const Json* summary = loose::array(payload, "summary"))
                    for (const Json& item : *summary)
                        if (auto text = loose::string(item, "text")) texts.push_back(*text);
                addReasoning(Text::join(texts, "\n"));
            } else if (type == "function_call" || type == "custom_tool_call") {
                // The call appears as its own message under the tool's name, or "tool" when it has
                // none. Reasoning gathered before it stays pending for the assistant text that
                // follows.
                messages.push_back(nativeToolMessage(loose::string(payload, "name").value_or("tool"), time));
            } else if (type == "function_call_output" || type == "custom_tool_call_output" ||
                       type == "image_generation_call") {
                showPictures(payload, time);
            }
        } else if (kind == "event_msg") {
            if (type == "agent_reasoning") {
                addReasoning(loose::string(payload, "text").value_or(""));
            } else if (type == "view_image" || type == "view_image_tool_call" || type == "image_generation") {
                showPictures(payload, time);
            }
        }
    }
};

} // namespace

// Looks only at files directly inside .codex whose names start with state_ and end in .sqlite, and
// returns the one modified last. The result is empty when the folder cannot be opened or holds no
// such file.
std::optional<std::string> newestCodexStateDB(const std::optional<std::string>& homeDirectory) {
    struct Candidate {
        fs::path path;
        std::string name;
        Timestamp mtime;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(fs::path(homeFolder(homeDirectory)) / ".codex", ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Comparing the whole extension also leaves out SQLite's side files: state_5.sqlite-wal
        // has the extension ".sqlite-wal".
        if (!Text::startsWith(name, "state_") || it->path().extension() != ".sqlite") continue;
        // A file whose time cannot be read stays a candidate but sorts behind those with a known
        // time.
        candidates.push_back({it->path(), name, modificationTime(it->path()).value_or(Timestamp::min())});
    }
    if (candidates.empty()) return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.mtime != b.mtime) return a.mtime > b.mtime;
        // Equal times are settled by name with numbers compared by value, so state_10.sqlite comes
        // before state_9.sqlite, which plain byte order would reverse.
        return Text::compareNatural(a.name, b.name) > 0;
    });
    return candidates.front().path.string();
}

std::vector<PylonSession> listCodexSessions(const std::string& agentID, const std::string& cwdFilter) {
    auto database = newestCodexStateDB(std::nullopt);
    if (!database) return {};
    const bool filtered = !cwdFilter.empty();
    const std::string home = homeFolder();
    // The list is created inside the callback, so if the query is run a second time it starts
    // empty and rows are not doubled.
    return twoPassQuery<std::vector<PylonSession>>(*database, [&](sqlite3* db) {
        std::vector<PylonSession> sessions;
        Statement primary(db, listingStatement(true, filtered));
        // Declared outside the if block because statement may point into it during the whole row
        // loop. It stays empty unless the primary form fails to prepare.
        std::optional<Statement> fallback;
        Statement* statement = &primary;
        if (!primary.ok()) {
            fallback.emplace(db, listingStatement(false, filtered));
            if (!fallback->ok()) return sessions;
            statement = &*fallback;
        }
        // The first placeholder takes the folder itself, the second the LIKE pattern for folders
        // below it.
        if (filtered) {
            statement->bind(1, cwdFilter);
            statement->bind(2, belowFolderPattern(cwdFilter));
        }
        // Taken once, so that every row's time is converted against the same moment.
        const Timestamp now = Dates::now();
        while (statement->step()) {
            auto id = statement->text(0);
            if (!id || id->empty()) continue;
            std::string cwd = normalizePath(statement->text(2).value_or(""));
            // A thread stored without a folder is listed under the home folder.
            if (cwd.empty()) cwd = home;
            const Timestamp time = databaseTime(statement->number(3), now);
            sessions.push_back(nativeSummary(*id, agentID, rowTitle(statement->text(1)), std::move(cwd),
                                             statement->text(4).value_or(""), time, time));
        }
        return sessions;
    });
}

// Rollouts are matched by the end of their file name. An empty id would leave just ".jsonl" as the
// suffix and match any rollout, hence the early return.
std::optional<fs::path> findCodexRolloutFile(const std::string& threadID) {
    if (threadID.empty()) return std::nullopt;
    return findInTree(fs::path(homeFolder()) / ".codex" / "sessions", threadID + ".jsonl",
                      /*suffixMatch=*/true);
}

// Tries the rollout path stored in the database first. If there is no database, row, file or
// message on that route, it searches the sessions folder by id.
std::optional<std::vector<PylonMessage>> loadCodexMessages(const std::string& threadID) {
    const std::string id = withoutAgentPrefix(threadID, AgentKind::codex);
    // An empty id would match every rollout; an unsafe one is no id Codex gives out.
    if (id.empty() || !isSafeSessionID(id)) return std::nullopt;
    if (auto database = newestCodexStateDB(std::nullopt)) {
        const std::string rollout = twoPassQuery<std::string>(*database, [&](sqlite3* db) {
            Statement statement(db, "SELECT rollout_path FROM threads WHERE id = ? LIMIT 1;");
            // A database without this table or column gives an empty path, which leads on to the
            // file search.
            if (!statement.ok()) return std::string();
            statement.bind(1, id);
            return statement.step() ? statement.text(0).value_or("") : std::string();
        });
        std::error_code ec;
        // The stored path can outlive its file, so it is checked first; the error_code form keeps
        // a failing check from throwing.
        if (!rollout.empty() && fs::is_regular_file(rollout, ec))
            if (auto messages = parseCodexRollout(rollout)) return messages;
    }
    auto file = findCodexRolloutFile(id);
    if (!file) return std::nullopt;
    return parseCodexRollout(*file);
}

// Serves an unchanged rollout from the cache and otherwise parses it line by line, reading at most
// the last kLoadWindowBytes. An unreadable file and one without messages both give an empty
// optional.
std::optional<std::vector<PylonMessage>> parseCodexRollout(const fs::path& file) {
    const auto attributes = fileAttributes(file);
    const std::string key = file.string();
    if (attributes) {
        // All three attributes must match: appending changes the size, and putting another file in
        // place changes the inode. A size or inode that could not be read compares unequal and
        // forces a new parse.
        if (auto snapshot = rolloutCache().get(key); snapshot && snapshot->size == attributes->size &&
                                                     snapshot->modifiedNanos == attributes->modifiedNanos &&
                                                     snapshot->inode == attributes->inode) {
            // Rollouts without messages are cached too, which spares reading them again on each
            // call.
            if (snapshot->messages.empty()) return std::nullopt;
            return std::move(snapshot->messages);
        }
    }
    auto rollout = ReadOnlyFile::open(file);
    if (!rollout) return std::nullopt;
    // The end of the read is fixed here; bytes appended while parsing are left for a later call.
    const uint64_t size = rollout->size();
    // Moves forward to a line start, since a record cut in half would not parse. For a file 500
    // bytes longer than the window, reading begins at the first line start at or after byte 500.
    const uint64_t from = size > kLoadWindowBytes ? lineStartAtOrAfter(*rollout, size - kLoadWindowBytes) : 0;
    RolloutParse parse;
    visitFileLines(*rollout, from, size, [&](std::string_view line, uint64_t) {
        // A line that does not parse, such as a last one still being written, is skipped and the
        // rest is kept.
        if (auto record = parseRecordLine(line)) parse.record(*record);
        return true;
    });
    // Measures the bytes read, not the file's size.
    if (size - from > kCachedRolloutBytes) releaseFreedMemory();
    // The snapshot is keyed by what was read, so a rollout that grew since is parsed again.
    if (attributes && attributes->size && attributes->inode && size <= kCachedRolloutBytes &&
        rollout->inode() == *attributes->inode && size == *attributes->size &&
        rollout->modifiedNanos() == attributes->modifiedNanos)
        rolloutCache().put(key, {size, rollout->modifiedNanos(), rollout->inode(), parse.messages});
    if (parse.messages.empty()) return std::nullopt;
    return std::move(parse.messages);
}

// Recognises context blocks that are recorded under the user role but were not typed as a prompt.
// Only the start is compared, so a prompt quoting a marker further on is kept; the text must
// already be trimmed or leading space would hide the marker.
bool isCodexBoilerplateUserMessage(const std::string& trimmedText) {
    static constexpr std::string_view markers[] = {"<environment_context>", "<permissions instructions>",
                                                   "# AGENTS.md",           "<INSTRUCTIONS>",
                                                   "<collaboration_mode>",  "<user_instructions>"};
    return std::any_of(std::begin(markers), std::end(markers),
                       [&](std::string_view m) { return Text::startsWith(trimmedText, m); });
}

// Gives each stored folder once, ordered by its latest thread: with A used at 100 and 300 and B at
// 200, A comes first. Archived and subagent threads count here, unlike in listCodexSessions.
std::vector<std::string> readCodexThreadWorkspaces(const std::optional<std::string>& homeDirectory) {
    auto database = newestCodexStateDB(homeDirectory);
    if (!database) return {};
    return twoPassQuery<std::vector<std::string>>(*database, [](sqlite3* db) {
        std::vector<std::string> folders;
        Statement statement(db, "SELECT cwd FROM threads WHERE coalesce(cwd, '') <> '' GROUP BY cwd "
                                "ORDER BY MAX(coalesce(nullif(recency_at, 0), updated_at)) DESC;");
        while (statement.step()) {
            std::string folder = normalizePath(statement.text(0).value_or(""));
            if (!folder.empty()) folders.push_back(std::move(folder));
        }
        return folders;
    });
}

std::vector<std::string> readCodexProjectRoots() {
    auto database = newestCodexStateDB(std::nullopt);
    if (!database) return {};
    return twoPassQuery<std::vector<std::string>>(*database, [](sqlite3* db) {
        std::vector<std::string> roots;
        // Higher row ids come first, which for plain inserts means the latest added. The paths are
        // returned as stored, without normalizePath.
        Statement statement(db, "SELECT path FROM project_roots ORDER BY rowid DESC;");
        while (statement.step())
            if (auto path = statement.text(0); path && !path->empty()) roots.push_back(*path);
        return roots;
    });
}

// Scans for table headers line by line instead of parsing TOML, and returns the quoted text as it
// is written. A missing file or invalid UTF-8 gives an empty list.
std::vector<std::string> readCodexConfigProjects() {
    auto text = readSmallFile(fs::path(homeFolder()) / ".codex" / "config.toml");
    if (!text || !Text::isValidUtf8(*text)) return {};
    constexpr std::string_view prefix = "[projects.\"";
    std::vector<std::string> folders;
    for (const std::string& raw : Text::split(*text, '\n')) {
        const std::string line = Text::trim(raw);
        if (!Text::startsWith(line, prefix)) continue;
        const size_t close = line.find('"', prefix.size());
        // In [projects."/srv/app"] the prefix is 11 characters long and the closing quote is at
        // index 19, so the 8 characters between are taken. An unclosed or empty name is skipped.
        if (close == std::string::npos || close == prefix.size()) continue;
        folders.push_back(line.substr(prefix.size(), close - prefix.size()));
    }
    return folders;
}

} // namespace zerva::NativeSessionReader
