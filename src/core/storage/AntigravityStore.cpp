// The Antigravity store: conversations from three summaries databases merged by id, plus the newest
// transcript-only conversations of the brain folder; messages from one transcript; the folders of the
// databases and of the desktop app's registered projects.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "core/storage/TranscriptPages.hpp"
#include "platform/Json.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <unordered_map>

namespace zerva::NativeSessionReader {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPreviewTitleLength = 40;
constexpr size_t kTranscriptTitleLength = 60;
constexpr size_t kMinimumFolderNameLength = 32;

// Main, command-line and IDE installation, in that order.
std::vector<std::string> summaryDatabases(const std::string& home) {
    // The order decides ties: listAntigravitySessions keeps the row met first when two have the
    // same time and the first one has a folder.
    return {home + "/.gemini/antigravity/conversation_summaries.db",
            home + "/.gemini/antigravity-cli/conversation_summaries.db",
            home + "/.gemini/antigravity-ide/conversation_summaries.db"};
}

fs::path brainFolder(const std::string& home) {
    return fs::path(home) / ".gemini" / "antigravity" / "brain";
}

fs::path transcriptOf(const fs::path& conversationFolder) {
    return conversationFolder / ".system_generated" / "logs" / "transcript.jsonl";
}

std::string listingStatement() {
    // summaryRows reads these columns by position, 0 to 5, so the order here must match it. The
    // coalesce calls let a null parent count as a top-level conversation and a null `killed` as a
    // live one. The limit holds for a single database, before the merge.
    return "SELECT conversation_id, title, preview, step_count, last_modified_time, workspace_uris\n"
           "FROM conversation_summaries\n"
           "WHERE coalesce(parent_conversation_id, '') = '' AND coalesce(killed, 0) = 0\n"
           "ORDER BY last_modified_time DESC\nLIMIT " +
           std::to_string(kAntigravityRowsPerDatabase) + ";";
}

std::vector<PylonSession> summaryRows(const std::string& database, const std::string& agentID,
                                      const std::string& home) {
    return twoPassQuery<std::vector<PylonSession>>(database, [&](sqlite3* db) {
        std::vector<PylonSession> sessions;
        Statement statement(db, listingStatement());
        // Taken once, so rows of one database without a readable time share it, and they sort
        // among the newest.
        const Timestamp now = Dates::now();
        while (statement.step()) {
            const std::string id = statement.text(0).value_or("");
            if (id.empty()) continue;
            std::string title = statement.text(1).value_or("");
            // An untitled conversation is named by the first 40 characters of its preview.
            if (title.empty())
                title = Text::graphemePrefix(statement.text(2).value_or(""), kPreviewTitleLength);
            const std::vector<std::string> folders = parseAllWorkspaceURIs(statement.text(5).value_or(""));
            const Timestamp time = parseFlexibleDate(statement.text(4).value_or("")).value_or(now);
            // The home folder stands for "no folder recorded", and listAntigravitySessions tests
            // cwd against it when merging. The row has one time, which is given for both of the
            // summary's times.
            PylonSession session = nativeSummary(id, agentID, std::move(title),
                                                 folders.empty() ? home : folders.front(), "", time, time);
            // Keeps the low 32 bits: 4294967298 becomes 2, and 3000000000 becomes negative.
            // Whatever is 1 or less after that ends as revision 1.
            const int64_t steps = static_cast<int32_t>(statement.integer(3));
            session.revision = steps > 1 ? steps : 1;
            sessions.push_back(std::move(session));
        }
        return sessions;
    });
}

struct TranscriptCandidate {
    std::string id;
    fs::path file;
    Timestamp mtime;
};

// The brain's conversation folders with a dated transcript, newest first, at most the cap.
std::vector<TranscriptCandidate> newestTranscripts(const fs::path& brain) {
    std::vector<TranscriptCandidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(brain, ec);
    if (ec) return candidates;
    // An error while advancing ends the walk, and the folders found so far are still used.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        // A separate error code: an entry that cannot be examined is skipped without ending the
        // walk, which `ec` would do.
        std::error_code typeError;
        if (!it->is_directory(typeError) || typeError) continue;
        // The name becomes a session id and later part of a path, so it must pass isSafeSessionID
        // besides looking like an id.
        if (Text::graphemeCount(name) < kMinimumFolderNameLength || name.find('-') == std::string::npos ||
            !isSafeSessionID(name))
            continue;
        const fs::path file = transcriptOf(it->path());
        // Just the attributes are read here; transcripts are opened for titles after the cap has
        // been applied.
        auto attributes = fileAttributes(file);
        if (!attributes || !attributes->modified) continue;
        candidates.push_back({name, file, *attributes->modified});
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const TranscriptCandidate& a, const TranscriptCandidate& b) { return a.mtime > b.mtime; });
    // Conversations the databases already know take up places under the cap too, since this
    // function cannot tell them apart.
    if (candidates.size() > kAntigravityTranscriptOnlyCap) candidates.resize(kAntigravityTranscriptOnlyCap);
    return candidates;
}

