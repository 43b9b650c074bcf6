#pragma once
// The room engine's run state, one record per room: its generation, the agents' slots, the workspace
// writer, the queue, the live states, what the generation has dispatched and the git snapshots of its
// turns. No lock of its own: the engine guards it with its mutex.
#include "core/models/AgentProfile.hpp"
#include "core/models/SpaceRoom.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zerva {

struct QueuedAgentTurn {
    AgentProfile agent;
    SpaceMessage triggeredByMessage;
    std::string triggeredByName;
    int64_t hopDepth = 0;
    int64_t generation = 0;
    std::string reservation;
};

struct RoomRun {
    int64_t generation = 0;
    std::map<std::string, std::string> slots; // agent → session id or reservation
    std::optional<std::string> writer;        // the agent writing in the room's folder
    std::vector<QueuedAgentTurn> queue;
    std::map<std::string, SpaceLiveAgentState> live;                 // by agent
    std::map<std::string, int64_t> dispatchCounts;                   // this generation's turns by agent
    std::set<std::string> initialTargets;                            // this generation's first-hop agents
    std::set<std::string> handoffEdges;                              // "<from>-><to>" used this generation
    std::map<std::string, SpaceWorkspaceGit::Snapshot> gitSnapshots; // by the turn's session id

    bool busy() const { return !slots.empty() || !queue.empty(); }
};

class RoomRunTable {
public:
    struct Reset {
        std::vector<std::string> stale; // session ids and reservations of the abandoned generation
    };

    // The room's record, made when missing.
    RoomRun& at(const std::string& roomID) { return runs_[roomID]; }
    const RoomRun* find(const std::string& roomID) const;
    RoomRun* find(const std::string& roomID);
    // 0 for a room without a record, which no turn has.
    int64_t generation(const std::string& roomID) const;
    // Clears the room's slots, writer, queue, live states and snapshots; the generation stays.
    Reset reset(const std::string& roomID);
    // Drops the room's record (deleted, or never existing).
    void erase(const std::string& roomID) { runs_.erase(roomID); }
    // The turn still holds its slot in its generation.
    bool isCurrent(const std::string& roomID, const std::string& agentID, const std::string& sessionID,
                   int64_t generation) const;
    bool isRunning(const std::string& roomID) const;
    // Records and stored snapshots together.
    size_t entryCount() const;
    const std::map<std::string, RoomRun>& all() const { return runs_; }

private:
    std::map<std::string, RoomRun> runs_;
};

} // namespace zerva
