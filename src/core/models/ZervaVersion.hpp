#pragma once
// The gateway's own version, as it names itself to agents, model services and clients.
#include <string_view>

namespace zerva {

inline constexpr std::string_view kZervaVersion = "1.0.0";

} // namespace zerva
