#pragma once
// The default agent after agents were switched on or rescanned: an enabled default stays; otherwise the
// first enabled agent in configuration order takes its place; with none enabled it is left as it is.
#include "core/models/ZervaConfig.hpp"

#include <optional>
#include <string>

namespace zerva::DefaultAgentRule {

bool hasEnabledAgent(const ZervaConfig& config, const std::string& id);
std::optional<std::string> firstEnabledAgent(const ZervaConfig& config);
void apply(ZervaConfig& config);

} // namespace zerva::DefaultAgentRule
