#pragma once
// The rules of the rooms page that need no view: names, members, targets, hop limits, the git change count
// and the texts built from data. Plain functions over the engine's records; any thread.
#include "core/models/AgentProfile.hpp"
#include "core/models/SpaceRoom.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zerva::SpaceRoomRules {

// The folder's last path component ("" for ""); trailing slashes do not count.
std::string lastPathComponent(const std::string& path);
// "隔离工作区" for an unbound room, else the folder's last component.
std::string workspaceCaption(const std::string& cwd);
// The typed name trimmed; when blank, the folder's last component + " 协作群", or "协作空间" unbound.
std::string newRoomName(const std::string& typed, const std::string& cwd);
// The ids of the first four enabled agents, in configuration order.
std::vector<std::string> newRoomMembers(const std::vector<AgentProfile>& agents);
// Enabled agents that are members, in configuration order (not in member order).
std::vector<AgentProfile> visibleMembers(const std::vector<AgentProfile>& agents, const SpaceRoom& room);
// A member loses every occurrence of its id, a non-member is appended; other ids keep their order.
std::vector<std::string> toggledMember(const std::vector<std::string>& members, const std::string& agentID);
// The hop stepper's new value: stored + step, kept within 1...20.
int64_t steppedHops(int64_t stored, int step);
// Non-empty lines of the snapshot's short status.
int changeCount(const std::string& statusShort);
// A composer target chip's tap: the id leaves the set when present, else joins it.
std::set<std::string> toggledTarget(std::set<std::string> targets, const std::string& agentID);
// "接力自 <name>" when a triggering name is present and the turn is a hand-off (depth above 0), else "".
std::string handoffLabel(const std::optional<std::string>& triggeredBy, int64_t hopDepth);
// Which row a stored message gets: "user", "agent", "change" (system "git-diff", exact) or "notice".
std::string messageRowKind(const SpaceMessage& message);
// The delete confirmation's message.
std::string deleteMessage(const std::string& roomName);

} // namespace zerva::SpaceRoomRules
