/*
 * Forwards the tunnel server's public calls to Impl, which holds the state. Settings and snapshots
 * are read or written directly under `impl_->mutex`, while starting, stopping, maintenance and
 * sending are handed to the queue behind `impl_->io`. A punch crosses both: the guard decides
 * under the mutex, and the burst is then posted to the queue. Key material copied out for decoding
 * or replaced by a new token is wiped after use.
 */
#include "core/net/P2PUDPTunnelServer.hpp"

#include "core/net/P2PUDPTunnelServerImpl.hpp"
#include "platform/Crypto.hpp"
#include "platform/Text.hpp"

namespace zerva {

P2PUDPTunnelServer::P2PUDPTunnelServer(std::string_view pairingToken)
    : P2PUDPTunnelServer(pairingToken, Options()) {}

P2PUDPTunnelServer::P2PUDPTunnelServer(std::string_view pairingToken, Options options)
    : impl_(std::make_unique<Impl>(pairingToken, std::move(options))) {}

P2PUDPTunnelServer::~P2PUDPTunnelServer() = default;

void P2PUDPTunnelServer::updatePairingToken(std::string_view pairingToken) {
    std::string fresh = P2PPacketCodec::deriveKey(pairingToken);
    std::lock_guard lock(impl_->mutex);
    // Replay memory is dropped only when the key really changes. Under an unchanged key old
    // packets still decode, so forgetting their nonces would let them be accepted again.
    if (fresh != impl_->key) {
        // What was refused under the old key cannot decode under the new one.
        impl_->replayCache.clear();
        impl_->streams.forgetOpened();
        impl_->openingsFullLogged = false;
    }
    // After the swap `fresh` holds the old key, and that is what gets erased.
    impl_->key.swap(fresh);
    Crypto::secureErase(fresh);
}

std::string P2PUDPTunnelServer::p2pKeyBase64() const {
    std::lock_guard lock(impl_->mutex);
    return Crypto::base64Encode(impl_->key);
}

void P2PUDPTunnelServer::start(int httpPort, std::optional<int> preferredUDPPort) {
    // The lambda captures the arguments by reference, so it has to finish before runOnQueue()
    // returns.
    impl_->runOnQueue([&] { impl_->startOnQueue(httpPort, preferredUDPPort); });
}

void P2PUDPTunnelServer::stop() {
    impl_->runOnQueue([&] { impl_->stopOnQueue(); });
}

bool P2PUDPTunnelServer::isRunning() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

uint16_t P2PUDPTunnelServer::localUDPPort() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->localUDPPort;
}

std::optional<P2PEndpointInfo> P2PUDPTunnelServer::endpointInfo() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->endpoint;
}

void P2PUDPTunnelServer::setEndpointInfo(std::optional<P2PEndpointInfo> info) {
    EndpointCallback callback;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->endpoint = info;
        // Copied under the lock and called after it is released, so the callback may use this
        // object, for example endpointInfo(), without deadlocking.
        callback = impl_->onEndpointUpdated;
    }
    if (callback) callback(info);
}

// Lists the ports to probe, the reported one first. For 5000, a "symmetric" NAT (in any letter
// case) gives 5000, 5001, 4999, 5002, 4998 and so on to 5008 and 4992, 17 ports in all; any other
// value gives 5000, 5001, 5002. An invalid port gives an empty list.
std::vector<uint16_t> P2PUDPTunnelServer::punchCandidatePorts(int64_t clientPort,
                                                              std::string_view clientNAT) {
    std::vector<uint16_t> ports;
    if (clientPort < 1 || clientPort > 65535) return ports;
    ports.push_back(static_cast<uint16_t>(clientPort));
    if (Text::asciiLower(clientNAT) == "symmetric") {
        for (int64_t d = 1; d <= 8; ++d) {
            if (clientPort + d <= 65535) ports.push_back(static_cast<uint16_t>(clientPort + d));
            // Guesses below the reported port stop at 1024, so 1025 yields 1024 as its only lower
            // neighbour.
            if (clientPort - d >= 1024) ports.push_back(static_cast<uint16_t>(clientPort - d));
        }
    } else {
        if (clientPort < 65535) ports.push_back(static_cast<uint16_t>(clientPort + 1));
        // Near the top the list shrinks instead of wrapping round: 65534 adds only 65535, and
        // 65535 adds nothing.
        if (clientPort <= 65533) ports.push_back(static_cast<uint16_t>(clientPort + 2));
    }
    return ports;
}

