#pragma once
// Project folders on an agent's SSH target, for the phone's workspace picker. Stand-in until the ssh probe
// lands: it runs nothing and finds no folder, which is also what a failed or timed-out probe reports.
// Any thread; never fails.
#include "core/models/RemoteTargetProfile.hpp"

#include <string>
#include <vector>

namespace zerva::SSHWorkspaceProbe {

// Candidate project folder paths on the target (at most 40); empty when nothing is found.
std::vector<std::string> probeSSHWorkspaces(const RemoteTargetProfile& target);

} // namespace zerva::SSHWorkspaceProbe
