/*
 * Forwards the driver's app-server session calls to one CodexAppServerBridge created in the
 * constructor, so protocol state, locking and event order stay in the bridge and the adapter holds
 * nothing but the pointer.
 */
#include "core/adapters/CodexAppServerSessionAdapter.hpp"

namespace zerva {

CodexAppServerSessionAdapter::CodexAppServerSessionAdapter(Request request) {
    // Without a coordinator the bridge declines approvals itself.
    std::shared_ptr<CodexAppServerBridge::Interactions> interactions;
    if (request.coordinator) interactions = CodexAppServerBridge::interactionsOf(request.coordinator);
    // No output transport is passed, so the bridge writes to its own ProcessStdin and input() has
    // a stream to hand to the child. The session, ids and event sink are moved out of the request,
    // which must not be read after this call.
    bridge_ = CodexAppServerBridge::make(std::move(interactions), std::move(request.session),
                                         std::move(request.agentID), std::move(request.cwd),
                                         std::move(request.model), request.prompt, request.images,
                                         std::move(request.onEvent));
}

std::shared_ptr<ProcessStdin> CodexAppServerSessionAdapter::input() {
    return bridge_->input();
}

std::string CodexAppServerSessionAdapter::initializeLine() const {
    return CodexAppServerBridge::initialize();
}

void CodexAppServerSessionAdapter::receive(const Json& message) {
    bridge_->receive(message);
}

bool CodexAppServerSessionAdapter::isDone() const {
    return bridge_->isDone();
}

void CodexAppServerSessionAdapter::setOnFinished(std::function<void()> onFinished) {
    bridge_->setOnFinished(std::move(onFinished));
}

CodexAppServerFactory makeCodexAppServerFactory() {
    // Each call builds a fresh adapter and bridge, because a bridge carries the state of a single
    // turn.
    return [](CodexAppServerSession::Request request) -> std::unique_ptr<CodexAppServerSession> {
        return std::make_unique<CodexAppServerSessionAdapter>(std::move(request));
    };
}

} // namespace zerva
