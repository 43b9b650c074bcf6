/*
 * Adapts the tunnel server to the router's callback: each call asks for a punch, then pairs the
 * endpoint record with the tunnel key.
 */
#include "core/net/P2PPunchHandler.hpp"

namespace zerva {

ZervaRouter::P2PPunchHandler makeP2PPunchHandler(std::weak_ptr<P2PUDPTunnelServer> tunnel) {
    return [tunnel = std::move(tunnel)](
               const std::string& clientIP, int64_t clientPort, const std::string& clientNAT,
               const std::string& sessionToken) -> std::optional<ZervaRouter::P2PPunchAnswer> {
        // The shared pointer keeps the server alive until the answer is built, even if its owner
        // lets go meanwhile.
        std::shared_ptr<P2PUDPTunnelServer> server = tunnel.lock();
        if (!server) return std::nullopt;
        std::optional<P2PEndpointInfo> endpoint =
            server->initiatePunch(clientIP, clientPort, clientNAT, sessionToken);
        if (!endpoint) return std::nullopt;
        return ZervaRouter::P2PPunchAnswer{endpoint->jsonDict(), server->p2pKeyBase64()};
    };
}

} // namespace zerva
