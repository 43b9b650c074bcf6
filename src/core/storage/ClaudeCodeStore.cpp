// The Claude Code store: session summaries from the heads of the transcripts, messages from one whole
// transcript, and the folders the transcripts and the settings file name.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "core/storage/TranscriptPages.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::NativeSessionReader {
namespace {

namespace fs = std::filesystem;

// Counted in grapheme clusters by titleText, not in bytes, so a title is never cut in the middle
// of a character or a joined emoji.
constexpr size_t kTitleLength = 40;

// One file found by a listing. Sorting looks at mtime alone; size and modifiedNanos are only
// carried along for the index candidates and stay 0 when the attributes could not be read.
struct Transcript {
    fs::path path;
    Timestamp mtime;
    uint64_t size = 0;
    int64_t modifiedNanos = 0;
};

fs::path projectsFolder(const std::string& home) {
    return fs::path(home) / ".claude" / "projects";
}

// Stands in for an unknown date, so that newest-first order puts such files last. Half the
// minimum, not the minimum itself, leaves room for arithmetic on the value before it overflows.
Timestamp distantPast() {
    return Timestamp(std::chrono::microseconds(std::numeric_limits<int64_t>::min() / 2));
}

// Files whose names start with "agent-" are left out of listings even though they share the
// extension.
bool isListedTranscript(const fs::directory_entry& entry) {
    const fs::path& p = entry.path();
    return p.extension() == ".jsonl" && !Text::startsWith(p.filename().string(), "agent-");
}

// The listed transcripts of one project subfolder with their modification times, in listing order.
void collectTranscripts(const fs::path& folder, std::vector<Transcript>& into) {
    // Marks where this folder's entries begin, because `into` may already hold those of earlier
    // folders and the sort below must not mix them.
    const size_t first = into.size();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A path that cannot be opened as a folder adds nothing. projectSubfolders does not filter out
    // plain files, so this is also where those drop out.
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!isListedTranscript(*it)) continue;
        const auto attributes = fileAttributes(it->path());
        if (!attributes) {
            // A file without readable attributes is still listed, with the oldest date and zero
            // size, rather than lost.
            into.push_back({it->path(), distantPast()});
            continue;
        }
        into.push_back({it->path(), attributes->modified.value_or(distantPast()),
                        attributes->size.value_or(0), attributes->modifiedNanos});
    }
    // Name order, so equal dates keep one order on every file system.
    std::sort(into.begin() + static_cast<std::ptrdiff_t>(first), into.end(),
              [](const Transcript& a, const Transcript& b) { return a.path.filename() < b.path.filename(); });
}

// The sort has to be stable: transcripts with equal dates keep the name order collectTranscripts
// gave them, so repeated listings agree.
void sortNewestFirst(std::vector<Transcript>& transcripts) {
    std::stable_sort(transcripts.begin(), transcripts.end(),
                     [](const Transcript& a, const Transcript& b) { return a.mtime > b.mtime; });
}

// `listed` is false only when the root itself cannot be opened, which tells that case from a root
// with no entries. An error halfway through leaves it true and returns the folders read so far.
std::vector<fs::path> projectSubfolders(const fs::path& projects, bool& listed) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(projects, ec);
    listed = !ec;
    if (ec) return folders;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        folders.push_back(it->path());
    }
    // Directory order differs between file systems. claudeTranscriptFile takes the first match, so
    // this sort decides which folder wins when two hold the same session.
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::string titleText(std::string_view text) {
    return Text::graphemePrefix(Text::trim(text), kTitleLength);
}

// The title a "user" record offers: its string content, or the first block text of its content array.
std::string userTitle(const Json& record) {
    const Json* message = loose::object(record, "message");
    if (!message) return "";
    const Json* content = loose::member(*message, "content");
    if (!content) return "";
    if (content->is_string()) return titleText(content->get_ref<const std::string&>());
    if (!content->is_array()) return "";
    for (const Json& block : *content)
        if (auto text = loose::string(block, "text")) return titleText(*text);
    return "";
}

// The path an attachment block names: its own path, url or file_path, then those of its source.
std::optional<std::string> blockPath(const Json& block) {
    if (auto path = loose::firstString(block, {"path", "url", "file_path"})) return path;
    if (const Json* source = loose::object(block, "source"))
        return loose::firstString(*source, {"path", "url"});
    return std::nullopt;
}

