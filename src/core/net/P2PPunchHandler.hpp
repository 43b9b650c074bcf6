#pragma once
// The router's hole-punch provider over a tunnel server: fires the punch bursts and answers with the
// endpoint record and the tunnel key ("p2p_key"); none (the route's "not ready" answer) while no STUN
// exchange has produced a record yet, or once the server is gone.
#include "core/net/P2PUDPTunnelServer.hpp"
#include "core/router/ZervaRouter.hpp"

#include <memory>

namespace zerva {

// The server is held weakly: the owner (the NAT traversal manager) decides its life.
ZervaRouter::P2PPunchHandler makeP2PPunchHandler(std::weak_ptr<P2PUDPTunnelServer> tunnel);

} // namespace zerva
