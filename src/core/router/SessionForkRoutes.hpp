#pragma once
// The session fork: copies a stored session (up to a message when named) into a new stored session for
// the same or another agent. Serves POST "/api/sessions/fork" and the live channel's "session.fork".
// Thread rule: any thread, several requests at once; the session store takes its own lock. The callbacks
// are called without any lock held.
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonLogEntry.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class SessionStore;

class SessionForkRoutes {
public:
    // The profile a request addresses (the router's resolveAgent).
    using AgentResolver = std::function<AgentProfile(const std::optional<std::string>& agentID)>;

    // `sessions` must not be null and `resolveAgent` must be set; `onSessionsChanged` and `onLog` may be
    // empty.
    SessionForkRoutes(std::shared_ptr<SessionStore> sessions, AgentResolver resolveAgent,
                      std::function<void()> onSessionsChanged, LogCallback onLog);

    // The fork route's answer, or none for any other method and path. `routeAgentID` is the agent the
    // request's path names.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request,
                                           const std::optional<std::string>& routeAgentID) const;
    // The fork of `body`'s "session_id"; the new session goes to "target_agent_id", else `defaultAgentID`,
    // else the source's agent.
    HTTPResponseKind fork(const Json& body, const std::optional<std::string>& defaultAgentID) const;

private:
    const std::shared_ptr<SessionStore> sessions_;
    const AgentResolver resolveAgent_;
    const std::function<void()> onSessionsChanged_;
    const LogCallback onLog_;
};

} // namespace zerva
