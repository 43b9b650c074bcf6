// The route groups tried after the core routes. Each answers none for a path it does not serve, so the
// chain goes on to its 404 answer.
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"

namespace zerva {

std::optional<HTTPResponseKind>
ZervaRouter::handleLocalAgentsAndWorkspaceGitRoute(const std::string&, const HTTPRequestData&,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&) {
    return std::nullopt;
}

std::optional<HTTPResponseKind> ZervaRouter::handleStageP6Route(const std::string& path,
                                                                const HTTPRequestData& request,
                                                                const std::optional<std::string>& routeAgentID,
                                                                const std::optional<std::string>& routeTargetID) {
    if (request.method == "POST" && path == "/api/sessions/fork") {
        const Result<Json> body = requestBodyObject(request);
        if (!body) return badRequestBody(body.status());
        return handleForkSession(*body, routeAgentID);
    }
    return handleShellRoutes(path, request, routeAgentID, routeTargetID);
}

} // namespace zerva
