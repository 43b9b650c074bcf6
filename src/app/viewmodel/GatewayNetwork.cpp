#include "app/viewmodel/GatewayNetwork.hpp"

#include "core/net/CloudE2EERelayClient.hpp"
#include "core/net/NATTraversalManager.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "server/BonjourAdvertiser.hpp"
#include "server/GatewayProcess.hpp"
#include "server/HTTPWebSocketServer.hpp"

#include <mutex>

namespace zerva {

// The last failure the server reported; its status callback may run on any thread.
struct ServerOutcome {
    std::mutex mutex;
    std::optional<std::string> error;
};

EngineGatewayNetwork::EngineGatewayNetwork(HTTPWebSocketServer& server, BonjourAdvertiser& advertiser,
                                           NATTraversalManager& nat, CloudE2EERelayClient& relay,
                                           ZeroKnowledgePushDispatcher& push)
    : server_(server), advertiser_(advertiser), nat_(nat), relay_(relay), push_(push),
      outcome_(std::make_shared<ServerOutcome>()) {}

void EngineGatewayNetwork::noteServerStatus(bool running, const std::optional<std::string>& error) {
    std::lock_guard lock(outcome_->mutex);
    if (running)
        outcome_->error.reset();
    else if (error)
        outcome_->error = error;
}

std::optional<std::string> EngineGatewayNetwork::startServer(int64_t port, const std::string& bindAddress) {
    {
        std::lock_guard lock(outcome_->mutex);
        outcome_->error.reset();
    }
    // The server binds before start returns and reports a failure from inside start.
    server_.start(static_cast<int>(port), bindAddress);
    if (server_.isRunning()) {
        // Both tunnels deliver to a listener of their own, so their peers never count as local.
        nat_.setTunnelListenerPort(server_.startTunnelListener());
        return std::nullopt;
    }
    std::lock_guard lock(outcome_->mutex);
    return outcome_->error.value_or("无法监听端口 " + std::to_string(port));
}

void EngineGatewayNetwork::stopServer() {
    server_.stop();
}

void EngineGatewayNetwork::publish(const ZervaConfig& config) {
    // Announce the port the listener really holds (a stored port out of range is clamped by the server).
    const int bound = server_.boundPort();
    if (auto announced =
            GatewayProcess::announcement(config, bound > 0 ? bound : static_cast<int>(config.port)))
        advertiser_.start(std::move(*announced));
    else
        advertiser_.stop(); // listening on loopback only: nothing to announce
}

void EngineGatewayNetwork::unpublish() {
    advertiser_.stop();
}

void EngineGatewayNetwork::startTraversal(int64_t port, const std::string& pairingToken) {
    nat_.start(port, pairingToken);
}

void EngineGatewayNetwork::stopTraversal() {
    nat_.stop();
}

void EngineGatewayNetwork::updatePairingToken(const std::string& pairingToken) {
    nat_.updatePairingToken(pairingToken);
}

void EngineGatewayNetwork::startCloud(const std::string& serverURL, const std::string& accessToken) {
    relay_.start(serverURL, accessToken);
    push_.configure(serverURL, accessToken);
}

void EngineGatewayNetwork::stopRelay() {
    relay_.stop();
}

void EngineGatewayNetwork::stopCloud() {
    relay_.stop();
    push_.stop();
}

} // namespace zerva
