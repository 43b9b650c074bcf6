/*
 * Turns conversations and their messages into JSON trees or straight into pretty-printed text, and
 * reads them back from trees. The public readers of a session all end in decodeSession, which
 * fails on a bad session key but leaves out a message that does not decode. Two writers give the
 * same disk form: to_json builds a tree, while writePylonSession streams the keys in sorted order.
 * A stored field added to one therefore has to be added to the other and to the decoder.
 */
#include "core/models/PylonSession.hpp"

#include "core/models/PylonSessionText.hpp"

namespace zerva {

namespace {

// Accepts the forms parseStoredDate reads, so a numeric offset or a fraction of a second passes
// here. The rejected text goes into the error beside the key.
Timestamp reqDate(const Json& j, std::string_view key) {
    std::string text = strict::reqString(j, key);
    auto t = parseStoredDate(text);
    if (!t) throw DecodeError("key \"" + std::string(key) + "\": not an ISO-8601 date: " + text);
    return *t;
}

// Tests whether a value is set, not whether it is empty: a set empty string is written as "".
void putOptional(Json& j, const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
}

// The string member `key` of `j` moved out and left empty, so that decoding copies nothing long.
std::optional<std::string> takeString(Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
}

// With `texts` the messages' contents and reasonings are moved out of `j` instead of copied.
PylonSession decodeSession(const Json& j, std::vector<std::string>* skipped, Json* texts = nullptr) {
    // A failure among the session's own keys throws before any message is touched, so `j` still
    // holds its texts then.
    PylonSession out;
    out.id = strict::reqString(j, "id");
    out.agentID = strict::reqString(j, "agentID");
    out.title = strict::reqString(j, "title");
    out.cwd = strict::reqString(j, "cwd");
    out.model = strict::reqString(j, "model");
    out.provider = strict::reqString(j, "provider");
    out.externalSessionID = strict::optString(j, "externalSessionID");
    out.createdAt = reqDate(j, "createdAt");
    out.updatedAt = reqDate(j, "updatedAt");
    out.revision = strict::reqInt(j, "revision");
    out.generation = strict::reqInt(j, "generation");
    const Json* messages = strict::optArray(j, "messages");
    if (!messages) throw DecodeError("key \"messages\": missing");
    out.messages.reserve(messages->size());
    // With `texts` given, `owned` and `messages` are the same array, once writable and once
    // read-only. The non-const operator[] would insert a missing key, which the check above rules
    // out.
    Json* owned = texts ? &(*texts)["messages"] : nullptr;
    for (size_t i = 0; i < messages->size(); ++i) {
        // One message written otherwise must not take the rest of the conversation with it.
        try {
            std::optional<std::string> content, reasoning;
            // The texts are taken before decoding, because decoding from a const tree would copy
            // them. An empty string stays behind, so the required "content" is still found as a
            // string; a value of another type is not taken and is left for the decoder to judge.
            if (owned) {
                content = takeString((*owned)[i], "content");
                reasoning = takeString((*owned)[i], "reasoning");
            }
            PylonMessage message = strict::decodeAs((*messages)[i], "messages[" + std::to_string(i) + "]",
                                                    [](const Json& e) { return e.get<PylonMessage>(); });
            // Puts back what the decoder saw as an empty string. If the message fails instead, the
            // taken texts are dropped with the locals and `j` no longer has them.
            if (content) message.content = std::move(*content);
            if (reasoning) message.reasoning = std::move(*reasoning);
            out.messages.push_back(std::move(message));
        } catch (const DecodeError& error) {
            // Reasons are appended and the list is never cleared here, so a caller reusing one
            // keeps the earlier entries.
            if (skipped) skipped->push_back(error.what());
        }
    }
    return out;
}

} // namespace

std::string_view PylonMessage::roleText(Role role) {
    switch (role) {
    case Role::user:
        return "user";
    case Role::assistant:
        return "assistant";
    case Role::reasoning:
        return "reasoning";
    case Role::tool:
        return "tool";
    case Role::system:
        return "system";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new role is not handled.
    return "user";
}

std::optional<PylonMessage::Role> PylonMessage::roleFrom(std::string_view raw) {
    // Searches through roleText, so the spellings stand in one place. A new role has to join this
    // list too, or messages stored with it would be left out on reading.
    for (Role r : {Role::user, Role::assistant, Role::reasoning, Role::tool, Role::system})
        if (roleText(r) == raw) return r;
    return std::nullopt;
}

void to_json(Json& j, const PylonMessage& m) {
    j = Json::object();
    j["id"] = m.id;
    j["role"] = PylonMessage::roleText(m.role);
    j["content"] = m.content;
    putOptional(j, "reasoning", m.reasoning);
    putOptional(j, "toolName", m.toolName);
    putOptional(j, "toolCallID", m.toolCallID);
    putOptional(j, "toolStatus", m.toolStatus);
    j["createdAt"] = Dates::toIso8601(m.createdAt);
}

void from_json(const Json& j, PylonMessage& m) {
    // Filled aside and moved in at the end, so a throw leaves `m` as it was.
    PylonMessage out;
    out.id = strict::reqString(j, "id");
    std::string role = strict::reqString(j, "role");
    auto parsed = PylonMessage::roleFrom(role);
    if (!parsed) throw DecodeError("key \"role\": unknown role " + role);
    out.role = *parsed;
    out.content = strict::reqString(j, "content");
    out.reasoning = strict::optString(j, "reasoning");
    out.toolName = strict::optString(j, "toolName");
    out.toolCallID = strict::optString(j, "toolCallID");
    out.toolStatus = strict::optString(j, "toolStatus");
    out.createdAt = reqDate(j, "createdAt");
    m = std::move(out);
}

// The two summary fields are not written, so a summary passed here comes out with whatever
// `messages` it holds, not with its count.
void to_json(Json& j, const PylonSession& s) {
    j = Json::object();
    j["id"] = s.id;
    j["agentID"] = s.agentID;
    j["title"] = s.title;
    j["cwd"] = s.cwd;
    j["model"] = s.model;
    j["provider"] = s.provider;
    putOptional(j, "externalSessionID", s.externalSessionID);
    j["createdAt"] = Dates::toIso8601(s.createdAt);
    j["updatedAt"] = Dates::toIso8601(s.updatedAt);
    j["revision"] = s.revision;
    j["generation"] = s.generation;
    Json messages = Json::array();
    for (const auto& m : s.messages)
        messages.push_back(Json(m));
    j["messages"] = std::move(messages);
}

namespace {

// Members in the sorted order the tree keeps its keys in, which the text form must follow.
void writeTextMember(JsonPrettyWriter& out, std::string_view key, std::string_view value) {
    out.key(key);
    out.string(value);
}

void writeOptionalMember(JsonPrettyWriter& out, std::string_view key,
                         const std::optional<std::string>& value) {
    if (value) writeTextMember(out, key, *value);
}

// After "tool" the letters C, N and S decide the order of the last three keys. A new key has to go
// in at its sorted place, or the text stops matching the tree's.
void writeMessageText(JsonPrettyWriter& out, const PylonMessage& m) {
    out.beginObject();
    writeTextMember(out, "content", m.content);
    writeTextMember(out, "createdAt", Dates::toIso8601(m.createdAt));
    writeTextMember(out, "id", m.id);
    writeOptionalMember(out, "reasoning", m.reasoning);
    writeTextMember(out, "role", PylonMessage::roleText(m.role));
    writeOptionalMember(out, "toolCallID", m.toolCallID);
    writeOptionalMember(out, "toolName", m.toolName);
    writeOptionalMember(out, "toolStatus", m.toolStatus);
    out.endObject();
}

} // namespace

// Sorted order differs from the order of the fields: "createdAt" comes before "cwd" because r
// sorts before w. With a writer that borrows long texts, `s` has to stay alive and unchanged until
// the output has been used.
void writePylonSession(JsonPrettyWriter& out, const PylonSession& s) {
    out.beginObject();
    writeTextMember(out, "agentID", s.agentID);
    writeTextMember(out, "createdAt", Dates::toIso8601(s.createdAt));
    writeTextMember(out, "cwd", s.cwd);
    writeOptionalMember(out, "externalSessionID", s.externalSessionID);
    out.key("generation");
    out.integer(s.generation);
    writeTextMember(out, "id", s.id);
    out.key("messages");
    out.beginArray();
    for (const PylonMessage& m : s.messages)
        writeMessageText(out, m);
    out.endArray();
    writeTextMember(out, "model", s.model);
    writeTextMember(out, "provider", s.provider);
    out.key("revision");
    out.integer(s.revision);
    writeTextMember(out, "title", s.title);
    writeTextMember(out, "updatedAt", Dates::toIso8601(s.updatedAt));
    out.endObject();
    out.endText();
}

void from_json(const Json& j, PylonSession& s) {
    // Messages left out go unreported here; decodePylonSession can give the reasons. The
    // assignment happens after decoding succeeds, so a throw leaves `s` unchanged.
    s = decodeSession(j, nullptr);
}

// Copies field by field so that the messages are not touched; a field added to PylonSession has to
// be added here, or the result loses it. messageCount() of the result is 0, as it has neither
// messages nor a summary count.
PylonSession withoutMessages(const PylonSession& session) {
    PylonSession s;
    s.id = session.id;
    s.agentID = session.agentID;
    s.title = session.title;
    s.cwd = session.cwd;
    s.model = session.model;
    s.provider = session.provider;
    s.externalSessionID = session.externalSessionID;
    s.createdAt = session.createdAt;
    s.updatedAt = session.updatedAt;
    s.revision = session.revision;
    s.generation = session.generation;
    return s;
}

PylonSession decodePylonSession(const Json& j, std::vector<std::string>* skipped) {
    return strict::decodeAs(j, "session", [skipped](const Json& e) { return decodeSession(e, skipped); });
}

// `j` serves both as the tree to read and as the source to move from. Afterwards the texts taken
// from its messages are empty strings, so it no longer stands for the session.
PylonSession decodePylonSession(Json&& j, std::vector<std::string>* skipped) {
    return strict::decodeAs(j, "session", [&](const Json& e) { return decodeSession(e, skipped, &j); });
}

// Tries whole seconds first, then a fraction. "2026-01-02T11:04:05+08:00" names the same moment as
// "2026-01-02T03:04:05Z", the form in which it is written back.
std::optional<Timestamp> parseStoredDate(std::string_view text) {
    if (auto t = Dates::parseInternetDateTime(text, false)) return t;
    return Dates::parseInternetDateTime(text, true);
}

} // namespace zerva