// The user's own request inside a "USER_REQUEST" tag, else the whole content.
std::string userRequest(const std::string& content) {
    // A tag that is not closed also yields the whole content, because extractXMLTag needs both
    // ends.
    if (auto inner = extractXMLTag("USER_REQUEST", content)) return *inner;
    return content;
}

std::string joinWithMedia(std::string text, const std::vector<std::string>& media) {
    if (media.empty()) return text;
    const std::string lines = Text::join(media, "\n");
    return text.empty() ? lines : text + "\n" + lines;
}

// The attachment lines of one record: "media", then "attachments", then "artifacts", each path once.
std::vector<std::string> mediaReferences(const Json& record) {
    std::vector<std::string> lines;
    std::set<std::string> emitted;
    // Normalising first makes two spellings of a path count as one. The path is remembered before
    // attachmentLine is asked, so one that gives no line is not tried again under a later key.
    auto add = [&](const std::string& raw, const std::optional<std::string>& mediaType) {
        const std::string path = normalizePath(raw);
        if (!Text::startsWith(path, "/") || !emitted.insert(path).second) return;
        const bool picture = hasPictureExtension(path) ||
                             (mediaType && Text::startsWith(Text::lowercase(*mediaType), "image/"));
        if (auto line = attachmentLine(path, picture)) lines.push_back(*line);
    };
    for (const char* key : {"media", "attachments", "artifacts"}) {
        const Json* list = loose::array(record, key);
        if (!list || list->empty()) continue;
        // A list is used when its entries are all objects or all strings; a mixed one matches
        // neither flag and adds nothing.
        const bool objects =
            std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_object(); });
        const bool strings =
            std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); });
        for (const Json& entry : *list) {
            if (strings) {
                add(entry.get<std::string>(), std::nullopt);
            } else if (objects) {
                if (auto path = loose::firstString(entry, {"uri", "path", "file_path", "filePath"}))
                    add(*path, loose::firstString(entry, {"mime_type", "mimeType"}));
            }
        }
    }
    return lines;
}

std::string upperString(const Json& record, const char* key) {
    return Text::asciiUpper(loose::string(record, key).value_or(""));
}

} // namespace

// Takes the first opening tag and the first closing tag after it: "</T>a<T>x</T>" gives "x" for
// tag "T". An opening tag with attributes does not match, and the content is returned untrimmed.
std::optional<std::string> extractXMLTag(std::string_view tag, std::string_view text) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const size_t start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t from = start + open.size();
    const size_t end = text.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(from, end - from));
}

std::vector<std::string> parseAllWorkspaceURIs(std::string_view text) {
    const std::string trimmed = Text::trim(text);
    if (trimmed.empty()) return {};
    auto value = loose::parse(trimmed);
    if (!value || !value->is_array()) return {};
    std::vector<std::string> folders;
    for (const Json& entry : *value) {
        // One entry that is not a string voids the whole list, and the caller then sees a row
        // without folders.
        if (!entry.is_string()) return {};
        std::string folder = normalizePath(entry.get<std::string>());
        if (!folder.empty()) folders.push_back(std::move(folder));
    }
    return folders;
}

