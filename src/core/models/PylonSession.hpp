#pragma once
// A stored conversation of the gateway with one agent (PylonSession) and one entry of its history
// (PylonMessage). Plain values: copy freely, share between threads only as copies.
//
// Disk form (to_json / from_json): camelCase keys named after the fields, dates as ISO-8601 text in whole
// seconds UTC ("2026-01-02T03:04:05Z"); read back also with a fraction of a second or a numeric offset
// (parseStoredDate). Decoding is strict for the session's own keys: one missing or of the wrong type, or a
// date no form reads, throws DecodeError naming the key, and the whole session fails. A message that does
// not decode (not an object, a key missing or of the wrong type, an unknown role, a date no form reads) is
// left out and the others kept; decodePylonSession can say which and why. Optional keys may be absent or
// null and are written only when set.
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct PylonMessage {
    enum class Role { user, assistant, reasoning, tool, system };

    std::string id;
    Role role = Role::user;
    std::string content;
    std::optional<std::string> reasoning;
    std::optional<std::string> toolName;
    std::optional<std::string> toolCallID; // the key by which a tool message is found again
    std::optional<std::string> toolStatus;
    Timestamp createdAt;

    static std::string_view roleText(Role role);
    // Exact, case-sensitive raw value; nullopt for anything else.
    static std::optional<Role> roleFrom(std::string_view raw);

    bool operator==(const PylonMessage&) const = default;
};

struct PylonSession {
    std::string id;
    std::string agentID;
    std::string title;
    std::string cwd;
    std::string model; // empty means the agent's default
    std::string provider;
    std::optional<std::string> externalSessionID; // the agent program's own id, used to resume
    Timestamp createdAt;
    Timestamp updatedAt;
    int64_t revision = 1;               // grows with every change made through the session store
    int64_t generation = 1;             // changed only by whoever replaces the session whole
    std::vector<PylonMessage> messages; // oldest first
    // Set only on a summary (session lists and search hits), whose `messages` are not loaded; never stored.
    std::optional<int64_t> summaryMessageCount;
    // Also only on a summary: whether the first user message is a room's, which tells its session apart
    // (the answer rather than the text, which can be MiBs and is copied with every summary).
    bool summaryFirstUserMarksRoom = false;

    int64_t messageCount() const {
        return summaryMessageCount.value_or(static_cast<int64_t>(messages.size()));
    }
    bool operator==(const PylonSession&) const = default;
};

// `session` without its messages and without a summary's fields: its other fields read or changed without
// a copy of every message.
PylonSession withoutMessages(const PylonSession& session);

void to_json(Json& j, const PylonMessage& m);
void from_json(const Json& j, PylonMessage& m);
void to_json(Json& j, const PylonSession& s);
void from_json(const Json& j, PylonSession& s);

// Decodes a session from its disk form; throws DecodeError naming the offending key. Each message left out
// adds its reason ("messages[3]: key \"role\": unknown role x") to `skipped` when given.
PylonSession decodePylonSession(const Json& j, std::vector<std::string>* skipped = nullptr);
// The same taking the messages' texts out of `j` rather than copying them.
PylonSession decodePylonSession(Json&& j, std::vector<std::string>* skipped = nullptr);

// A stored date: "YYYY-MM-DDTHH:MM:SS", a fraction or not, then "Z" or a numeric offset.
std::optional<Timestamp> parseStoredDate(std::string_view text);

} // namespace zerva
