#pragma once
// Private to P2PUDPTunnelServer: the queue, the socket and hole punching. The
// streams (P2PUDPTunnelStreams) and the STUN worker (P2PUDPTunnelSTUNWorker) are parts of their own, each
// with its own lock and thread rule.
//
// Thread rule: the socket, the timer and all packet handling run on the queue thread. `mutex` guards the
// fields marked below, which other threads read or set (key, endpoint, running, callbacks, punch tables,
// peer credit); the queue-only fields are touched on the queue only. `mutex` may be held while taking the
// streams' lock, never while calling the STUN worker, a socket or a callback.
#include "core/net/P2PNonceReplayCache.hpp"
#include "core/net/P2PPunchGuard.hpp"
#include "core/net/P2PUDPTunnelSTUNWorker.hpp"
#include "core/net/P2PUDPTunnelServer.hpp"
#include "core/net/P2PUDPTunnelStreams.hpp"

#include <array>
#include <asio.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zerva {

class P2PUDPTunnelServer::Impl {
public:
    using TimePoint = Clock::time_point;

    // What a peer that has not shown it receives our packets may still be sent: never more bytes than it
    // sent us, so a forged source address cannot turn the tunnel into an amplifier. A peer is verified once
    // it acknowledges a chunk we sent it or answers one of our punch probes.
    struct PeerCredit {
        bool verified = false;
        uint64_t received = 0;
        uint64_t sent = 0;
    };

    struct Burst {
        TimePoint due;
        std::shared_ptr<const std::string> packet;
        std::string ip;
        std::shared_ptr<const std::vector<uint16_t>> ports;
    };

    Impl(std::string_view pairingToken, Options options);
    ~Impl();

    // Runs `work` on the queue and waits for it (directly when already there).
    void runOnQueue(const std::function<void()>& work);
    bool onQueue() const { return std::this_thread::get_id() == thread.get_id(); }
    TimePoint now() const { return options.clock(); }

    void startOnQueue(int httpPort, std::optional<int> preferredUDPPort);
    void stopOnQueue();
    void armRead(uint64_t generation);
    void drainIncomingUDP();
    void handleP2PPacket(std::string_view datagram, const PeerAddress& from);
    void sendRaw(const std::string& bytes, const PeerAddress& to);
    P2PUDPTunnelStreams::Link streamLink();
    // Sends to a peer within its credit; false (nothing sent) when the bytes exceed it.
    bool sendReply(const std::string& bytes, const PeerAddress& to);
    void maintenanceTick(TimePoint at);
    // The next tick, or while nothing needs ticks (no peer, burst or stream) the tick of the next STUN
    // refresh, so an idle tunnel wakes only for that.
    void armTimer(uint64_t generation);
    void waitTicks(uint64_t generation, uint64_t ticks);
    // Back to every tick when a packet comes while the timer sleeps.
    void wakeTimer();
    bool needsTicks() const;
    // Records the punch and sends its bursts (the first at once, the rest on timers when they run).
    void firePunch(const std::shared_ptr<const std::string>& packet,
                   const std::shared_ptr<const std::vector<uint16_t>>& ports, const std::string& clientIP,
                   int64_t clientPort, const std::string& clientNAT, const std::string& sessionToken);
    void sendDueBursts(TimePoint at);
    void sendPeerKeepalives(TimePoint at);
    void log(PylonLogEntry::Level level, std::string message);
    std::string encode(P2PPacketType type, uint32_t streamID, uint32_t seq, uint32_t ack,
                       std::string_view payload) const;

    // The probe set by setSTUNProbe, else the tunnel's own (the STUN worker) while running.
    void runProbe();
    void requestSTUNProbe();
    // The worker's result (its thread): kept as the endpoint record, logged and reported when it changed.
    void storeProbeResult(const STUNProbeResult& result, std::stop_token cancel);

    Options options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;

    mutable std::mutex mutex;
    // Under `mutex`:
    std::string key;
    bool running = false;
    uint64_t generation = 0; // changes with every start and stop; stale handlers compare it
    uint16_t localUDPPort = 0;
    std::optional<P2PEndpointInfo> endpoint;
    std::unordered_map<PeerAddress, TimePoint, PeerAddressHash> activePeers;
    std::unordered_map<PeerAddress, PeerCredit, PeerAddressHash> credits;
    std::function<void()> stunProbe;
    EndpointCallback onEndpointUpdated;
    LogCallback onLog;
    P2PNonceReplayCache replayCache;
    bool openingsFullLogged = false; // once per key
    P2PPunchGuard punchGuard;
    std::vector<Burst> bursts;
    // The punches fired at each address (address, NUL, session token) and when: a punchAck carrying the
    // token from that address shows it receives our packets.
    std::unordered_map<std::string, TimePoint> punchedTokens;
    uint64_t tickCount = 0;

    // Queue only:
    std::unique_ptr<asio::ip::udp::socket> socket;
    std::unique_ptr<asio::steady_timer> timer;
    bool timerAsleep = false;
    TimePoint asleepSince;
    uint64_t asleepTicks = 0;
    std::array<char, 4096> receiveBuffer{};

    // Its own lock; on the queue like the socket. Declared after `io`, destroyed before it.
    P2PUDPTunnelStreams streams;

    // Its own thread and lock; stopped first by the destructor, since its hooks reach the queue and `mutex`.
    P2PUDPTunnelSTUNWorker stunWorker;
};

} // namespace zerva
