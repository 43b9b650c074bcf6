// The prompts the Codex desktop app queues for a busy thread, read from its own queue database. The read
// is a single plain read-only pass: the queue is small and live, and an empty answer is a true answer.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "platform/Json.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::NativeSessionReader {
namespace {

// The queue database, or none when it is not there.
std::optional<std::string> queueDatabase() {
    const std::string path = homeFolder() + "/.codex/queue_1.sqlite";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

// The first non-blank of `keys` that holds a string, trimmed.
std::optional<std::string> firstNonBlankString(const Json& object, std::initializer_list<const char*> keys) {
    // The order of `keys` is their priority; a blank value counts as absent and lets the next key
    // be tried.
    for (const char* key : keys)
        if (auto text = loose::string(object, key)) {
            std::string trimmed = Text::trim(*text);
            if (!trimmed.empty()) return trimmed;
        }
    return std::nullopt;
}

// An array of objects' texts ("text", else "content"), trimmed, blanks left out, joined with line feeds.
std::optional<std::string> joinedTexts(const Json& list) {
    // One element that is not an object rejects the whole list. An empty list passes this test and
    // is turned away further down for having no texts.
    if (!std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_object(); }))
        return std::nullopt;
    std::vector<std::string> texts;
    for (const Json& item : list) {
        auto text = loose::string(item, "text");
        // "content" is read only when "text" holds no string. A blank "text" does not fall back to
        // it, and the item is left out.
        if (!text) text = loose::string(item, "content");
        if (!text) continue;
        std::string trimmed = Text::trim(*text);
        if (!trimmed.empty()) texts.push_back(std::move(trimmed));
    }
    if (texts.empty()) return std::nullopt;
    return Text::join(texts, "\n");
}

} // namespace

// Finds the readable text in a payload whose shape may vary: plain text, a JSON string, or an
// object with the text under one of several keys. Where no shape fits, the whole trimmed payload
// is returned, so a prompt in an unknown form still shows.
std::string extractQueuedPromptText(std::string_view payload) {
    const std::string trimmed = Text::trim(payload);
    if (trimmed.empty()) return "";
    auto document = loose::parse(trimmed);
    if (!document) return trimmed;
    if (document->is_string()) return Text::trim(document->get<std::string>());
    if (!document->is_object()) return trimmed;
    // Keys are tried in this order until one gives text. For {"text": " ", "prompt": "Fix it"} the
    // blank "text" is passed over and the result is "Fix it".
    for (const char* key : {"text", "prompt", "message", "content", "input"}) {
        const Json* member = loose::member(*document, key);
        if (!member) continue;
        if (member->is_string()) {
            std::string text = Text::trim(member->get<std::string>());
            if (!text.empty()) return text;
        } else if (member->is_array()) {
            if (auto text = joinedTexts(*member)) return *text;
        }
    }
    // Reached only when no outer key gave text; looks one level down and there accepts strings
    // only, not arrays.
    if (const Json* inner = loose::object(*document, "payload"))
        if (auto text = firstNonBlankString(*inner, {"text", "prompt", "message", "content"})) return *text;
    return trimmed;
}

// Returns the queued prompts of one Codex thread in queue order, with creation time settling equal
// positions. Other agent kinds, a blank id and a missing database all give an empty list.
std::vector<NativeQueuedPrompt> loadQueuedPrompts(const std::string& sessionID, AgentKind kind) {
    if (kind != AgentKind::codex) return {};
    const std::string trimmed = Text::trim(sessionID);
    if (trimmed.empty()) return {};
    const std::string threadID = withoutAgentPrefix(trimmed, AgentKind::codex);
    auto database = queueDatabase();
    if (!database) return {};
    std::vector<NativeQueuedPrompt> prompts;
    withReadOnlyDB(*database, false, [&](sqlite3* db) {
        Statement statement(db, "SELECT id, thread_id, payload_json, queue_order, created_at_ms\n"
                                "FROM queued_items\n"
                                "WHERE thread_id = ? OR thread_id = ?\n"
                                "ORDER BY queue_order ASC, created_at_ms ASC;");
        if (!statement.ok()) return;
        // The id is matched both without its agent prefix and as it was given, so rows stored in
        // either form are found.
        statement.bind(1, threadID);
        statement.bind(2, trimmed);
        while (statement.step()) {
            NativeQueuedPrompt prompt;
            prompt.text = extractQueuedPromptText(statement.text(2).value_or(""));
            if (prompt.text.empty()) continue;
            // A row without an id gets a fresh one at each read, so such an id cannot be used to
            // recognise the prompt later.
            prompt.id = statement.text(0).value_or(Uuid::make());
            prompt.sessionID = statement.text(1).value_or("");
            prompt.order = static_cast<int32_t>(statement.integer(3));
            prompt.createdAtMs = statement.integer(4);
            prompts.push_back(std::move(prompt));
        }
    });
    return prompts;
}

// Gives the highest revision over all threads, not that of one. COALESCE turns the NULL of an
// empty table into 0, the same answer as for a missing database.
int64_t codexQueueMaxRevision() {
    auto database = queueDatabase();
    if (!database) return 0;
    int64_t revision = 0;
    withReadOnlyDB(*database, false, [&](sqlite3* db) {
        Statement statement(db, "SELECT COALESCE(MAX(revision), 0) FROM queued_thread_revisions;");
        if (statement.step()) revision = statement.integer(0);
    });
    return revision;
}

} // namespace zerva::NativeSessionReader