// Messages of one record ("user" or "assistant"), appended to `out`.
void appendRecordMessages(const Json& record, std::vector<PylonMessage>& out) {
    const std::string kind = Text::lowercase(loose::string(record, "type").value_or(""));
    if (kind != "user" && kind != "assistant") return;
    const Json* message = loose::object(record, "message");
    if (!message) return;
    const auto role = kind == "user" ? PylonMessage::Role::user : PylonMessage::Role::assistant;
    // A record with a missing or unreadable timestamp is dated at the moment of reading, so its
    // time can differ from one load to the next.
    const Timestamp time = parseFlexibleDate(loose::string(record, "timestamp")).value_or(Dates::now());
    const Json* content = loose::member(*message, "content");
    if (!content) return;
    if (content->is_string()) {
        std::string text = Text::trim(content->get_ref<const std::string&>());
        if (!text.empty()) out.push_back(nativeMessage(role, std::move(text), time));
        return;
    }
    if (!content->is_array()) return;
    // Text and thinking are gathered over the whole record and become one message at the end,
    // while tool uses are appended at once. Content of text "a", tool_use "Bash", text "b"
    // therefore gives the Bash message first, then one message "a\nb".
    std::vector<std::string> textLines, thinkingLines;
    for (const Json& block : *content) {
        if (!block.is_object()) continue;
        const std::string type = Text::lowercase(loose::string(block, "type").value_or(""));
        if (type == "text") {
            if (auto text = loose::string(block, "text")) textLines.push_back(*text);
        } else if (type == "thinking") {
            if (auto thinking = loose::string(block, "thinking")) thinkingLines.push_back(*thinking);
        } else if (type == "tool_use") {
            if (auto name = loose::string(block, "name")) out.push_back(nativeToolMessage(*name, time));
        } else if (type == "image" || type == "document" || type == "file") {
            // An attachment becomes a line among the text lines, so it keeps its place between the
            // texts around it. A block with no path, or one that attachmentLine turns down, leaves
            // no trace.
            if (auto path = blockPath(block))
                if (auto line = attachmentLine(*path, type == "image")) textLines.push_back(*line);
        }
    }
    std::string text = Text::trim(Text::join(textLines, "\n"));
    std::string reasoning = Text::trim(Text::join(thinkingLines, "\n"));
    // A record holding only tool uses ends here, its tool messages already being in `out`. One
    // holding only thinking goes on and gives a message with empty text.
    if (text.empty() && reasoning.empty()) return;
    std::optional<std::string> reasoningField;
    if (!reasoning.empty()) reasoningField = std::move(reasoning);
    out.push_back(nativeMessage(role, std::move(text), time, std::move(reasoningField)));
}

// The first non-empty "cwd" named in a file head, normalised.
std::optional<std::string> firstCwd(std::string_view head) {
    std::optional<std::string> found;
    visitPrefixLines(head, [&](std::string_view line) {
        auto record = loose::parse(line);
        // Returning true moves on to the next line, so a line that is not a JSON object is passed
        // over instead of ending the search.
        if (!record || !record->is_object()) return true;
        auto cwd = loose::string(*record, "cwd");
        if (cwd && !cwd->empty()) found = normalizePath(*cwd);
        return !found;
    });
    return found;
}

} // namespace

// Collects the transcripts of all project folders before sorting, so the cap keeps the newest
// sessions overall and not those of the first folders by name.
std::vector<PylonSession> listClaudeSessions(const std::string& agentID, const std::string& cwdFilter,
                                             std::vector<IndexCandidate>* indexCandidates) {
    bool listed = false;
    const std::vector<fs::path> folders = projectSubfolders(projectsFolder(homeFolder()), listed);
    if (!listed) return {};
    std::vector<Transcript> transcripts;
    for (const fs::path& folder : folders)
        collectTranscripts(folder, transcripts);
    sortNewestFirst(transcripts);

    std::vector<PylonSession> sessions;
    for (const Transcript& t : transcripts) {
        // The cap counts sessions kept, not files looked at. With a narrow cwdFilter many more
        // heads than the cap may be read before the loop ends.
        if (sessions.size() >= kClaudeListingCap) break;
        auto summary = quickSummarizeClaudeFile(t.path, t.mtime, agentID);
        if (!summary) continue;
        if (!cwdFilter.empty() && !isInFolder(summary->cwd, cwdFilter)) continue;
        // Only sessions that are returned become candidates, each with the function that parses
        // its records. This must stay ahead of the push below, which moves the summary and its id
        // away.
        if (indexCandidates)
            indexCandidates->push_back({summary->id, t.path, t.size, t.modifiedNanos, appendRecordMessages});
        sessions.push_back(std::move(*summary));
    }
    return sessions;
}