// Returns the endpoint known now, without waiting for the burst. A bad port or a target the guard
// refuses sends nothing but still gets that record, so a value here does not show that probes went
// out.
std::optional<P2PEndpointInfo> P2PUDPTunnelServer::initiatePunch(const std::string& clientIP,
                                                                 int64_t clientPort,
                                                                 const std::string& clientNAT,
                                                                 const std::string& sessionToken) {
    if (clientPort < 1 || clientPort > 65535) return endpointInfo();
    const Clock::time_point at = impl_->now();
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->punchGuard.admit(clientIP, at)) return impl_->endpoint;
    }
    // The session token travels as the payload of the punch packet, with stream, sequence and
    // acknowledgement all 0. One encoded packet, and so one nonce, is handed to the whole burst.
    auto packet =
        std::make_shared<const std::string>(encodePacket(P2PPacketType::punch, 0, 0, 0, sessionToken));
    auto ports = std::make_shared<const std::vector<uint16_t>>(punchCandidatePorts(clientPort, clientNAT));
    Impl* impl = impl_.get();
    asio::post(impl->io, [impl, packet, ports, clientIP, clientPort, clientNAT, sessionToken] {
        impl->firePunch(packet, ports, clientIP, clientPort, clientNAT, sessionToken);
    });
    return endpointInfo();
}

std::string P2PUDPTunnelServer::encodePacket(P2PPacketType type, uint32_t streamID, uint32_t seq,
                                             uint32_t ack, std::string_view payload) const {
    return impl_->encode(type, streamID, seq, ack, payload);
}

std::optional<P2PPacket> P2PUDPTunnelServer::decodePacket(std::string_view datagram) const {
    std::string keyCopy;
    {
        std::lock_guard lock(impl_->mutex);
        // Works on a copy so that decryption does not hold up other users of the mutex; the copy
        // is erased once decoding is done.
        keyCopy = impl_->key;
    }
    std::optional<P2PPacket> packet = P2PPacketCodec::decode(keyCopy, datagram);
    Crypto::secureErase(keyCopy);
    return packet;
}

void P2PUDPTunnelServer::sendRawUDP(std::string bytes, const PeerAddress& to) {
    Impl* impl = impl_.get();
    // On the queue the datagram is sent at once. From other threads it is posted, with the bytes
    // and address owned by the task, so the caller's buffers need not outlive this call.
    if (impl->onQueue()) {
        impl->sendRaw(bytes, to);
        return;
    }
    asio::post(impl->io, [impl, bytes = std::move(bytes), to] { impl->sendRaw(bytes, to); });
}

void P2PUDPTunnelServer::addSTUNResponseWaiter(const std::string& transactionID,
                                               STUNResponseHandler handler) {
    impl_->stunWorker.addWaiter(transactionID, std::move(handler));
}

void P2PUDPTunnelServer::removeSTUNResponseWaiter(const std::string& transactionID) {
    impl_->stunWorker.removeWaiter(transactionID);
}

void P2PUDPTunnelServer::setSTUNProbe(std::function<void()> probe) {
    std::lock_guard lock(impl_->mutex);
    impl_->stunProbe = std::move(probe);
}

void P2PUDPTunnelServer::probeSTUNAsync() {
    impl_->requestSTUNProbe();
}

void P2PUDPTunnelServer::setOnEndpointUpdated(EndpointCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->onEndpointUpdated = std::move(callback);
}

void P2PUDPTunnelServer::setOnLog(LogCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->onLog = std::move(callback);
}

// Runs maintenance for the time passed in instead of reading a clock, on the queue like start()
// and stop().
void P2PUDPTunnelServer::tick(Clock::time_point at) {
    impl_->runOnQueue([&] { impl_->maintenanceTick(at); });
}

P2PUDPTunnelServer::Stats P2PUDPTunnelServer::stats() const {
    // One lock covers all the figures, so the stream, peer and credit counts belong to the same
    // moment.
    std::lock_guard lock(impl_->mutex);
    Stats stats;
    impl_->streams.addStats(stats);
    stats.activePeers = impl_->activePeers.size();
    for (const auto& [peer, credit] : impl_->credits)
        stats.verifiedPeers += credit.verified ? 1 : 0;
    return stats;
}

} // namespace zerva
