/*
 * Looks up and clears the run records of rooms. The queries go through find, so asking about an
 * unknown room adds nothing to the map, while reset goes through at and leaves a record behind.
 */
#include "core/spaces/RoomRunTable.hpp"

namespace zerva {

const RoomRun* RoomRunTable::find(const std::string& roomID) const {
    auto it = runs_.find(roomID);
    return it == runs_.end() ? nullptr : &it->second;
}

RoomRun* RoomRunTable::find(const std::string& roomID) {
    auto it = runs_.find(roomID);
    return it == runs_.end() ? nullptr : &it->second;
}

int64_t RoomRunTable::generation(const std::string& roomID) const {
    const RoomRun* run = find(roomID);
    return run ? run->generation : 0;
}

RoomRunTable::Reset RoomRunTable::reset(const std::string& roomID) {
    Reset reset;
    RoomRun& run = at(roomID);
    // The slot values are the keys into gitSnapshots, so they are used before the slots are
    // cleared. Dispatch counts, initial targets and hand-off edges are left as they are.
    for (const auto& [agent, slot] : run.slots) {
        reset.stale.push_back(slot);
        run.gitSnapshots.erase(slot);
    }
    run.slots.clear();
    run.writer.reset();
    run.queue.clear();
    run.live.clear();
    return reset;
}

bool RoomRunTable::isCurrent(const std::string& roomID, const std::string& agentID,
                             const std::string& sessionID, int64_t generation) const {
    const RoomRun* run = find(roomID);
    if (!run || run->generation != generation) return false;
    // A matching generation is not enough: the agent's slot may since hold another session.
    auto slot = run->slots.find(agentID);
    return slot != run->slots.end() && slot->second == sessionID;
}

bool RoomRunTable::isRunning(const std::string& roomID) const {
    const RoomRun* run = find(roomID);
    return run && run->busy();
}

size_t RoomRunTable::entryCount() const {
    size_t count = runs_.size();
    for (const auto& [room, run] : runs_)
        count += run.gitSnapshots.size();
    return count;
}

} // namespace zerva
