// What the rooms page does on the room engine beyond the room operations: selection with live agents, and
// the settings of one room.
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"

namespace zerva {

void ZervaViewModel::selectSpace(const QString& id) {
    setSelectedSpaceID(id);
    setSpaceLiveAgents(spaceOrchestrator().liveAgents(id.toStdString()));
}

void ZervaViewModel::updateSpaceSettings(const QString& id, const std::optional<std::string>& cwd,
                                         const std::optional<std::vector<std::string>>& memberAgentIDs,
                                         std::optional<bool> allowAgentHandoff,
                                         std::optional<int64_t> maxAutoHops) {
    const RoomOutcome<SpaceRoom> updated = spaceOrchestrator().updateRoom(
        id.toStdString(), std::nullopt, cwd, memberAgentIDs, allowAgentHandoff, maxAutoHops);
    if (!updated.ok() && updated.error() != RoomError::unknownRoom()) logRoomRefusal(updated.error());
    reloadSpaces();
}

} // namespace zerva
