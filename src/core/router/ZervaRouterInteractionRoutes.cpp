// Pending approvals and questions over HTTP. Not served yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

std::optional<HTTPResponseKind> ZervaRouter::handleInteractionRoutes(const RouteTarget&, const HTTPRequestData&) {
    return std::nullopt;
}

} // namespace zerva
