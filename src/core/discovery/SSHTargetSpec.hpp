#pragma once
// Turns a destination the user typed ("[ssh://][user@]host[:port]") into an ssh run target.
// Pure; any thread; never throws.
#include "core/models/RemoteTargetProfile.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zerva {

// An ssh target with id "ssh:" + endpoint, label and endpoint the normalised spec (scheme removed, user
// and host trimmed, port kept when it is a decimal number), sshHost/sshPort/sshUser from it and the given
// source. None when the text is blank, has no host, or its host or user fails isSafeSSHWord.
std::optional<RemoteTargetProfile> parseSSHTargetSpec(std::string_view spec, const std::string& source);

} // namespace zerva
