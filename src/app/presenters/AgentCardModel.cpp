/*
 * Ties a card to its backend and agent, refreshing only when either really changes, and finds the
 * profile that edits start from.
 */
#include "app/presenters/AgentCardModel.hpp"

namespace zerva {

void AgentCardModel::setBackend(AgentsPageBackend* backend) {
    if (backend_ == backend) return;
    // Without this, the previous backend would go on refreshing the card.
    if (backend_) disconnect(backend_, nullptr, this, nullptr);
    backend_ = backend;
    if (backend_) connect(backend_, &AgentsPageBackend::changed, this, &AgentCardModel::refresh);
    refresh();
}

void AgentCardModel::setAgent(const std::optional<AgentProfile>& shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    refresh();
}

std::optional<AgentProfile> AgentCardModel::live() const {
    if (!shown_) return std::nullopt;
    if (backend_)
        for (const AgentProfile& agent : backend_->config().agents)
            if (agent.id == shown_->id) return agent;
    return shown_;
}

} // namespace zerva
