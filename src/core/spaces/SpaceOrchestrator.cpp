#include "core/spaces/SpaceOrchestrator.hpp"

#include "platform/Paths.hpp"

namespace zerva {

SpaceOrchestrator::SpaceOrchestrator(std::shared_ptr<ConfigStore> configStore,
                                     std::shared_ptr<AgentExecutionCoordinator> coordinator,
                                     std::optional<Path> baseDirectory)
    : configStore_(std::move(configStore)), coordinator_(std::move(coordinator)),
      baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()) {}

bool SpaceOrchestrator::isHiddenSpaceSession(const PylonSession& session) {
    auto isRoomID = [](const std::string& id) { return id.rfind("space-", 0) == 0; };
    return isRoomID(session.id) || (session.externalSessionID && isRoomID(*session.externalSessionID));
}

} // namespace zerva
