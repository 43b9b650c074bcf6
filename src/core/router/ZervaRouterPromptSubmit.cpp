// "prompt.submit" over the live channel. Not served yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

void ZervaRouter::handlePromptSubmit(const std::shared_ptr<WebSocketClientSink>& sink, const std::string&,
                                     const Json* id, const Json&) {
    sendRPCError(*sink, id, -32601, "Method not found: prompt.submit");
}

} // namespace zerva
