// Playbooks: a task put to a room in one of four ready-made ways (the agents and texts: RoomPlaybook). The
// free form posts it as it is, the red-blue review and the tiered-cost flow post a template that splits the
// work between two agents and addresses the first, the arena contest hands it to both agents at once.
#include "core/spaces/RoomPlaybook.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

constexpr const char* kPlaybookDomain = "SpacePlaybook";

RoomError playbookError(int code, std::string description) {
    return {kPlaybookDomain, code, std::move(description), 400};
}

} // namespace

RoomOutcome<SpaceOrchestrator::PlaybookResult>
SpaceOrchestrator::runPlaybook(const std::string& roomID, SpacePlaybookKind playbook,
                               const std::string& prompt, const std::optional<std::string>& agentAID,
                               const std::optional<std::string>& agentBID, const std::string& verifyCommand) {
    const std::string task = Text::trim(prompt);
    if (task.empty()) return playbookError(1, "请输入任务说明");
    RoomOutcome<SpaceRoom> room = getRoom(roomID);
    if (!room) return playbookError(2, "未找到协作空间");

    const RoomPlaybook::Pair pair = RoomPlaybook::choose(*room, configuredAgents(), agentAID, agentBID);
    const AgentProfile* agentA = pair.first ? &*pair.first : nullptr;
    const AgentProfile* agentB = pair.second ? &*pair.second : nullptr;
    if (!agentA) return playbookError(3, "空间内暂无可用 Agent");

    PlaybookResult result;
    std::optional<RoomError> failed;
    auto post = [&](const std::string& text, const std::vector<std::string>& targets) {
        if (auto posted = postUserMessage(room->id, text, targets); !posted) failed = posted.error();
    };
    const std::string& second = (agentB ? agentB : agentA)->id;
    switch (playbook) {
    case SpacePlaybookKind::freeform:
        post(task, {});
        break;
    case SpacePlaybookKind::redBlueReview:
        post(RoomPlaybook::redBlueText(task, agentA->id, second), {agentA->id});
        break;
    case SpacePlaybookKind::tieredCost:
        post(RoomPlaybook::tieredCostText(task, agentA->id, second), {agentA->id});
        break;
    case SpacePlaybookKind::arenaPK:
        if (!agentB) return playbookError(4, "Arena 双模型 PK 至少需要 2 位已启用的 Agent");
        if (auto started = startArenaPK(*room, task, *agentA, *agentB, Text::trim(verifyCommand)))
            result.arena = *started;
        else
            failed = started.error();
        break;
    }
    if (failed) return *failed;
    RoomOutcome<SpaceRoom> now = getRoom(roomID);
    result.room = now ? *now : *room;
    return result;
}

} // namespace zerva
