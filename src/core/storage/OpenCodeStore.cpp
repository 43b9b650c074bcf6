// The OpenCode store: top-level, unarchived sessions of ~/.local/share/opencode/opencode.db, and one
// session's messages assembled from its message rows and their parts in a single joined pass.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

namespace zerva::NativeSessionReader {
namespace {

std::string database(const std::string& home) {
    return home + "/.local/share/opencode/opencode.db";
}

// OpenCode keeps a session's model as {"id", "providerID", ...}: its "provider/model" form is what its
// `-m` takes. Any other text is kept as it is.
std::string sessionModel(const std::string& stored) {
    // Text that does not parse as an object, and an object without a usable id, both come back
    // unchanged. {"id":"m1","providerID":"p"} gives "p/m1", and without the provider it gives
    // "m1".
    auto object = loose::parseObjectLine(stored);
    if (!object) return stored;
    auto id = loose::string(*object, "id");
    if (!id || id->empty()) return stored;
    auto provider = loose::string(*object, "providerID");
    return provider && !provider->empty() ? *provider + "/" + *id : *id;
}

// The newline goes only between fragments: "a" then "b" gives "a\nb". An empty first fragment
// leaves the buffer empty, so the next one still starts without a newline.
void appendLine(std::string& buffer, const std::string& fragment) {
    if (!buffer.empty()) buffer += "\n";
    buffer += fragment;
}

// The message being assembled from consecutive rows of one message id.
struct Assembly {
    // Finished messages in output order; the fields below describe the one still open.
    std::vector<PylonMessage> messages;
    // Empty until a row opens a message, so it also tells whether there is anything to flush.
    std::string messageID;
    PylonMessage::Role role = PylonMessage::Role::assistant;
    Timestamp time;
    std::string text, reasoning;

    // Closes the open message. Nothing is pushed when both buffers are blank after trimming, so a
    // message made only of tool calls leaves no empty entry behind them.
    void flushCurrent() {
        std::string content = Text::trim(text), thought = Text::trim(reasoning);
        if (!content.empty() || !thought.empty()) {
            std::optional<std::string> kept;
            if (!thought.empty()) kept = std::move(thought);
            messages.push_back(nativeMessage(role, std::move(content), time, std::move(kept)));
        }
        // Cleared even when nothing was pushed, or leftover white space would run into the next
        // message.
        text.clear();
        reasoning.clear();
    }

    void startMessage(const std::string& id, Timestamp createdAt, const std::string& document) {
        // The flush must come before time and role are overwritten, because it stamps the buffered
        // text with them.
        if (!messageID.empty()) flushCurrent();
        time = createdAt;
        auto parsed = loose::parse(document);
        // Only "user", in any letter case, makes a user message. An unreadable document, a missing
        // role or any other role counts as the assistant.
        const bool user = parsed && parsed->is_object() &&
                          Text::lowercase(loose::string(*parsed, "role").value_or("")) == "user";
        role = user ? PylonMessage::Role::user : PylonMessage::Role::assistant;
        messageID = id;
    }

    void part(const Json& part) {
        const std::string type = Text::lowercase(loose::string(part, "type").value_or(""));
        if (type == "text") {
            if (auto fragment = loose::string(part, "text")) appendLine(text, *fragment);
        } else if (type == "reasoning") {
            if (auto fragment = loose::string(part, "text")) appendLine(reasoning, *fragment);
        } else if (type == "tool") {
            // At once: a message's tool calls come before its text, which waits for the flush.
            if (auto name = loose::string(part, "tool")) messages.push_back(nativeToolMessage(*name, time));
        } else if (type == "file" || type == "image" || type == "attachment") {
            auto raw = loose::firstString(part, {"path", "file_path", "filePath", "url", "uri"});
            if (!raw) return;
            // The reference may come from a url or uri key, so anything that does not normalize to
            // an absolute path is dropped here.
            const std::string path = normalizePath(*raw);
            if (!Text::startsWith(path, "/")) return;
            auto mediaType = loose::firstString(part, {"mime", "mimeType"});
            // The part's type, its media type or the path's extension is each enough to make it a
            // picture.
            const bool picture = type == "image" ||
                                 (mediaType && Text::startsWith(Text::lowercase(*mediaType), "image/")) ||
                                 hasPictureExtension(path);
            // Attachment lines go into the text buffer, so they keep their place among the text
            // parts around them.
            if (auto line = attachmentLine(path, picture)) appendLine(text, *line);
        }
    }
};

} // namespace

std::vector<PylonSession> listOpenCodeSessions(const std::string& agentID) {
    const std::string home = homeFolder();
    return twoPassQuery<std::vector<PylonSession>>(database(home), [&](sqlite3* db) {
        std::vector<PylonSession> sessions;
        // Sorting comes before the limit, so the cap drops the sessions updated longest ago.
        Statement statement(db, "SELECT id, directory, title, time_updated, coalesce(model, '')\n"
                                "FROM session\n"
                                "WHERE time_archived IS NULL AND parent_id IS NULL\n"
                                "ORDER BY time_updated DESC\n"
                                "LIMIT " +
                                    std::to_string(kOpenCodeListingCap) + ";");
        const Timestamp now = Dates::now();
        while (statement.step()) {
            const std::string id = statement.text(0).value_or("");
            if (id.empty()) continue;
            std::string cwd = normalizePath(statement.text(1).value_or(""));
            if (cwd.empty()) cwd = home;
            // The query fetches no creation time, so this one value fills both time arguments of
            // the summary.
            const Timestamp time = databaseTime(statement.number(3), now);
            sessions.push_back(nativeSummary(id, agentID, statement.text(2).value_or(""), std::move(cwd),
                                             sessionModel(statement.text(4).value_or("")), time, time));
        }
        return sessions;
    });
}

std::optional<std::vector<PylonMessage>> loadOpenCodeMessages(const std::string& sessionID) {
    auto messages = twoPassQuery<std::vector<PylonMessage>>(database(homeFolder()), [&](sqlite3* db) {
        Assembly assembly;
        assembly.time = Dates::now();
        // The left join keeps a message that has no parts: it yields one row whose part data is
        // null.
        Statement statement(db, "SELECT m.id, m.time_created, m.data, p.data\n"
                                "FROM message m\n"
                                "LEFT JOIN part p ON p.message_id = m.id\n"
                                "WHERE m.session_id = ?\n"
                                "ORDER BY m.time_created ASC, p.id ASC;");
        if (!statement.ok()) return assembly.messages;
        statement.bind(1, sessionID);
        const Timestamp now = Dates::now();
        while (statement.step()) {
            const std::string messageID = statement.text(0).value_or("");
            // The message's own data repeats on each of its part rows and is read only on the row
            // that opens it.
            if (messageID != assembly.messageID)
                assembly.startMessage(messageID, databaseTime(statement.number(1), now),
                                      statement.text(2).value_or(""));
            if (auto partText = statement.text(3)) {
                auto part = loose::parse(*partText);
                if (part && part->is_object()) assembly.part(*part);
            }
        }
        // Messages are flushed when the next id appears, and the last one has no successor to
        // trigger that.
        if (!assembly.messageID.empty()) assembly.flushCurrent();
        return assembly.messages;
    });
    // An unknown session id and a session whose messages held nothing to keep both end as nullopt.
    if (messages.empty()) return std::nullopt;
    return messages;
}

} // namespace zerva::NativeSessionReader
