// The per-session prompt queue and the desktop queue monitor. Nothing is queued yet.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

void ZervaRouter::startNativeQueueMonitorIfNeeded() {}

void ZervaRouter::stopNativeQueueMonitor() {}

Json ZervaRouter::queuedPromptsJSON(const std::string&, const std::optional<std::string>&, const AgentProfile&) {
    return Json::array();
}

void ZervaRouter::broadcastQueueSnapshot(const std::string&, const AgentProfile&,
                                         const std::shared_ptr<WebSocketClientSink>&) {}

} // namespace zerva
