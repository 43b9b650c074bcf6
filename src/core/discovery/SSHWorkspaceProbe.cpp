#include "core/discovery/SSHWorkspaceProbe.hpp"

namespace zerva::SSHWorkspaceProbe {

std::vector<std::string> probeSSHWorkspaces(const RemoteTargetProfile&) {
    return {};
}

} // namespace zerva::SSHWorkspaceProbe
