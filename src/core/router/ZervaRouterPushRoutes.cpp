// Push registration, the test push and remote interrupt. Not served yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

std::optional<HTTPResponseKind> ZervaRouter::handlePushRoutes(const RouteTarget&, const HTTPRequestData&) {
    return std::nullopt;
}

} // namespace zerva
