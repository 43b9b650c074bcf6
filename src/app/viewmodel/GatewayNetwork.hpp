#pragma once
// The parts of the in-process gateway that face the network, as the view model starts and stops them: the
// HTTP/WebSocket listener, the mDNS advertisement, NAT traversal and the cloud relay. The real one drives the
// engine objects the view model built; tests hand in one that records (and so sends nothing anywhere).
#include "core/models/ZervaConfig.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class BonjourAdvertiser;
class CloudE2EERelayClient;
class HTTPWebSocketServer;
class NATTraversalManager;
class ZeroKnowledgePushDispatcher;

class GatewayNetwork {
public:
    virtual ~GatewayNetwork() = default;

    // Starts (or restarts) the listener on `port` at `bindAddress` (the configuration's; empty: every
    // interface). Returns why it could not listen, or none once it does.
    virtual std::optional<std::string> startServer(int64_t port, const std::string& bindAddress) = 0;
    virtual void stopServer() = 0;
    // (Re)publishes the advertisement for `config` on its port.
    virtual void publish(const ZervaConfig& config) = 0;
    virtual void unpublish() = 0;
    virtual void startTraversal(int64_t port, const std::string& pairingToken) = 0;
    virtual void stopTraversal() = 0;
    virtual void updatePairingToken(const std::string& pairingToken) = 0;
    // The account's cloud clients: relay and push dispatcher.
    virtual void startCloud(const std::string& serverURL, const std::string& accessToken) = 0;
    virtual void stopRelay() = 0;
    virtual void stopCloud() = 0;
    // Every report of the server's status callback, from whichever thread it runs on.
    virtual void noteServerStatus(bool running, const std::optional<std::string>& error) = 0;
};

// Over the engine's own objects; they must outlive it.
class EngineGatewayNetwork : public GatewayNetwork {
public:
    EngineGatewayNetwork(HTTPWebSocketServer& server, BonjourAdvertiser& advertiser, NATTraversalManager& nat,
                         CloudE2EERelayClient& relay, ZeroKnowledgePushDispatcher& push);

    std::optional<std::string> startServer(int64_t port, const std::string& bindAddress) override;
    void stopServer() override;
    void publish(const ZervaConfig& config) override;
    void unpublish() override;
    void startTraversal(int64_t port, const std::string& pairingToken) override;
    void stopTraversal() override;
    void updatePairingToken(const std::string& pairingToken) override;
    void startCloud(const std::string& serverURL, const std::string& accessToken) override;
    void stopRelay() override;
    void stopCloud() override;

    // Remembers the last failure, so that startServer can tell why it did not listen.
    void noteServerStatus(bool running, const std::optional<std::string>& error) override;

private:
    HTTPWebSocketServer& server_;
    BonjourAdvertiser& advertiser_;
    NATTraversalManager& nat_;
    CloudE2EERelayClient& relay_;
    ZeroKnowledgePushDispatcher& push_;
    std::shared_ptr<struct ServerOutcome> outcome_;
};

} // namespace zerva
