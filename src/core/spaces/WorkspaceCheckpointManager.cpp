#include "core/spaces/WorkspaceCheckpointManager.hpp"

namespace zerva::WorkspaceCheckpointManager {

Result<WorkspaceCheckpoint> createCheckpoint(const std::string& folder, const std::string&,
                                             const std::string&, bool) {
    return Status::error(Status::Code::notFound, "checkpoints are not available: " + folder);
}

} // namespace zerva::WorkspaceCheckpointManager
