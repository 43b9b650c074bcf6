// Playbooks: a task put to a room in one of four ready-made ways. The free form posts it as it is, the
// red-blue review and the tiered-cost flow post a template that splits the work between two agents and
// addresses the first, the arena contest hands it to both agents at once.
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {
namespace {

constexpr const char* kPlaybookDomain = "SpacePlaybook";

SpaceOperationError playbookError(int code, std::string description) {
    return {kPlaybookDomain, code, std::move(description)};
}

const AgentProfile* findIn(const std::vector<AgentProfile>& pool, const std::string& id,
                           const AgentProfile* other) {
    auto it = std::find_if(pool.begin(), pool.end(), [&](const AgentProfile& agent) {
        return agent.id == id && (!other || agent.id != other->id);
    });
    return it == pool.end() ? nullptr : &*it;
}

const AgentProfile* firstOtherThan(const std::vector<AgentProfile>& pool, const AgentProfile* other) {
    auto it = std::find_if(pool.begin(), pool.end(),
                           [&](const AgentProfile& agent) { return !other || agent.id != other->id; });
    return it == pool.end() ? nullptr : &*it;
}

std::string redBlueText(const std::string& task, const std::string& first, const std::string& reviewer) {
    return "【工程模板：红蓝互审流】\n任务目标：" + task + "\n\n分工要求：\n1. 请 @" + first +
           "（红方·实现者）先完成最小、清晰的实现方案或代码修改；\n2. 完成后自动交接给 @" + reviewer +
           "（蓝方·审查者）进行边界条件、安全隐患审查并补充关键测试用例；\n3. 最后给出合并结论与风险清单。";
}

std::string tieredCostText(const std::string& task, const std::string& architect,
                           const std::string& executor) {
    return "【工程模板：省钱分层流】\n任务目标：" + task + "\n\n分工要求：\n1. 请 @" + architect +
           "（架构师）仅输出精准的接口设计、改动文件清单与验收标准，不做大段样板编码；\n2. 随后由 @" +
           executor + "（执行者）严格按照上述规格完成具体实现与自测。";
}

} // namespace

SpaceOutcome<SpaceOrchestrator::PlaybookResult>
SpaceOrchestrator::runPlaybook(const std::string& roomID, SpacePlaybookKind playbook,
                               const std::string& prompt, const std::optional<std::string>& agentAID,
                               const std::optional<std::string>& agentBID, const std::string& verifyCommand) {
    const std::string task = Text::trim(prompt);
    if (task.empty()) return playbookError(1, "请输入任务说明");
    std::optional<SpaceRoom> room = getRoom(roomID);
    if (!room) return playbookError(2, "未找到协作空间");

    std::vector<AgentProfile> enabled;
    for (const AgentProfile& agent : configuredAgents())
        if (agent.enabled) enabled.push_back(agent);
    std::vector<AgentProfile> members;
    for (const std::string& id : room->memberAgentIDs)
        if (const AgentProfile* agent = findIn(enabled, id, nullptr)) members.push_back(*agent);
    const std::vector<AgentProfile>& pool = members.size() >= 2 ? members : enabled;

    const AgentProfile* agentA = agentAID ? findIn(pool, *agentAID, nullptr) : nullptr;
    if (!agentA) agentA = pool.empty() ? nullptr : &pool.front();
    const AgentProfile* agentB = agentBID ? findIn(pool, *agentBID, agentA) : nullptr;
    if (!agentB) agentB = firstOtherThan(pool, agentA);
    if (!agentA) return playbookError(3, "空间内暂无可用 Agent");

    PlaybookResult result;
    switch (playbook) {
    case SpacePlaybookKind::freeform:
        (void)postUserMessage(room->id, task, {});
        break;
    case SpacePlaybookKind::redBlueReview:
        (void)postUserMessage(room->id, redBlueText(task, agentA->id, (agentB ? agentB : agentA)->id),
                              {agentA->id});
        break;
    case SpacePlaybookKind::tieredCost:
        (void)postUserMessage(room->id, tieredCostText(task, agentA->id, (agentB ? agentB : agentA)->id),
                              {agentA->id});
        break;
    case SpacePlaybookKind::arenaPK:
        if (!agentB) return playbookError(4, "Arena 双模型 PK 至少需要 2 位已启用的 Agent");
        result.arena = startArenaPK(*room, task, *agentA, *agentB, Text::trim(verifyCommand));
        break;
    }
    result.room = getRoom(roomID).value_or(*room);
    return result;
}

} // namespace zerva
