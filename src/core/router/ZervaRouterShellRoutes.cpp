// One-shot terminal commands and the loopback preview proxy. Not served yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

std::optional<HTTPResponseKind> ZervaRouter::handleShellRoutes(const std::string&, const HTTPRequestData&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<std::string>&) {
    return std::nullopt;
}

} // namespace zerva
