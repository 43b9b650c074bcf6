#pragma once
// The multi-agent room engine. For now it only holds what it is built from: it keeps no rooms, loads and
// writes no file and runs nothing, so nothing about rooms is visible anywhere yet.
// Thread rule: immutable after construction; any thread.
#include "core/models/PylonSession.hpp"
#include "platform/FileSystem.hpp"

#include <memory>
#include <optional>

namespace zerva {

class AgentExecutionCoordinator;
class ConfigStore;

class SpaceOrchestrator {
public:
    // `baseDirectory` absent: the data root.
    SpaceOrchestrator(std::shared_ptr<ConfigStore> configStore,
                      std::shared_ptr<AgentExecutionCoordinator> coordinator,
                      std::optional<Path> baseDirectory = std::nullopt);
    SpaceOrchestrator(const SpaceOrchestrator&) = delete;
    SpaceOrchestrator& operator=(const SpaceOrchestrator&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }

    // A session that belongs to a room: its id or non-empty external id begins with "space-". Room
    // sessions are hidden from the phone's session lists.
    static bool isHiddenSpaceSession(const PylonSession& session);

private:
    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<AgentExecutionCoordinator> coordinator_;
    Path baseDirectory_;
};

} // namespace zerva
