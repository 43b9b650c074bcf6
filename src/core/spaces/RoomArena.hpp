#pragma once
// The git and measuring steps of an arena contest, apart from the room engine's state: the lanes a contest
// starts in, a finished contender's measured result, and the merge of the winner's lane. Stateless; every
// step blocks for its git commands (and a contender's verify command).
#include "core/models/AgentProfile.hpp"
#include "core/models/SpaceRoom.hpp"
#include "core/spaces/RoomOutcome.hpp"
#include "platform/FileSystem.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace zerva {

class ConfigStore;

class RoomArena {
public:
    struct Started {
        SpaceArenaRun run;
        SpaceMessage announcement;
    };
    // A finished contender as measured: its result message and what its candidate records.
    struct Measured {
        SpaceMessage message;
        std::string summary;
        std::string diffStat;
        std::optional<int32_t> verifyExitCode;
        std::string verifyOutput;
    };

    // A new contest of the two: each in a worktree lane of the room's repository when the lane routes'
    // folder rule lets git act there (lanes are kept under `dataRoot`), else in its isolated workspace.
    static Started start(const SpaceRoom& room, const std::string& prompt, const AgentProfile& agentA,
                         const AgentProfile& agentB, const std::string& verifyCommand,
                         const std::shared_ptr<ConfigStore>& configStore, const Path& dataRoot);
    // Measures the contender's lane before its verify command (only after a success) can touch it.
    static Measured measure(const AgentProfile& agent, const std::string& worktreePath,
                            const std::string& verifyCommand, bool succeeded, const std::string& replyText,
                            std::stop_token stop);
    // Merges the winner's lane into the repository and removes the other lanes (a contest without lanes
    // merges nothing); the summary shown to the user, or the lane error ("Worktree", 400, nothing changed).
    static RoomOutcome<std::string> adopt(const SpaceArenaRun& run, const SpaceArenaCandidate& winner,
                                          const std::shared_ptr<ConfigStore>& configStore);
    // A system message of the contest.
    static SpaceMessage systemMessage(std::string senderName, std::string content);
};

} // namespace zerva
