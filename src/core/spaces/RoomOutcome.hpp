#pragma once
// What every operation of the room engine returns: its value, or a RoomError with the domain and code of
// the refusal, the text shown to the user and the HTTP status a route answers with. Plain values.
#include "core/spaces/GitOutcome.hpp"
#include "platform/Status.hpp"

#include <string>

namespace zerva {

struct RoomError {
    // "Space" for the room operations (codes below), "SpacePlaybook" and "SpaceArena" for playbooks and
    // arena contests, "Worktree" for a lane merge that failed.
    std::string domain;
    int code = 0;
    std::string description;
    int status = 400;
    bool operator==(const RoomError&) const = default;

    static constexpr const char* kDomain = "Space";
    enum Code { unknownRoomCode = 1, notPostedCode = 2, unsavedCode = 3 };

    // No room has the id: 404.
    static RoomError unknownRoom() { return {kDomain, unknownRoomCode, "Space not found", 404}; }
    // A message with an empty text, or for a room that does not exist: 400.
    static RoomError notPosted() { return {kDomain, notPostedCode, "Empty message or invalid space", 400}; }
    // spaces.json could not be written, so the change was not made: 500 with the reason.
    static RoomError unsaved(const Status& written) {
        return {kDomain, unsavedCode, "协作空间未能写入磁盘：" + written.message(), 500};
    }
    bool isUnsaved() const { return domain == kDomain && code == unsavedCode; }
};

template <typename T> using RoomOutcome = GitOutcome<T, RoomError>;
// The value of a room operation that returns nothing but may fail.
using RoomDone = GitDone;

} // namespace zerva
