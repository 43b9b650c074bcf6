// Spaces: the rooms of the router's room engine, driven directly and reloaded after each change.
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {
std::vector<std::string> toStrings(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const QString& item : list)
        out.push_back(item.toStdString());
    return out;
}

// Rooms the desktop creates always allow hand-offs, up to this many hops.
constexpr int64_t kDesktopRoomHops = 12;
} // namespace

void ZervaViewModel::reloadSpaces() {
    if (isDemoSnapshot_) return;
    SpaceOrchestrator& rooms = spaceOrchestrator();
    setSpaceRooms(rooms.listRooms());
    const std::string selected = selectedSpaceID_.toStdString();
    const bool listed = std::any_of(spaceRooms_.begin(), spaceRooms_.end(),
                                    [&](const SpaceRoom& room) { return room.id == selected; });
    if (selected.empty() || !listed)
        setSelectedSpaceID(spaceRooms_.empty() ? QString() : QString::fromStdString(spaceRooms_.front().id));
    setSpaceLiveAgents(selectedSpaceID_.isEmpty() ? std::vector<SpaceLiveAgentState>{}
                                                  : rooms.liveAgents(selectedSpaceID_.toStdString()));
    setAllSpaceLiveAgents(rooms.allLiveAgentsByRoom());
    setLiveActiveRuns(coordinator_->activeRunSnapshots());
}

void ZervaViewModel::createSpace(const QString& name, const QString& cwd, const QStringList& memberAgentIDs) {
    const SpaceRoom room = spaceOrchestrator().createRoom(name.toStdString(), cwd.toStdString(),
                                                          toStrings(memberAgentIDs), true, kDesktopRoomHops);
    setSelectedSpaceID(QString::fromStdString(room.id));
    reloadSpaces();
}

void ZervaViewModel::sendSpaceMessage(const QString& text, const QStringList& targets) {
    if (selectedSpaceID_.isEmpty()) return;
    spaceOrchestrator().postUserMessage(selectedSpaceID_.toStdString(), text.toStdString(),
                                        toStrings(targets));
    reloadSpaces();
}

void ZervaViewModel::stopSpace() {
    if (selectedSpaceID_.isEmpty()) return;
    spaceOrchestrator().stopRoom(selectedSpaceID_.toStdString(), true);
    reloadSpaces();
}

void ZervaViewModel::clearSpace() {
    if (selectedSpaceID_.isEmpty()) return;
    spaceOrchestrator().clearRoom(selectedSpaceID_.toStdString());
    reloadSpaces();
}

void ZervaViewModel::deleteSpace(const QString& id) {
    if (!spaceOrchestrator().deleteRoom(id.toStdString())) return;
    if (selectedSpaceID_ == id) setSelectedSpaceID(QString());
    reloadSpaces();
    appendLog(PylonLogEntry::Level::info, "Space", "已删除协作空间");
}

void ZervaViewModel::renameSpace(const QString& id, const QString& name) {
    const std::string trimmed = Text::trim(name.toStdString());
    if (trimmed.empty()) return;
    spaceOrchestrator().updateRoom(id.toStdString(), trimmed, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
    reloadSpaces();
}

} // namespace zerva
