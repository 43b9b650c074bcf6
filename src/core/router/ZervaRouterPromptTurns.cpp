// Prompt turns over the live channel. No turn is started yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

void ZervaRouter::startWSPromptTurn(const std::string&, const std::string&, const TurnOptions&,
                                    const std::optional<std::string>&,
                                    const std::shared_ptr<WebSocketClientSink>&) {}

} // namespace zerva
