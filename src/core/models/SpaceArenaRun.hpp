#pragma once
// An arena contest between two agents of a room (SpaceArenaRun) and one of its contenders
// (SpaceArenaCandidate). Plain values: copy freely, share between threads only as copies.
//
// Stored form (to_json / from_json, inside a room's "activeArena" in spaces.json): keys named after the
// fields, dates as whole-second ISO-8601 UTC text. Every key is required except "verifyExitCode" and
// "adoptedAgentID", which are written only when set; a missing or wrongly typed key throws DecodeError.
// Unknown keys are not kept. The API form is jsonDict() (snake_case).
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

struct SpaceArenaCandidate {
    std::string agentID;
    std::string displayName;
    std::string worktreePath; // the lane's folder, or the agent's isolated workspace
    std::string branch;       // empty for an isolated workspace
    std::string status;       // "running", then "done" or "failed"
    std::string summary;
    std::string diffStat;
    std::optional<int32_t> verifyExitCode; // none when the verify command did not run
    std::string verifyOutput;

    Json jsonDict() const;
    bool operator==(const SpaceArenaCandidate&) const = default;
};

struct SpaceArenaRun {
    std::string id; // lower-case UUID
    std::string prompt;
    std::string repoPath; // empty unless the contenders work in lanes
    std::string verifyCommand;
    std::vector<SpaceArenaCandidate> candidates;
    std::optional<std::string> adoptedAgentID;
    Timestamp createdAt;

    Json jsonDict() const;
    bool operator==(const SpaceArenaRun&) const = default;
};

void to_json(Json& j, const SpaceArenaCandidate& c);
void from_json(const Json& j, SpaceArenaCandidate& c);
void to_json(Json& j, const SpaceArenaRun& r);
void from_json(const Json& j, SpaceArenaRun& r);

// Shared by the room records: a required whole-second ISO-8601 date; throws DecodeError naming the key.
Timestamp requiredStoredDate(const Json& j, std::string_view key);

} // namespace zerva
