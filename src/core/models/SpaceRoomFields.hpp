#pragma once
// The stored fields of the room records, listed once for both ways spaces.json is written: as a Json tree
// (to_json, JsonTreeFields) and as text straight from the records (JsonTextFields, for a file of hundreds
// of MiB). Each list is in the sorted key order nlohmann::json keeps, which the text form relies on to
// write the same bytes as dumpPretty of the tree. Optional fields are written only when set.
#include "core/models/SpaceRoom.hpp"
#include "platform/JsonPrettyWriter.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

template <typename Fields> void storedFields(const SpaceArenaCandidate& c, Fields& out) {
    out("agentID", c.agentID);
    out("branch", c.branch);
    out("diffStat", c.diffStat);
    out("displayName", c.displayName);
    out("status", c.status);
    out("summary", c.summary);
    out("verifyExitCode", c.verifyExitCode);
    out("verifyOutput", c.verifyOutput);
    out("worktreePath", c.worktreePath);
}

template <typename Fields> void storedFields(const SpaceArenaRun& r, Fields& out) {
    out("adoptedAgentID", r.adoptedAgentID);
    out("candidates", r.candidates);
    out("createdAt", Dates::toIso8601(r.createdAt));
    out("id", r.id);
    out("prompt", r.prompt);
    out("repoPath", r.repoPath);
    out("verifyCommand", r.verifyCommand);
}

template <typename Fields> void storedFields(const SpaceMessage& m, Fields& out) {
    out("content", m.content);
    out("createdAt", Dates::toIso8601(m.createdAt));
    out("hopDepth", m.hopDepth);
    out("id", m.id);
    out("isError", m.isError);
    out("mentionedAgentIDs", m.mentionedAgentIDs);
    out("model", m.model);
    out("reasoning", m.reasoning);
    out("senderID", m.senderID);
    out("senderKind", m.senderKind ? std::optional<std::string_view>(rawValue(*m.senderKind)) : std::nullopt);
    out("senderName", m.senderName);
    out("senderType", rawValue(m.senderType));
    out("triggeredByMessageID", m.triggeredByMessageID);
    out("triggeredBySenderName", m.triggeredBySenderName);
}

// A stored room as it is once `appended` is added to its messages and it is changed at that message's
// creation: written so without copying the room.
struct SpaceRoomWithMessage {
    const SpaceRoom& room;
    const SpaceMessage& appended;
};

template <typename Fields, typename Messages>
void storedRoomFields(const SpaceRoom& r, const Messages& messages, Timestamp updatedAt, Fields& out) {
    out("activeArena", r.activeArena);
    out("allowAgentHandoff", r.allowAgentHandoff);
    out("createdAt", Dates::toIso8601(r.createdAt));
    out("cwd", r.cwd);
    out("id", r.id);
    out("maxAutoHops", r.maxAutoHops);
    out("memberAgentIDs", r.memberAgentIDs);
    out("messages", messages);
    out("name", r.name);
    out("updatedAt", Dates::toIso8601(updatedAt));
}

template <typename Fields> void storedFields(const SpaceRoom& r, Fields& out) {
    storedRoomFields(r, r.messages, r.updatedAt, out);
}

template <typename Fields> void storedFields(const SpaceRoomWithMessage& r, Fields& out) {
    storedRoomFields(r.room, r, r.appended.createdAt, out);
}

// Members of a Json object, nested records through their to_json.
struct JsonTreeFields {
    Json& json;

    template <typename T> void operator()(const char* key, const T& value) { json[key] = value; }
    template <typename T> void operator()(const char* key, const std::optional<T>& value) {
        if (value) json[key] = *value;
    }
};

// What to_json gives: the record as a Json object.
template <typename Record> void storedTree(Json& json, const Record& record) {
    json = Json::object();
    JsonTreeFields fields{json};
    storedFields(record, fields);
}

// Members written as text, nested records through their field lists.
class JsonTextFields {
public:
    // `out` must outlive this.
    explicit JsonTextFields(JsonPrettyWriter& out) : out_(out) {}

    template <typename Record> void record(const Record& value) {
        out_.beginObject();
        storedFields(value, *this);
        out_.endObject();
    }

    void operator()(const char* key, std::string_view value) {
        out_.key(key);
        out_.string(value);
    }
    void operator()(const char* key, const std::string& value) { (*this)(key, std::string_view(value)); }
    void operator()(const char* key, bool value) {
        out_.key(key);
        out_.boolean(value);
    }
    void operator()(const char* key, int64_t value) {
        out_.key(key);
        out_.integer(value);
    }
    void operator()(const char* key, int32_t value) { (*this)(key, static_cast<int64_t>(value)); }
    void operator()(const char* key, const std::vector<std::string>& values) {
        out_.key(key);
        out_.beginArray();
        for (const std::string& value : values)
            out_.string(value);
        out_.endArray();
    }
    template <typename Record> void operator()(const char* key, const std::vector<Record>& records) {
        out_.key(key);
        out_.beginArray();
        for (const Record& value : records)
            record(value);
        out_.endArray();
    }
    void operator()(const char* key, const SpaceArenaRun& value) {
        out_.key(key);
        record(value);
    }
    // The messages of a room with one appended.
    void operator()(const char* key, const SpaceRoomWithMessage& room) {
        out_.key(key);
        out_.beginArray();
        for (const SpaceMessage& value : room.room.messages)
            record(value);
        record(room.appended);
        out_.endArray();
    }
    template <typename T> void operator()(const char* key, const std::optional<T>& value) {
        if (value) (*this)(key, *value);
    }

private:
    JsonPrettyWriter& out_;
};

} // namespace zerva
