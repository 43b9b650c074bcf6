/*
 * Picks up to two different agents for a task and fills names into fixed instruction texts. The
 * choice narrows the configured agents to a pool, then settles the first agent before the second,
 * because the second is searched for with the first excluded. The text builders take plain strings
 * and check nothing, so a caller has to deal with a missing second agent before it calls them.
 */
#include "core/spaces/RoomPlaybook.hpp"

#include <algorithm>

namespace zerva {
namespace {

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

} // namespace

RoomPlaybook::Pair RoomPlaybook::choose(const SpaceRoom& room, const std::vector<AgentProfile>& agents,
                                        const std::optional<std::string>& wantedA,
                                        const std::optional<std::string>& wantedB) {
    std::vector<AgentProfile> enabled;
    for (const AgentProfile& agent : agents)
        if (agent.enabled) enabled.push_back(agent);
    std::vector<AgentProfile> members;
    for (const std::string& id : room.memberAgentIDs)
        if (const AgentProfile* agent = findIn(enabled, id, nullptr)) members.push_back(*agent);
    // One enabled member cannot make a pair, so the pool then widens to every enabled agent and
    // that member loses its preference.
    const std::vector<AgentProfile>& pool = members.size() >= 2 ? members : enabled;

    const AgentProfile* agentA = wantedA ? findIn(pool, *wantedA, nullptr) : nullptr;
    if (!agentA) agentA = pool.empty() ? nullptr : &pool.front();
    // With pool a, b, c and both wishes set to b, agentA is b, findIn rejects b for the second
    // place and the fallback gives a.
    const AgentProfile* agentB = wantedB ? findIn(pool, *wantedB, agentA) : nullptr;
    if (!agentB) agentB = firstOtherThan(pool, agentA);
    Pair pair;
    // Copied out, since the pointers lead into vectors that end with this call.
    if (agentA) pair.first = *agentA;
    if (agentB) pair.second = *agentB;
    return pair;
}

std::string RoomPlaybook::redBlueText(const std::string& task, const std::string& first,
                                      const std::string& reviewer) {
    return "【工程模板：红蓝互审流】\n任务目标：" + task + "\n\n分工要求：\n1. 请 @" + first +
           "（红方·实现者）先完成最小、清晰的实现方案或代码修改；\n2. 完成后自动交接给 @" + reviewer +
           "（蓝方·审查者）进行边界条件、安全隐患审查并补充关键测试用例；\n3. 最后给出合并结论与风险清单。";
}

std::string RoomPlaybook::tieredCostText(const std::string& task, const std::string& architect,
                                         const std::string& executor) {
    return "【工程模板：省钱分层流】\n任务目标：" + task + "\n\n分工要求：\n1. 请 @" + architect +
           "（架构师）仅输出精准的接口设计、改动文件清单与验收标准，不做大段样板编码；\n2. 随后由 @" +
           executor + "（执行者）严格按照上述规格完成具体实现与自测。";
}

} // namespace zerva
