/*
 * Works out the names, member lists, targets, limits and labels of the rooms page from plain
 * values, with no stored state. Results come back as new values, so a caller has to pass them on
 * itself, as the presenter does when it hands a toggled member list to the view model.
 */
#include "app/presenters/SpaceRoomRules.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::SpaceRoomRules {

std::string lastPathComponent(const std::string& path) {
    std::string_view view = path;
    // The size test keeps a lone slash: "/a/b//" shrinks to "/a/b" and gives "b", while "/" stays
    // "/".
    while (view.size() > 1 && view.back() == '/')
        view.remove_suffix(1);
    const size_t slash = view.rfind('/');
    if (slash == std::string_view::npos || view.size() == 1) return std::string(view);
    return std::string(view.substr(slash + 1));
}

std::string workspaceCaption(const std::string& cwd) {
    return cwd.empty() ? std::string("隔离工作区") : lastPathComponent(cwd);
}

std::string newRoomName(const std::string& typed, const std::string& cwd) {
    std::string name = Text::trim(typed);
    if (!name.empty()) return name;
    return cwd.empty() ? std::string("协作空间") : lastPathComponent(cwd) + " 协作群";
}

std::vector<std::string> newRoomMembers(const std::vector<AgentProfile>& agents) {
    std::vector<std::string> ids;
    for (const AgentProfile& agent : agents) {
        // Counts the ids picked, not the agents looked at, so disabled agents take no slot.
        if (ids.size() == 4) break;
        if (agent.enabled) ids.push_back(agent.id);
    }
    return ids;
}

std::vector<AgentProfile> visibleMembers(const std::vector<AgentProfile>& agents, const SpaceRoom& room) {
    std::vector<AgentProfile> shown;
    // Walking the configuration also skips member ids that no longer match an agent.
    for (const AgentProfile& agent : agents) {
        const auto& ids = room.memberAgentIDs;
        if (agent.enabled && std::find(ids.begin(), ids.end(), agent.id) != ids.end()) shown.push_back(agent);
    }
    return shown;
}

std::vector<std::string> toggledMember(const std::vector<std::string>& members, const std::string& agentID) {
    if (std::find(members.begin(), members.end(), agentID) == members.end()) {
        std::vector<std::string> added = members;
        added.push_back(agentID);
        return added;
    }
    std::vector<std::string> kept;
    std::copy_if(members.begin(), members.end(), std::back_inserter(kept),
                 [&](const std::string& id) { return id != agentID; });
    return kept;
}

int64_t steppedHops(int64_t stored, int step) {
    // A stored value outside the range is pulled in too: 50 with step -1 gives 49, then 20.
    return std::clamp<int64_t>(stored + step, 1, 20);
}

int changeCount(const std::string& statusShort) {
    int count = 0;
    size_t start = 0;
    while (start <= statusShort.size()) {
        const size_t end = std::min(statusShort.find('\n', start), statusShort.size());
        if (end > start) ++count;
        start = end + 1;
    }
    return count;
}

std::set<std::string> toggledTarget(std::set<std::string> targets, const std::string& agentID) {
    // erase returns the number of ids removed, so 0 means the id was absent.
    if (!targets.erase(agentID)) targets.insert(agentID);
    return targets;
}

std::string handoffLabel(const std::optional<std::string>& triggeredBy, int64_t hopDepth) {
    if (!triggeredBy || hopDepth <= 0) return {};
    return "接力自 " + *triggeredBy;
}

std::string messageRowKind(const SpaceMessage& message) {
    switch (message.senderType) {
    case SpaceMessage::SenderType::user: return "user";
    case SpaceMessage::SenderType::agent: return "agent";
    case SpaceMessage::SenderType::system: break;
    }
    // Only system messages get here; a user or agent message whose sender id is "git-diff" keeps
    // its own kind.
    return message.senderID == "git-diff" ? "change" : "notice";
}

std::string deleteMessage(const std::string& roomName) {
    return "删除「" + roomName + "」后，该空间内的全部对话记录将被清除且不可恢复。";
}

} // namespace zerva::SpaceRoomRules
