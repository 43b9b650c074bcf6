#pragma once
// A room of the multi-agent conversation (SpaceRoom), one entry of its history (SpaceMessage) and the live
// state of one queued or running agent turn in it (SpaceLiveAgentState). Plain values: copy freely, share
// between threads only as copies.
//
// Stored form (to_json / from_json, spaces.json): keys named after the fields, enumerations as their raw
// values, dates as whole-second ISO-8601 UTC text. Optional fields are written only when set and read as
// none when absent or null; every other key is required, so a missing key, a wrong type or an unknown
// enumeration value throws DecodeError naming the key. Unknown keys are not kept. Live states are never
// stored in spaces.json; their coding exists for completeness of the record.
#include "core/models/AgentKind.hpp"
#include "core/models/SpaceArenaRun.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct SpaceMessage {
    enum class SenderType { user, agent, system };

    std::string id; // lower-case UUID
    SenderType senderType = SenderType::user;
    std::string senderID;
    std::string senderName;
    std::optional<AgentKind> senderKind; // agent replies only
    std::string model;                   // empty for user and system entries
    std::string content;
    std::optional<std::string> reasoning;
    // A user message: the agents it went to; an agent reply: the agents it handed work to.
    std::vector<std::string> mentionedAgentIDs;
    std::optional<std::string> triggeredBySenderName;
    std::optional<std::string> triggeredByMessageID;
    int64_t hopDepth = 0;
    Timestamp createdAt;
    bool isError = false;

    bool operator==(const SpaceMessage&) const = default;
};

std::string_view rawValue(SpaceMessage::SenderType type);
std::optional<SpaceMessage::SenderType> senderTypeFrom(std::string_view raw);

enum class SpaceAgentPhase { idle, reading, writing, queued };
std::string_view rawValue(SpaceAgentPhase phase);
std::optional<SpaceAgentPhase> spaceAgentPhaseFrom(std::string_view raw);

// One queued or running agent turn of a room; a room holds at most one per agent. Memory only.
struct SpaceLiveAgentState {
    std::string agentID;
    std::string displayName;
    AgentKind kind = AgentKind::customAgent;
    std::string model;
    std::string partialText;
    std::string partialReasoning;
    int64_t hopDepth = 0;
    std::optional<std::string> triggeredBy;
    SpaceAgentPhase phase = SpaceAgentPhase::idle;
    Timestamp startedAt; // listings are ordered by it, oldest first

    bool operator==(const SpaceLiveAgentState&) const = default;
};

struct SpaceRoom {
    std::string id;   // lower-case UUID
    std::string name; // never empty
    std::string cwd;  // empty (each agent works in its isolated workspace), or a normalised folder
    std::vector<std::string> memberAgentIDs; // no empty ids, no repeats
    bool allowAgentHandoff = true;
    int64_t maxAutoHops = 12; // 1...50
    Timestamp createdAt;
    Timestamp updatedAt; // listings are ordered by it, newest first
    std::vector<SpaceMessage> messages;
    std::optional<SpaceArenaRun> activeArena;

    bool operator==(const SpaceRoom&) const = default;
};

void to_json(Json& j, const SpaceMessage& m);
void from_json(const Json& j, SpaceMessage& m);
void to_json(Json& j, const SpaceLiveAgentState& s);
void from_json(const Json& j, SpaceLiveAgentState& s);
void to_json(Json& j, const SpaceRoom& r);
void from_json(const Json& j, SpaceRoom& r);

} // namespace zerva
