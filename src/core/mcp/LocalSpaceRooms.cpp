/*
 * Serves room listing and posting straight from a room engine in the same process. The adapter
 * shares ownership of the engine and turns its answers into the interface's outcome type. Without
 * an engine it lists nothing and refuses each post, rather than reporting a failure.
 */
#include "core/mcp/SpaceRoomAccess.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"

namespace zerva {

RoomAccessOutcome<bool> refusedPost(const RoomError& error) {
    // The `false` below is a successful outcome holding the value false, so a caller has to check
    // both the outcome and the bool inside it.
    if (error.isUnsaved()) return roomAccessFailure(error.description);
    return false;
}

namespace {

class LocalSpaceRooms final : public SpaceRoomAccess {
public:
    explicit LocalSpaceRooms(std::shared_ptr<SpaceOrchestrator> engine) : engine_(std::move(engine)) {}

    RoomAccessOutcome<std::vector<SpaceRoomLine>> listRooms() override {
        std::vector<SpaceRoomLine> lines;
        if (!engine_) return lines;
        for (const SpaceRoom& room : engine_->listRooms())
            lines.push_back({room.id, room.name, room.cwd, room.memberAgentIDs, room.messages.size()});
        return lines;
    }

    RoomAccessOutcome<bool> postUserMessage(const std::string& roomID, const std::string& text) override {
        if (!engine_) return false;
        auto posted = engine_->postUserMessage(roomID, text, {});
        return posted ? RoomAccessOutcome<bool>(true) : refusedPost(posted.error());
    }

private:
    std::shared_ptr<SpaceOrchestrator> engine_;
};

} // namespace

std::shared_ptr<SpaceRoomAccess> makeLocalSpaceRooms(std::shared_ptr<SpaceOrchestrator> engine) {
    return std::make_shared<LocalSpaceRooms>(std::move(engine));
}

} // namespace zerva
