#pragma once
// Private to P2PUDPTunnelServer: its state and the stream layer, split across P2PUDPTunnelServer.cpp
// (socket, dispatch, punching, tick) and P2PUDPTunnelStreams.cpp (streams bridged to local TCP).
//
// Thread rule: everything runs on the queue thread. `mutex` guards the tables and fields marked below,
// which other threads read (stats, key, endpoint, running); a LocalStream's bridge fields (socket, write
// queue, read state) are touched on the queue only.
#include "core/net/P2PNonceReplayCache.hpp"
#include "core/net/P2PPunchGuard.hpp"
#include "core/net/P2PUDPTunnelSTUNWorker.hpp"
#include "core/net/P2PUDPTunnelServer.hpp"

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

    struct PendingChunk {
        uint32_t seq = 0;
        std::string packet; // exactly as first sent, nonce included
        TimePoint lastSentAt;
        int retries = 0;
    };

    struct LocalStream {
        LocalStream(uint32_t id, PeerAddress peer, asio::io_context& io, TimePoint now)
            : id(id), peer(std::move(peer)), tcp(io), lastActivityAt(now) {}
        uint32_t id;
        PeerAddress peer;
        asio::ip::tcp::socket tcp;
        // Under `mutex`:
        uint32_t nextSendSeq = 1;
        uint32_t expectedRecvSeq = 1;
        std::map<uint32_t, std::string> outOfOrder;
        std::map<uint32_t, PendingChunk> unacked;
        bool localEOF = false;
        std::optional<TimePoint> localEOFAt;
        TimePoint lastActivityAt;
        std::optional<uint32_t> remoteCloseSeq;
        bool closed = false;
        size_t queuedBytes = 0;
        bool creditPaused = false; // reading waits for the peer's credit (PeerCredit)
        // Queue only:
        bool connected = false;
        bool readPaused = false;
        bool writing = false;
        bool endAfterWrites = false;
        std::deque<std::string> writes;
        std::array<char, P2PPacketCodec::kMaxDataPayload> readBuffer{};
    };
    using StreamPtr = std::shared_ptr<LocalStream>;

    struct PendingClose {
        std::string packet;
        PeerAddress peer;
        int remaining = 0;
        TimePoint lastSentAt;
    };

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
    // Sends to a peer within its credit; false (nothing sent) when the bytes exceed it.
    bool sendReply(const std::string& bytes, const PeerAddress& to);
    void resumeCreditPaused(const PeerAddress& peer);
    void maintenanceTick(TimePoint at);
    void armTimer(uint64_t generation);
    void sendDueBursts(TimePoint at);
    void sendPeerKeepalives(TimePoint at);
    void log(PylonLogEntry::Level level, std::string message);
    std::string encode(P2PPacketType type, uint32_t streamID, uint32_t seq, uint32_t ack,
                       std::string_view payload) const;

    // Stream layer (P2PUDPTunnelStreams.cpp).
    void handleOpen(const PeerAddress& peer, uint32_t streamID);
    void handleData(const PeerAddress& peer, uint32_t streamID, uint32_t seq, std::string payload);
    void handleAck(const PeerAddress& peer, uint32_t streamID, uint32_t ack);
    void handleClose(const PeerAddress& peer, uint32_t streamID, uint32_t closeSeq);
    // None when there is no HTTP port or the stream caps are reached (`refused` tells which).
    StreamPtr openLocalStream(uint32_t id, const PeerAddress& peer, bool& refused);
    void closeLocalStream(const StreamKey& key, bool notifyPeer);
    void receiveFromLocalTCP(const StreamPtr& stream);
    void flushWrites(const StreamPtr& stream);
    void retransmitPendingChunks(TimePoint at);
    void refuseStream(const PeerAddress& peer, uint32_t streamID);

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
    uint16_t targetHTTPPort = 18787;
    std::optional<P2PEndpointInfo> endpoint;
    std::unordered_map<StreamKey, StreamPtr, StreamKeyHash> streams;
    std::unordered_map<StreamKey, TimePoint, StreamKeyHash> closedTombstones;
    std::unordered_map<StreamKey, PendingClose, StreamKeyHash> pendingCloses;
    std::unordered_map<PeerAddress, TimePoint, PeerAddressHash> activePeers;
    std::unordered_map<PeerAddress, PeerCredit, PeerAddressHash> credits;
    // Every stream opened under the current key: none opens twice (kept across stop, cleared with the key).
    std::unordered_set<StreamKey, StreamKeyHash> openedStreams;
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
    std::array<char, 4096> receiveBuffer{};

    // Its own thread and lock; stopped first by the destructor, since its hooks reach the queue and `mutex`.
    P2PUDPTunnelSTUNWorker stunWorker;
};

} // namespace zerva
