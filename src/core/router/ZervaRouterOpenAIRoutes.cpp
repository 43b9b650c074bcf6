// The OpenAI-compatible endpoint. Not served yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

std::optional<HTTPResponseKind> ZervaRouter::handleOpenAIRoutes(const RouteTarget&, const HTTPRequestData&) {
    return std::nullopt;
}

} // namespace zerva
