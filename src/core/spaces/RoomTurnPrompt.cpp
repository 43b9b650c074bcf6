/*
 * Assembles the Chinese group prompt for one agent's turn and decides which mentioned agents a
 * reply may pass work to. The prompt is appended in a fixed order: identity, workspace rules,
 * roster, hand-off rules, history, closing instruction. Both methods work from their arguments
 * alone, so the caller must pass a consistent picture of the room, the hop depth and the turns
 * dispatched so far.
 */
#include "core/spaces/RoomTurnPrompt.hpp"

#include "core/spaces/SpaceOrchestrator.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

constexpr size_t kPromptHistory = 16;
constexpr size_t kMaxHandoffTargets = 2;
constexpr int64_t kMaxTurnsPerAgent = 2;

} // namespace

std::vector<std::string> RoomTurnPrompt::filterHandoffTargets(
    const std::vector<std::string>& parsedIDs, const std::string& fromAgentID, int64_t hopDepth,
    const std::set<std::string>& activeAgentIDs, const std::set<std::string>& initialTargets,
    const std::map<std::string, int64_t>& dispatchCounts, const std::set<std::string>& usedEdges) {
    std::vector<std::string> taken;
    for (const std::string& id : parsedIDs) {
        // The order of parsedIDs decides who gets the places. At depth 0 with initial targets a
        // and b, a reply from a naming b, c, d and e yields c and d: b is an initial target, and e
        // comes after the limit is reached.
        if (id == fromAgentID || activeAgentIDs.count(id)) continue;
        if (hopDepth == 0 && initialTargets.count(id)) continue;
        if (auto count = dispatchCounts.find(id);
            count != dispatchCounts.end() && count->second >= kMaxTurnsPerAgent)
            continue;
        // An edge has a direction: a->b used once still leaves b->a open.
        if (usedEdges.count(fromAgentID + "->" + id)) continue;
        taken.push_back(id);
        if (taken.size() == kMaxHandoffTargets) break;
    }
    return taken;
}

std::string RoomTurnPrompt::build(const SpaceRoom& room, const AgentProfile& selfAgent,
                                  const std::vector<AgentProfile>& roster,
                                  const std::vector<AgentProfile>& parallelPeers,
                                  const std::string& effectiveCwd, bool isIsolatedPylon,
                                  const std::optional<std::string>& gitStatusSummary,
                                  const std::string& triggeredByName, int64_t hopDepth) {
    std::string prompt = "你正在多 AI 群聊协作空间「" + room.name + "」中以「" + selfAgent.displayName +
                         "」(ID: " + selfAgent.id + ") 的身份发言。\n当前触发来源：" + triggeredByName + "\n";
    if (isIsolatedPylon) {
        prompt +=
            "专属隔离工作区（PYLON）：" + effectiveCwd +
            "\n工作区安全边界（必须遵守）：所有空间讨论、文件读写、命令执行与临时产物只能保存在上述 PYLON "
            "隔离工作区内；严禁访问、读取、修改或影响用户本机其他代码工作区与项目目录。";
    } else {
        prompt +=
            "指定协作工作区：" + effectiveCwd +
            "\n工作区串行协作规范：当前工作区启用了「单写串行锁」，轮到你发言时可安全读写本目录内文件，完成后"
            "系统会自动汇总 git diff 同步给其他成员与用户。请将操作严格限制在上述目录内，不要改动用户其他无关"
            "工作区。";
        // The summary appears only for a shared folder; an isolated turn ignores it even when
        // given.
        if (gitStatusSummary && !gitStatusSummary->empty())
            prompt += "\n当前工作区 Git 状态：\n" + *gitStatusSummary;
    }
    prompt += "\n\n空间成员列表：\n";
    for (size_t i = 0; i < roster.size(); ++i) {
        const AgentProfile& agent = roster[i];
        prompt += (i ? "\n" : "") + std::string("- ID: ") + agent.id + " | 名称: " + agent.displayName +
                  (agent.id == selfAgent.id ? "（你自己）" : "") + " — " + agent.tagline;
    }
    std::string hint;
    // Deeper turns get no hint, even if peers are passed.
    if (hopDepth == 0 && !parallelPeers.empty()) {
        std::string names;
        for (const AgentProfile& peer : parallelPeers)
            names += (names.empty() ? "" : "、") + peer.displayName;
        hint = "\n并行作答提示：用户本轮同时向 " + names +
               " 发问，他们正在同步回复，请只回答你自己的部分，不要 @ 他们催促、点名或重复提问。";
    }
    prompt += "\n\n";
    // Depths count from 0 and the text from 1: with maxAutoHops 4, depth 0 reads 1 / 4 and depth 3
    // reads 4 / 4, while depth 4 falls to the branch that tells the agent to answer the user
    // directly.
    if (room.allowAgentHandoff && hopDepth < room.maxAutoHops) {
        prompt += "协作指挥规则（重要）：\n- 本空间允许 Agent 互相调动与指挥（当前第 " +
                  std::to_string(hopDepth + 1) + " / " + std::to_string(room.maxAutoHops) + " 轮）。" + hint +
                  "\n- 仅当明确需要某位成员接手执行下一步具体动作时，在回复中使用「@」加上成员 "
                  "ID（由系统按需触发对方）"
                  "。\n- 总结或提及他人分工、状态、工作区时请直接使用名称，不要加 "
                  "`@`，以免误触发不必要的接力对话。";
    } else {
        prompt += "协作规则：当前已达最大接力轮数或已关闭自动互相指挥，请直接对用户作答。" + hint;
    }
    prompt += "\n\n最近群聊记录：\n";
    // The comparison comes first because the sizes are unsigned and a subtraction below zero would
    // wrap. With 20 messages the loop runs from index 4 to 19.
    const size_t first = room.messages.size() > kPromptHistory ? room.messages.size() - kPromptHistory : 0;
    std::string history;
    for (size_t i = first; i < room.messages.size(); ++i) {
        const SpaceMessage& message = room.messages[i];
        std::string entry;
        if (message.senderType == SpaceMessage::SenderType::user) {
            std::string text = Text::trim(message.content);
            if (!text.empty()) entry = "[用户]: " + text;
        } else if (message.senderType == SpaceMessage::SenderType::agent) {
            // Agent replies go through the sanitizer before they are quoted, and one with nothing
            // left is dropped from the history.
            std::string text = Text::trim(SpaceOrchestrator::sanitizeSpaceReply(message.content));
            if (!text.empty()) entry = "[" + message.senderName + " (ID: " + message.senderID + ")]: " + text;
        } else if (message.senderID == "git-diff") {
            entry = "[工作区变更摘要]: " + message.content;
        }
        if (entry.empty()) continue; // skipped, but counted among the sixteen
        history += (history.empty() ? "" : "\n\n") + entry;
    }
    prompt += history;
    prompt += "\n\n请直接以「" + selfAgent.displayName +
              "」的身份输出回复内容，严禁复述、引用或输出上述任何背景说明、工作区路径或成员列表。";
    return prompt;
}

} // namespace zerva
