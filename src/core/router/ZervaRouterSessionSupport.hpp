#pragma once
// Small readers shared by the session route files: request bodies, integer query values and the agent's
// placement. Pure functions; any thread.
#include "core/models/AgentProfile.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <string_view>

namespace zerva::session_routes {

// A decimal query value, or `fallback` when it is missing or does not parse.
inline int64_t queryInteger(const HTTPRequestData& request, std::string_view name, int64_t fallback) {
    std::optional<std::string> text = request.query(name);
    if (!text) return fallback;
    return parseDecimalInteger(*text).value_or(fallback);
}

inline std::optional<int64_t> optionalQueryInteger(const HTTPRequestData& request, std::string_view name) {
    std::optional<std::string> text = request.query(name);
    return text ? parseDecimalInteger(*text) : std::nullopt;
}

// Remote agents run over SSH; their folders are not on this machine and their histories are not read here.
inline bool isRemoteAgent(const AgentProfile& agent) {
    return agent.activeRemoteTarget().transport == RemoteTargetProfile::TransportKind::ssh;
}

} // namespace zerva::session_routes
