#pragma once
// The UDP tunnel: one UDP socket next to the gateway port through which phones outside the local network
// punch holes in their NATs and then carry reliable, ordered byte streams, each bridged to its own TCP
// connection to `httpPort` on 127.0.0.1. Every datagram is a P2PPacketCodec packet sealed with the key
// derived from the pairing token.
//
// Replays: a stream number opens once per peer for the key's lifetime, and the nonces of packets that can
// open a stream are kept as long (P2PNonceReplayCache). Amplification: an address that has not shown it
// receives our packets (it answered a punch of ours or acknowledged a chunk) is sent no more bytes than it
// sent; its first chunks are cut to fit.
//
// Threads: the server owns its queue's thread, which runs the socket, the 120 ms maintenance tick, punch
// bursts and every local TCP callback (all packet and stream handling is serialised there), and a STUN
// probe thread, started by the first probe, that waits for the answers. The public operations may be
// called from any thread; start, stop and tick wait until the queue has done them. The server's lock is
// never held while sending, encoding, calling a socket or a callback. Callbacks run on the queue, except
// the probe's endpoint report and log line, which come from the probe thread. Destroying the server stops
// it and joins both. Inside, each part owns its state under its own lock: the socket and punching
// (Impl), the streams (P2PUDPTunnelStreams) and the STUN worker (P2PUDPTunnelSTUNWorker).
#include "core/models/PylonLogEntry.hpp"
#include "core/net/P2PEndpointInfo.hpp"
#include "core/net/P2PPacketCodec.hpp"
#include "core/net/STUNBindingClient.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class P2PUDPTunnelServer {
public:
    using Clock = std::chrono::steady_clock;
    using EndpointCallback = std::function<void(const std::optional<P2PEndpointInfo>&)>;
    using LogCallback = std::function<void(const PylonLogEntry&)>;
    using STUNResponseHandler = std::function<void(const std::string& datagram)>;

    static constexpr std::chrono::milliseconds kTickInterval{120};
    // A phone gets as many tunnel streams as the gateway allows connections from one address.
    static constexpr size_t kMaxStreamsPerPeer = 64;
    static constexpr size_t kMaxStreams = 256;
    // Bytes from the phone waiting to be written to a local connection; beyond it chunks are left
    // unacknowledged, so a local side that does not read holds the phone back instead of our memory.
    static constexpr size_t kMaxQueuedLocalBytes = 256 * 1024;

    struct Options {
        // The time every timer and table of the tunnel reads.
        std::function<Clock::time_point()> clock = [] { return Clock::now(); };
        // False: no 120 ms timer and no timed bursts; the owner drives time through tick(now) (tests).
        bool runTimers = true;
        // Punch probes at 127.0.0.0/8 are refused unless this is set (tests, whose phones are on loopback).
        bool allowLoopbackPunchTargets = false;
        // Asked in order by the tunnel's own STUN probe. Empty: the tunnel probes nothing; its owner gives
        // the servers (the NAT traversal manager, the public ones by default).
        std::vector<STUNServer> stunServers;
        // How long one probe waits for one server's answer.
        std::chrono::milliseconds stunTimeout{1400};
    };

    struct Stats {
        size_t streams = 0, tombstones = 0, pendingCloses = 0, activePeers = 0;
        size_t outOfOrderChunks = 0, unackedChunks = 0, queuedLocalBytes = 0;
        size_t verifiedPeers = 0; // peers shown to receive what is sent to their address
    };

    explicit P2PUDPTunnelServer(std::string_view pairingToken);
    P2PUDPTunnelServer(std::string_view pairingToken, Options options);
    ~P2PUDPTunnelServer();
    P2PUDPTunnelServer(const P2PUDPTunnelServer&) = delete;
    P2PUDPTunnelServer& operator=(const P2PUDPTunnelServer&) = delete;

    // Replaces the key at once (random for an empty token); packets sealed with the old key stop decoding.
    void updatePairingToken(std::string_view pairingToken);
    // Standard base64 of the 32 key bytes (44 characters): the "p2p_key" the phone is given.
    std::string p2pKeyBase64() const;

    // Stops any previous run, then binds 0.0.0.0 at `preferredUDPPort` (else `httpPort` + 1), or at a port
    // the system chooses when that one is taken; streams connect to `httpPort` on 127.0.0.1. The socket
    // gets no SO_REUSEADDR: on Linux it would let another process share the port. Failure leaves the
    // server stopped, silently.
    void start(int httpPort, std::optional<int> preferredUDPPort = std::nullopt);
    // Cancels every stream's connection and forgets peers, streams, tombstones and the endpoint record;
    // sends nothing.
    void stop();
    bool isRunning() const;
    uint16_t localUDPPort() const; // 0 when stopped
    std::optional<P2PEndpointInfo> endpointInfo() const;
    // Stores the record found by a STUN exchange and reports it through the endpoint callback.
    void setEndpointInfo(std::optional<P2PEndpointInfo> info);

    // Schedules six bursts of punch probes (0, 180, ..., 900 ms) at `clientIP` on the candidate ports and
    // returns the current endpoint record at once. Sends nothing for a port outside 1...65535, an address
    // that is not a permitted unicast IPv4 target, or an address punched less than two seconds ago.
    std::optional<P2PEndpointInfo> initiatePunch(const std::string& clientIP, int64_t clientPort,
                                                 const std::string& clientNAT,
                                                 const std::string& sessionToken);
    // The port itself; for a "symmetric" NAT (any case) then +d and -d for d = 1...8 (up to 65535, down to
    // 1024); otherwise +1 and +2 where they exist.
    static std::vector<uint16_t> punchCandidatePorts(int64_t clientPort, std::string_view clientNAT);

    std::string encodePacket(P2PPacketType type, uint32_t streamID, uint32_t seq, uint32_t ack,
                             std::string_view payload) const;
    std::optional<P2PPacket> decodePacket(std::string_view datagram) const;
    // One datagram, result ignored; nothing for an address that is not dotted IPv4 or when stopped.
    void sendRawUDP(std::string bytes, const PeerAddress& to);

    // STUN answers (by their 12-byte transaction id) that arrive on the tunnel socket go to these handlers
    // and never reach the packet handler. The probe runs at start and every 125 ticks: the tunnel's own
    // (probeSTUNAsync) unless another one is set here.
    void addSTUNResponseWaiter(const std::string& transactionID, STUNResponseHandler handler);
    void removeSTUNResponseWaiter(const std::string& transactionID);
    void setSTUNProbe(std::function<void()> probe);
    // Starts the tunnel's own STUN probe and returns at once; nothing while stopped or without servers. The
    // requests go out from the tunnel socket, so the address learnt is the one phones must punch towards.
    // Two answers end it (one, or two equal ones: "cone"; else "symmetric"); a newer probe cancels the one
    // running, whose answers are then dropped. The result replaces the endpoint record; a new address,
    // port or NAT type is also logged and reported through the endpoint callback, on the probe's own
    // thread with no lock of the server held.
    void probeSTUNAsync();

    void setOnEndpointUpdated(EndpointCallback callback);
    void setOnLog(LogCallback callback);

    // One maintenance tick at `now` on the queue (retransmissions, repeated closes, due bursts, every 66th
    // tick keepalives, every 125th the STUN probe); returns when it is done.
    void tick(Clock::time_point now);
    Stats stats() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zerva