// Database rows come first, then transcripts fill in what they lack. `byID` holds positions in
// `sessions`, which stay right while the vector grows and rows are replaced in place; the sort at
// the end makes them stale, so it must stay last.
std::vector<PylonSession> listAntigravitySessions(const std::string& agentID) {
    const std::string home = homeFolder();
    std::vector<PylonSession> sessions;
    std::unordered_map<std::string, size_t> byID;
    for (const std::string& database : summaryDatabases(home)) {
        for (PylonSession& row : summaryRows(database, agentID, home)) {
            // emplace records the position that push_back is about to fill; for an id already
            // present it changes nothing and `it` leads to the kept row.
            auto [it, added] = byID.emplace(row.id, sessions.size());
            if (added) {
                sessions.push_back(std::move(row));
                continue;
            }
            // Example: a kept row of 10:00 with the home folder gives way to one of 09:00 that
            // names a project, and the conversation's time becomes 09:00.
            PylonSession& kept = sessions[it->second];
            // A later row wins, and so does any row over one that recorded no folder.
            if (row.updatedAt > kept.updatedAt || kept.cwd == home) kept = std::move(row);
        }
    }
    for (const TranscriptCandidate& candidate : newestTranscripts(brainFolder(home))) {
        // A conversation known from a database keeps its title and folder; its transcript can just
        // move the time forward.
        if (auto it = byID.find(candidate.id); it != byID.end()) {
            PylonSession& kept = sessions[it->second];
            if (candidate.mtime > kept.updatedAt) kept.updatedAt = candidate.mtime;
            continue;
        }
        // Without a user request in the head of the transcript the conversation is not listed.
        auto title = quickAntigravityTranscriptTitle(candidate.file);
        if (!title) continue;
        PylonSession session = nativeSummary(candidate.id, agentID, std::move(*title), home, "",
                                             candidate.mtime, candidate.mtime);
        session.revision = 2;
        byID.emplace(candidate.id, sessions.size());
        sessions.push_back(std::move(session));
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const PylonSession& a, const PylonSession& b) { return a.updatedAt > b.updatedAt; });
    return sessions;
}

std::optional<std::string> quickAntigravityTranscriptTitle(const fs::path& file) {
    auto head = readFileHead(file);
    if (!head) return std::nullopt;
    std::optional<std::string> title;
    // Returning true asks for the next line. Unparsable lines, other record types and inputs
    // without content are passed over until a title is found.
    visitPrefixLines(*head, [&](std::string_view line) {
        auto record = loose::parse(line);
        if (!record || !record->is_object() || upperString(*record, "type") != "USER_INPUT") return true;
        auto content = loose::string(*record, "content");
        if (!content) return true;
        const std::string text = Text::trim(userRequest(*content));
        // Runs at most once: it takes the first line, cut to 60 characters, and leaves `title`
        // unset when there is none.
        for (std::string_view first : splitLines(text)) {
            title = Text::graphemePrefix(first, kTranscriptTitleLength);
            break;
        }
        return !title;
    });
    return title;
}

