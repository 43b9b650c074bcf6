#include "core/spaces/SpaceOrchestrator.hpp"

#include "platform/Paths.hpp"

namespace zerva {

SpaceOrchestrator::SpaceOrchestrator(std::shared_ptr<ConfigStore> configStore,
                                     std::shared_ptr<AgentExecutionCoordinator> coordinator,
                                     std::optional<Path> baseDirectory)
    : configStore_(std::move(configStore)), coordinator_(std::move(coordinator)),
      baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()) {}

} // namespace zerva
