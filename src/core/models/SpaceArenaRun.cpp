/*
 * Converts arena runs and their candidates to an API view and to and from the stored form. The API
 * view is built here with snake_case keys, while storedTree produces the stored tree. Reading
 * fills a fresh value with the strict helpers and assigns it at the end, so a throw leaves the
 * target unchanged.
 */
#include "core/models/SpaceArenaRun.hpp"

#include "core/models/SpaceRoomFields.hpp"

#include <limits>

namespace zerva {

// Tries Dates::parseIso8601 alone, with no second form as parseStoredDate has for sessions.
Timestamp requiredStoredDate(const Json& j, std::string_view key) {
    const std::string text = strict::reqString(j, key);
    auto t = Dates::parseIso8601(text);
    if (!t) throw DecodeError("key \"" + std::string(key) + "\": not a whole-second UTC date: " + text);
    return *t;
}

Json SpaceArenaCandidate::jsonDict() const {
    Json json = {
        {"agent_id", agentID},
        {"display_name", displayName},
        {"worktree_path", worktreePath},
        {"branch", branch},
        {"status", status},
        {"summary", summary},
        {"diff_stat", diffStat},
        {"verify_output", verifyOutput},
    };
    // An exit code of 0 is written too. The key is absent when no code was recorded, so a reader
    // must not take its absence for 0.
    if (verifyExitCode) json["verify_exit_code"] = *verifyExitCode;
    return json;
}

Json SpaceArenaRun::jsonDict() const {
    Json list = Json::array();
    for (const SpaceArenaCandidate& candidate : candidates)
        list.push_back(candidate.jsonDict());
    Json json = {
        {"id", id},
        {"prompt", prompt},
        {"repo_path", repoPath},
        {"verify_command", verifyCommand},
        {"candidates", std::move(list)},
        {"created_at", Dates::toIso8601(createdAt)},
    };
    if (adoptedAgentID) json["adopted_agent_id"] = *adoptedAgentID;
    return json;
}

void to_json(Json& j, const SpaceArenaCandidate& c) {
    storedTree(j, c);
}

void from_json(const Json& j, SpaceArenaCandidate& c) {
    SpaceArenaCandidate out;
    out.agentID = strict::reqString(j, "agentID");
    out.displayName = strict::reqString(j, "displayName");
    out.worktreePath = strict::reqString(j, "worktreePath");
    out.branch = strict::reqString(j, "branch");
    out.status = strict::reqString(j, "status");
    out.summary = strict::reqString(j, "summary");
    out.diffStat = strict::reqString(j, "diffStat");
    if (auto code = strict::optInt(j, "verifyExitCode")) {
        // Checked before narrowing, because 4294967296 would otherwise turn into 0 and pass for a
        // real exit code.
        if (*code < std::numeric_limits<int32_t>::min() || *code > std::numeric_limits<int32_t>::max())
            throw DecodeError("key \"verifyExitCode\": out of the 32-bit range");
        out.verifyExitCode = static_cast<int32_t>(*code);
    }
    out.verifyOutput = strict::reqString(j, "verifyOutput");
    c = std::move(out);
}

void to_json(Json& j, const SpaceArenaRun& r) {
    storedTree(j, r);
}

void from_json(const Json& j, SpaceArenaRun& r) {
    SpaceArenaRun out;
    out.id = strict::reqString(j, "id");
    out.prompt = strict::reqString(j, "prompt");
    out.repoPath = strict::reqString(j, "repoPath");
    out.verifyCommand = strict::reqString(j, "verifyCommand");
    const Json* candidates = strict::optArray(j, "candidates");
    if (!candidates) throw DecodeError("key \"candidates\": missing");
    // One candidate that does not decode fails the whole run; none is skipped. An empty array is
    // accepted and gives a run without candidates.
    for (const Json& candidate : *candidates)
        out.candidates.push_back(candidate.get<SpaceArenaCandidate>());
    out.adoptedAgentID = strict::optString(j, "adoptedAgentID");
    out.createdAt = requiredStoredDate(j, "createdAt");
    r = std::move(out);
}

} // namespace zerva