namespace {

// The conversation's transcript; none for an unsafe id or one that leads out of the brain folder.
std::optional<fs::path> antigravityTranscriptFile(const std::string& conversationID) {
    const std::string id = withoutAgentPrefix(conversationID, AgentKind::antigravity);
    if (!isSafeSessionID(id)) return std::nullopt;
    // Both paths are normalised so that ".." is resolved before they are compared as text. The
    // added "/" keeps a sibling such as "brain2" from matching "brain". Links are not resolved
    // here.
    const fs::path brain = brainFolder(homeFolder()).lexically_normal();
    fs::path file = transcriptOf(brain / id).lexically_normal();
    if (!Text::startsWith(file.string(), brain.string() + "/")) return std::nullopt;
    return file;
}

// The messages of one transcript record: a user input, or a planner response and its named tool calls.
void appendTranscriptRecord(const Json& record, std::vector<PylonMessage>& messages) {
    const std::string type = upperString(record, "type");
    const std::string source = upperString(record, "source");
    if (type != "USER_INPUT" && type != "PLANNER_RESPONSE") return;
    // A record without a readable time gets the moment of parsing, which differs from one load to
    // the next.
    const Timestamp time = parseFlexibleDate(loose::string(record, "created_at")).value_or(Dates::now());
    if (type == "USER_INPUT") {
        // A missing source is accepted; a source other than USER_EXPLICIT drops the record.
        if (!source.empty() && source != "USER_EXPLICIT") return;
        const std::string request = Text::trim(userRequest(loose::string(record, "content").value_or("")));
        // Media are added after the tag is cut out, so an attachment survives even when the
        // request itself is empty.
        std::string content = joinWithMedia(request, mediaReferences(record));
        if (!content.empty())
            messages.push_back(nativeMessage(PylonMessage::Role::user, std::move(content), time));
        return;
    }
    std::string content =
        joinWithMedia(Text::trim(loose::string(record, "content").value_or("")), mediaReferences(record));
    std::string thinking = Text::trim(loose::string(record, "thinking").value_or(""));
    // Thinking alone is enough for a message, which then has empty content; with neither, just the
    // tool calls below can add one.
    if (!content.empty() || !thinking.empty()) {
        std::optional<std::string> reasoning;
        if (!thinking.empty()) reasoning = std::move(thinking);
        messages.push_back(
            nativeMessage(PylonMessage::Role::assistant, std::move(content), time, std::move(reasoning)));
    }
    const Json* calls = loose::array(record, "tool_calls");
    // One entry that is not an object drops all of the record's calls, but the assistant message
    // above is already in the list.
    if (!calls || !std::all_of(calls->begin(), calls->end(), [](const Json& c) { return c.is_object(); }))
        return;
    for (const Json& call : *calls)
        if (auto name = loose::string(call, "name"); name && !name->empty())
            messages.push_back(nativeToolMessage(*name, time));
}

} // namespace

std::optional<std::vector<PylonMessage>> loadAntigravityMessages(const std::string& conversationID) {
    auto file = antigravityTranscriptFile(conversationID);
    if (!file) return std::nullopt;
    return parseAntigravityTranscript(*file);
}

std::optional<SessionStore::MessagePage> loadAntigravityMessagePage(const std::string& conversationID,
                                                                    int64_t limit, int64_t offset,
                                                                    std::string_view order) {
    auto file = antigravityTranscriptFile(conversationID);
    if (!file) return std::nullopt;
    return loadTranscriptPage(*file, appendTranscriptRecord, limit, offset, order);
}

std::vector<IndexCandidate> antigravityIndexCandidates(const std::vector<PylonSession>& listed) {
    // Only the newest listed conversations are looked at: a listing stats no more files than it shows.
    constexpr size_t kLookedAt = 64;
    std::vector<IndexCandidate> candidates;
    // Counts conversations looked at, not found: one without a transcript uses up a place.
    // `listed` must be newest first, as listAntigravitySessions returns it.
    for (size_t i = 0; i < listed.size() && i < kLookedAt; ++i) {
        auto file = antigravityTranscriptFile(listed[i].id);
        if (!file) continue;
        auto attributes = fileAttributes(*file);
        if (!attributes || !attributes->size) continue;
        candidates.push_back(
            {listed[i].id, *file, *attributes->size, attributes->modifiedNanos, appendTranscriptRecord});
    }
    return candidates;
}

std::optional<std::vector<PylonMessage>> parseAntigravityTranscript(const fs::path& file) {
    return loadTranscript(file, appendTranscriptRecord);
}

// Folders follow database order, newest conversation first within each, and repeats stay in.
// Unlike the listing, the query skips no child or killed conversation and has no row limit.
std::vector<std::string> readAntigravityDBWorkspaces(const std::optional<std::string>& homeDirectory) {
    std::vector<std::string> folders;
    for (const std::string& database : summaryDatabases(homeFolder(homeDirectory))) {
        auto found = twoPassQuery<std::vector<std::string>>(database, [](sqlite3* db) {
            std::vector<std::string> out;
            Statement statement(db, "SELECT workspace_uris FROM conversation_summaries\n"
                                    "WHERE coalesce(workspace_uris, '') <> ''\n"
                                    "ORDER BY last_modified_time DESC;");
            while (statement.step())
                for (std::string& folder : parseAllWorkspaceURIs(statement.text(0).value_or("")))
                    out.push_back(std::move(folder));
            return out;
        });
        folders.insert(folders.end(), found.begin(), found.end());
    }
    return folders;
}