// Builds the summary from the file head alone, so a title that first appears further down is not
// found and the file then gives no summary.
std::optional<PylonSession> quickSummarizeClaudeFile(const fs::path& file, Timestamp mtime,
                                                     const std::string& agentID) {
    auto head = readFileHead(file);
    if (!head) return std::nullopt;
    const std::string home = homeFolder();
    // Home serves both as the answer when no cwd is named and as the sign that none has been found
    // yet.
    std::string folder = home;
    std::string title;
    visitPrefixLines(*head, [&](std::string_view line) {
        auto record = loose::parse(line);
        if (!record || !record->is_object()) return true;
        if (auto cwd = loose::string(*record, "cwd"); cwd && !cwd->empty()) folder = normalizePath(*cwd);
        if (title.empty() && loose::string(*record, "type") == "user") title = userTitle(*record);
        // Reading goes on until there is a title and a folder other than home. Until then a later
        // cwd replaces an earlier one: a first line naming home and a later one naming a project
        // under it give the project.
        return title.empty() || folder == home;
    });
    if (title.empty()) return std::nullopt;
    // The file name without its extension is the session id; claudeTranscriptFile relies on this
    // when it turns an id back into a file name.
    return nativeSummary(file.stem().string(), agentID, std::move(title), std::move(folder), "", mtime,
                         mtime);
}

namespace {

// The session's transcript: the first project subfolder, in name order, that holds it.
std::optional<fs::path> claudeTranscriptFile(const std::string& sessionID) {
    // The id becomes part of a path below, so it is checked before any folder is read.
    if (!isSafeSessionID(sessionID)) return std::nullopt;
    const fs::path projects = projectsFolder(homeFolder()).lexically_normal();
    bool listed = false;
    const std::vector<fs::path> folders = projectSubfolders(projects, listed);
    // The closing slash makes the prefix test stop at a folder boundary; without it a sibling such
    // as "projects-old" would also match "projects".
    const std::string prefix = projects.string() + "/";
    for (const fs::path& folder : folders) {
        fs::path candidate = (folder / (sessionID + ".jsonl")).lexically_normal();
        std::error_code ec;
        if (Text::startsWith(candidate.string(), prefix) && fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

} // namespace

// No value means that no transcript was found for the id or that loadTranscript gave none.
std::optional<std::vector<PylonMessage>> loadClaudeMessages(const std::string& sessionID) {
    auto file = claudeTranscriptFile(sessionID);
    if (!file) return std::nullopt;
    return loadTranscript(*file, appendRecordMessages);
}

// Uses the same file lookup and record parser as loadClaudeMessages, so a change to either one
// reaches both ways of loading.
std::optional<SessionStore::MessagePage> loadClaudeMessagePage(const std::string& sessionID, int64_t limit,
                                                               int64_t offset, std::string_view order) {
    auto file = claudeTranscriptFile(sessionID);
    if (!file) return std::nullopt;
    return loadTranscriptPage(*file, appendRecordMessages, limit, offset, order);
}

std::optional<std::string> extractClaudeCwd(const fs::path& file) {
    auto head = readFileHead(file);
    if (!head) return std::nullopt;
    return firstCwd(*head);
}

// Takes at most one workspace from each project subfolder, the newest first. Two subfolders naming
// the same cwd give it twice.
std::vector<std::string> readClaudeProjectSubdirWorkspaces(const std::optional<std::string>& homeDirectory) {
    bool listed = false;
    const std::vector<fs::path> folders =
        projectSubfolders(projectsFolder(homeFolder(homeDirectory)), listed);
    std::vector<Transcript> found; // folder (as path) and the date of the transcript naming it
    for (const fs::path& folder : folders) {
        std::vector<Transcript> transcripts;
        collectTranscripts(folder, transcripts);
        sortNewestFirst(transcripts);
        // Tries the three newest transcripts at most, which bounds the reading in a folder whose
        // heads name no cwd. If the newest names none and the second does, the second's cwd and
        // date are used.
        for (size_t i = 0; i < transcripts.size() && i < 3; ++i) {
            if (auto cwd = extractClaudeCwd(transcripts[i].path)) {
                found.push_back({fs::path(*cwd), transcripts[i].mtime});
                break;
            }
        }
    }
    sortNewestFirst(found);
    std::vector<std::string> workspaces;
    for (const Transcript& t : found)
        workspaces.push_back(t.path.string());
    return workspaces;
}

// The keys of the "projects" object are the folder paths; the values are not looked at. A missing
// or unreadable settings file gives an empty list.
std::vector<std::string> readClaudeRegisteredProjects(const std::optional<std::string>& homeDirectory) {
    auto text = readSmallFile(fs::path(homeFolder(homeDirectory)) / ".claude.json");
    if (!text) return {};
    auto settings = loose::parse(*text);
    if (!settings) return {};
    const Json* projects = loose::object(*settings, "projects");
    if (!projects) return {};
    std::vector<std::string> folders;
    for (const auto& [key, value] : projects->items()) {
        std::string folder = normalizePath(key);
        if (!folder.empty()) folders.push_back(std::move(folder));
    }
    return folders;
}

} // namespace zerva::NativeSessionReader
