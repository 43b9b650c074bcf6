#pragma once
// Hidden git checkpoints of a workspace (commits under "refs/zerva/checkpoints/"). Stand-in until the
// workspace git subsystem is built: no checkpoint is ever taken and every call reports that checkpoints
// are not available. Stateless; any thread.
#include "platform/Dates.hpp"
#include "platform/Status.hpp"

#include <string>

namespace zerva {

struct WorkspaceCheckpoint {
    std::string id;
    std::string label;
    std::string agentName;
    Timestamp createdAt;
    bool isPreRollback = false;
};

namespace WorkspaceCheckpointManager {

// Always fails with "checkpoints are not available"; touches nothing in `folder`.
Result<WorkspaceCheckpoint> createCheckpoint(const std::string& folder, const std::string& agentName,
                                             const std::string& label, bool isPreRollback);

} // namespace WorkspaceCheckpointManager
} // namespace zerva
