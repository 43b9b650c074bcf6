// Spaces: the rooms of the router's room engine, driven directly and reloaded after each change.
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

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

// The room engine's refusal, or none when the operation went through or named a room that is gone (which
// the desktop ignores, as it does an unknown id).
template <typename T> const RoomError* refusal(const RoomOutcome<T>& outcome) {
    if (outcome.ok() || outcome.error() == RoomError::unknownRoom()) return nullptr;
    return &outcome.error();
}
} // namespace

void ZervaViewModel::logRoomRefusal(const RoomError& error) {
    appendLog(PylonLogEntry::Level::error, "Space", error.description);
}

void ZervaViewModel::loadSpaces() {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(spaceOrchestrator().fileURL(), error);
    spacesAside_ = !error && size >= static_cast<uintmax_t>(SpaceOrchestrator::kBackgroundLoadBytes);
    if (spacesAside_) {
        spacesLoading_ = true;
        emit spacesLoadingChanged();
    }
    reloadSpaces();
}

void ZervaViewModel::reloadSpaces() {
    if (isDemoSnapshot_) return;
    if (!spacesAside_) {
        showSpaces(spaceOrchestrator().listRooms());
        return;
    }
    // One read at a time; changes meanwhile are read once it is done.
    if (spacesReading_) {
        spacesReloadWanted_ = true;
        return;
    }
    spacesReading_ = true;
    // While the engine's own load thread reads the file it holds the rooms; this worker waits there.
    work_.start([hop = hopper(), this, rooms = &spaceOrchestrator()](std::stop_token stop) {
        std::vector<SpaceRoom> listed = rooms->listRooms();
        if (stop.stop_requested()) return;
        hop([this, listed = std::move(listed)]() mutable {
            spacesReading_ = false;
            // A room selected since this read began (one just made) is not in it: the next read has it.
            const bool again = std::exchange(spacesReloadWanted_, false);
            showSpaces(std::move(listed), again);
            if (std::exchange(spacesLoading_, false)) emit spacesLoadingChanged();
            if (again) reloadSpaces();
        });
    });
}

void ZervaViewModel::showSpaces(std::vector<SpaceRoom> listing, bool keepSelection) {
    SpaceOrchestrator& rooms = spaceOrchestrator();
    setSpaceRooms(std::move(listing));
    const std::string selected = selectedSpaceID_.toStdString();
    const bool listed = std::any_of(spaceRooms_.begin(), spaceRooms_.end(),
                                    [&](const SpaceRoom& room) { return room.id == selected; });
    if (selected.empty() || (!listed && !keepSelection))
        setSelectedSpaceID(spaceRooms_.empty() ? QString() : QString::fromStdString(spaceRooms_.front().id));
    setSpaceLiveAgents(selectedSpaceID_.isEmpty() ? std::vector<SpaceLiveAgentState>{}
                                                  : rooms.liveAgents(selectedSpaceID_.toStdString()));
    setAllSpaceLiveAgents(rooms.allLiveAgentsByRoom());
    setLiveActiveRuns(coordinator_->activeRunSnapshots());
}

void ZervaViewModel::createSpace(const QString& name, const QString& cwd, const QStringList& memberAgentIDs) {
    const RoomOutcome<SpaceRoom> room = spaceOrchestrator().createRoom(
        name.toStdString(), cwd.toStdString(), toStrings(memberAgentIDs), true, kDesktopRoomHops);
    if (const RoomError* error = refusal(room)) return logRoomRefusal(*error);
    if (room.ok()) setSelectedSpaceID(QString::fromStdString(room->id));
    reloadSpaces();
}

void ZervaViewModel::sendSpaceMessage(const QString& text, const QStringList& targets) {
    if (selectedSpaceID_.isEmpty()) return;
    const auto posted = spaceOrchestrator().postUserMessage(selectedSpaceID_.toStdString(), text.toStdString(),
                                                            toStrings(targets));
    // An empty text is refused quietly, as the composer never sends one.
    if (const RoomError* error = refusal(posted); error && *error != RoomError::notPosted()) logRoomRefusal(*error);
    reloadSpaces();
}

void ZervaViewModel::stopSpace() {
    if (selectedSpaceID_.isEmpty()) return;
    if (const RoomError* error = refusal(spaceOrchestrator().stopRoom(selectedSpaceID_.toStdString(), true)))
        logRoomRefusal(*error);
    reloadSpaces();
}

void ZervaViewModel::clearSpace() {
    if (selectedSpaceID_.isEmpty()) return;
    if (const RoomError* error = refusal(spaceOrchestrator().clearRoom(selectedSpaceID_.toStdString())))
        logRoomRefusal(*error);
    reloadSpaces();
}

void ZervaViewModel::deleteSpace(const QString& id) {
    const RoomOutcome<RoomDone> deleted = spaceOrchestrator().deleteRoom(id.toStdString());
    if (const RoomError* error = refusal(deleted)) return logRoomRefusal(*error);
    if (!deleted.ok()) return;
    if (selectedSpaceID_ == id) setSelectedSpaceID(QString());
    reloadSpaces();
    appendLog(PylonLogEntry::Level::info, "Space", "已删除协作空间");
}

void ZervaViewModel::renameSpace(const QString& id, const QString& name) {
    const std::string trimmed = Text::trim(name.toStdString());
    if (trimmed.empty()) return;
    if (const RoomError* error = refusal(spaceOrchestrator().updateRoom(id.toStdString(), trimmed, std::nullopt,
                                                                        std::nullopt, std::nullopt, std::nullopt)))
        return logRoomRefusal(*error);
    reloadSpaces();
}

} // namespace zerva