namespace {

// The desktop app's storage file: on Linux in the configuration home (where Linux desktop programs keep
// what macOS ones keep in Application Support), else at the macOS place under the home folder. With a home
// folder given, its own ".config" stands for the configuration home.
fs::path desktopStorageFile(const std::string& home, bool homeGiven) {
    const fs::path configHome = homeGiven ? fs::path(home) / ".config" : Paths::configHome();
    fs::path linuxPlace = configHome / "Antigravity" / "app_storage.json";
    std::error_code ec;
    // A failed existence test counts as absent, so the macOS place is the answer when neither file
    // can be found.
    if (fs::exists(linuxPlace, ec)) return linuxPlace;
    return fs::path(home) / "Library" / "Application Support" / "Antigravity" / "app_storage.json";
}

// Project id to its place in the desktop app's "projectsOrder" (a later repeat wins); empty on any failure.
std::map<std::string, int> projectRanks(const fs::path& storageFile) {
    std::map<std::string, int> ranks;
    auto text = readSmallFile(storageFile);
    if (!text) return ranks;
    auto storage = loose::parse(*text);
    if (!storage || !storage->is_object()) return ranks;
    // The value is a string holding JSON of its own, hence the second parse: the text ["b","a"]
    // gives b rank 0 and a rank 1.
    auto order = loose::string(*storage, "projectsOrder");
    if (!order) return ranks;
    auto ids = loose::parse(*order);
    if (!ids || !ids->is_array()) return ranks;
    // Checked before ranks are handed out, so a malformed order gives no ranks instead of some.
    for (const Json& id : *ids)
        if (!id.is_string()) return {};
    int position = 0;
    for (const Json& id : *ids)
        ranks[id.get<std::string>()] = position++;
    return ranks;
}

} // namespace

std::vector<std::string> readAntigravityRegisteredProjects(const std::optional<std::string>& homeDirectory) {
    const std::string home = homeFolder(homeDirectory);
    std::error_code ec;
    fs::directory_iterator it(fs::path(home) / ".gemini" / "config" / "projects", ec);
    if (ec) return {};
    const std::map<std::string, int> ranks =
        projectRanks(desktopStorageFile(home, homeDirectory.has_value()));
    struct Ranked {
        int rank;
        std::string path;
    };
    std::vector<Ranked> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() != ".json") continue;
        auto text = readSmallFile(it->path());
        if (!text) continue;
        auto project = loose::parse(*text);
        if (!project || !project->is_object()) continue;
        const std::string id = loose::string(*project, "id").value_or(it->path().stem().string());
        auto found = ranks.find(id);
        // Projects missing from the order sort after the ranked ones.
        const int rank = found == ranks.end() ? INT_MAX : found->second;
        const Json* resourcesHolder = loose::object(*project, "projectResources");
        const Json* resources = resourcesHolder ? loose::array(*resourcesHolder, "resources") : nullptr;
        if (!resources ||
            !std::all_of(resources->begin(), resources->end(), [](const Json& r) { return r.is_object(); }))
            continue;
        // A resource can add two entries, its own folder and its git folder, both under the
        // project's rank; repeats are kept.
        for (const Json& resource : *resources) {
            if (auto folder = loose::string(resource, "folderUri"); folder && !folder->empty())
                entries.push_back({rank, normalizePath(*folder)});
            if (const Json* git = loose::object(resource, "gitFolder"))
                if (auto folder = loose::string(*git, "folderUri"); folder && !folder->empty())
                    entries.push_back({rank, normalizePath(*folder)});
        }
    }
    // Directory order is unspecified, so the path settles equal ranks and the result does not vary
    // between runs. With b at 0 and a at 1, the folders of b come first, then those of a, then
    // unranked ones by path.
    std::stable_sort(entries.begin(), entries.end(), [](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.path < b.path;
    });
    std::vector<std::string> paths;
    for (Ranked& entry : entries)
        paths.push_back(std::move(entry.path));
    return paths;
}

} // namespace zerva::NativeSessionReader
