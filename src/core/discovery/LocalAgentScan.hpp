#pragma once
// An agent scan: the configured agents, completed with every built-in profile whose id (ignoring case)
// none of them has, each refreshed from the probe of its product. The probes of Antigravity, Codex,
// Claude Code, Hermes, OpenCode and Ollama run concurrently; the generic command-line kinds and the
// manifest-backed custom agents are checked one after another. A profile takes its probe's detection,
// program (when one was found), version, note and models (when it reported some), and the Antigravity
// refresh time; `enabled`, keys, templates and every other field stay as configured, and the chat-only
// kinds, the built-in engine and custom agents without a manifest are left as they are. The workspace list
// is returned unchanged. Writes nothing; any thread; never fails; blocks for the probes' time limits at
// most.
#include "core/models/AgentProfile.hpp"

#include <string>
#include <vector>

namespace zerva {

struct LocalAgentScanResult {
    std::vector<AgentProfile> agents;
    std::vector<std::string> workspaces;
};

namespace LocalAgentScan {

LocalAgentScanResult scanAll(const std::vector<AgentProfile>& existing,
                             const std::vector<std::string>& existingWorkspaces, bool forceRefreshModels);

} // namespace LocalAgentScan
} // namespace zerva
