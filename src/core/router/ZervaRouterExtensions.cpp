// The route groups tried after the core routes. Each answers none for a path it does not serve, so the
// chain goes on to its 404 answer.
#include "core/router/LocalAgentRoutes.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"

namespace zerva {

std::optional<HTTPResponseKind>
ZervaRouter::handleLocalAgentsAndWorkspaceGitRoute(const std::string& path, const HTTPRequestData& request,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&) {
    // Stateless and cheap: built per request, so it holds no reference that outlives the router's call.
    const LocalAgentRoutes agents({
        .configStore = configStore_,
        .manifestsDirectory = configStore_->baseDirectory() / "manifests",
        .broadcast = [this](const std::string& type,
                            const Json& payload) { broadcastInteractionEvent(type, std::nullopt, payload); },
        .log = [this](PylonLogEntry::Level level, const std::string& source,
                      const std::string& message) { log(level, source, message); },
        .configChanged =
            [this] {
                if (auto changed = hooks().onConfigChanged) changed();
            },
    });
    if (auto answer = agents.handle(path, request)) return answer;
    // The workspace git, checkpoint and safety groups take their routes here, in that order.
    return std::nullopt;
}

std::optional<HTTPResponseKind>
ZervaRouter::handleStageP6Route(const std::string& path, const HTTPRequestData& request,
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
