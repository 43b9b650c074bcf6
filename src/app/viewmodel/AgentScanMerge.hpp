#pragma once
// Folds an agent scan into the configuration as it stands when the scan ends. A scan takes seconds and
// starts from a copy; whatever the user changed meanwhile (a switch, a model, a key, a template, an agent
// or folder added or removed) wins over the copy the scan started from, and everything the scan detects
// (program, version, models, notes, targets) comes from the scan. Pure; any thread.
#include "core/discovery/LocalAgentScan.hpp"
#include "core/models/ZervaConfig.hpp"

namespace zerva::AgentScanMerge {

// `before`: the configuration the scan started from; `current`: the one now. Changes `current`'s agents
// and workspaces only.
void apply(const ZervaConfig& before, ZervaConfig& current, const LocalAgentScanResult& scanned);

} // namespace zerva::AgentScanMerge
