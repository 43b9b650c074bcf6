// The route groups tried after the core routes. None of their routes is served yet: each group answers
// none, so the chain goes on to its 404 answer.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

std::optional<HTTPResponseKind>
ZervaRouter::handleLocalAgentsAndWorkspaceGitRoute(const std::string&, const HTTPRequestData&,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&) {
    return std::nullopt;
}

std::optional<HTTPResponseKind> ZervaRouter::handleMCPAdminRoute(const std::string&, const HTTPRequestData&) {
    return std::nullopt;
}

std::optional<HTTPResponseKind> ZervaRouter::handleStageP6Route(const std::string&, const HTTPRequestData&,
                                                                const std::optional<std::string>&,
                                                                const std::optional<std::string>&) {
    return std::nullopt;
}

} // namespace zerva
