#pragma once
// The run targets found on this machine for an agent kind: the hosts of the user's OpenSSH client
// configuration (Antigravity and Codex) and the Hermes app's remote gateways (Hermes). Plain file reads;
// nothing is cached, nothing is logged; any thread; never fails (an unreadable file gives no targets).
#include "core/models/AgentKind.hpp"
#include "core/models/RemoteTargetProfile.hpp"

#include <filesystem>
#include <vector>

namespace zerva::RemoteTargetDiscovery {

// "~/.ssh/config" for antigravity and codex, the Hermes gateways for hermes, nothing for other kinds.
std::vector<RemoteTargetProfile> discoverRemoteTargets(AgentKind kind,
                                                       const std::filesystem::path& homeDirectory);

// One ssh target per Host alias in file order (id "ssh:" + alias, source "SSH Config"), with its HostName,
// Port and User. Patterns ("*", "?"), negations ("!") and repeated aliases give none; neither does an alias
// or user that ssh would read as an option (see isSafeSSHWord). Include files and Match blocks are not read.
std::vector<RemoteTargetProfile> parseSSHConfig(const std::filesystem::path& file);

} // namespace zerva::RemoteTargetDiscovery
