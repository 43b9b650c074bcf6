#pragma once
// The rooms as the built-in MCP server's room tools see them: a listing and a post. In the gateway they
// are its own room engine; in `zervad --mcp` they are the running gateway's (reached over loopback) or,
// while no gateway runs, a room engine of its own (src/daemon/MCPSpaceRooms).
//
// Thread rule: implementations may be called from any thread.
#include "core/spaces/RoomOutcome.hpp"
#include "platform/Status.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zerva {

class SpaceOrchestrator;

// One room of the listing.
struct SpaceRoomLine {
    std::string id;
    std::string name;
    std::string cwd;
    std::vector<std::string> memberAgentIDs;
    size_t messageCount = 0;
    bool operator==(const SpaceRoomLine&) const = default;
};

// A value, or why the rooms could not be reached (the status's message is shown to the MCP client).
template <typename T> using RoomAccessOutcome = Result<T>;

inline Status roomAccessFailure(std::string text) {
    return Status::error(Status::Code::ioError, std::move(text));
}

class SpaceRoomAccess {
public:
    virtual ~SpaceRoomAccess() = default;
    // Every room, newest change first; a default room is made when there is none.
    virtual RoomAccessOutcome<std::vector<SpaceRoomLine>> listRooms() = 0;
    // Posts `text` as a user message of the room (mentions dispatch its agents). False: no such room or an
    // empty text.
    virtual RoomAccessOutcome<bool> postUserMessage(const std::string& roomID, const std::string& text) = 0;
};

// The rooms of an engine in this process; a null engine has no rooms.
std::shared_ptr<SpaceRoomAccess> makeLocalSpaceRooms(std::shared_ptr<SpaceOrchestrator> engine);
// A room engine's refused post as postUserMessage reports it: false for an empty text or no such room, a
// failure for a post that could not be written.
RoomAccessOutcome<bool> refusedPost(const RoomError& error);

} // namespace zerva
