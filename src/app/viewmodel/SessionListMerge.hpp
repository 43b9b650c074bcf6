#pragma once
// The desktop's session list: the stored gateway sessions with the agents' own histories folded in, newest
// first. Pure apart from the native lister it is handed; any thread.
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonSession.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace zerva::SessionListMerge {

constexpr int64_t kStoredLimit = 200;
constexpr size_t kNativePerAgent = 40;
constexpr size_t kPublishedLimit = 200;

using NativeLister = std::function<std::vector<PylonSession>(const AgentProfile& agent)>;

// `stored` newest first; `enabledAgents` in configuration order. A native session is left out when a
// stored one has its id or continues it (its externalSessionID); one id listed by two agents counts for the
// first. Sessions without messages, agent id and a second revision are hidden unless nothing else is left.
// None when `stop` was requested before the list was complete.
std::optional<std::vector<PylonSession>> merge(std::vector<PylonSession> stored,
                                               const std::vector<AgentProfile>& enabledAgents,
                                               const NativeLister& native, std::stop_token stop = {});

} // namespace zerva::SessionListMerge
