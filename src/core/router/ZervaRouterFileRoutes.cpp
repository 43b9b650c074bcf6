// Workspace file routes. Not served yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

std::optional<HTTPResponseKind> ZervaRouter::handleFileRoutes(const RouteTarget&, const HTTPRequestData&) {
    return std::nullopt;
}

} // namespace zerva
