#pragma once
// The environment of agent, MCP, tool and setup processes, and program lookup on its PATH.
// Static functions without state; safe from any thread (they read the process environment, which the
// gateway does not change while it runs).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::LocalAgentEnvironment {

using Environment = std::map<std::string, std::string>;

// This process's environment with PATH rebuilt: the usual install folders of agent programs first, then
// the inherited PATH ("/usr/bin:/bin:/usr/sbin:/sbin" when unset), empty pieces and repeats dropped; then
// every `extra` entry set on top (an extra PATH replaces the enriched one). Removes nothing.
Environment enrichedEnvironment(const Environment& extra = {});

// The install folders put in front of PATH, in order.
std::vector<std::string> wellKnownProgramFolders();

// folder + "/" + name for the first folder of the enriched PATH where that is an executable file.
std::optional<std::string> findExecutable(std::string_view name);

// A usable Claude Code program: `claude` on the enriched PATH.
std::optional<std::string> findClaudeBinary();

// A regular file (after symlinks) that this user may execute.
bool isExecutableFile(const std::string& path);

} // namespace zerva::LocalAgentEnvironment
