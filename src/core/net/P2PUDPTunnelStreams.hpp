#pragma once
// The UDP tunnel's stream layer: reliable, ordered byte streams from a phone, each bridged to a TCP
// connection to the gateway's port on 127.0.0.1, with cumulative acknowledgements, a 48-chunk send window
// and retransmission on the 120 ms tick. It sends through the socket's link (sealing, the peer's credit).
//
// Thread rule: every operation runs on the tunnel's queue thread, except targetPort(), forgetOpened() and
// addStats(), which any thread may call. `mutex_` guards the tables and each stream's protocol fields; a
// stream's bridge fields (socket, write queue, read state) are touched on the queue only. The lock is
// never held while calling the link, a socket or a callback; the socket's lock may be held while taking it,
// never the other way round.
#include "core/net/P2PEndpointInfo.hpp"
#include "core/net/P2PPacketCodec.hpp"
#include "core/net/P2PUDPTunnelServer.hpp"

#include <array>
#include <asio.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zerva {

class P2PUDPTunnelStreams {
public:
    using Clock = P2PUDPTunnelServer::Clock;
    using TimePoint = Clock::time_point;

    // What the streams need of the socket side.
    struct Link {
        std::function<TimePoint()> now;
        std::function<std::string(P2PPacketType type, uint32_t streamID, uint32_t seq, uint32_t ack,
                                  std::string_view payload)>
            encode;
        // Sends within the peer's credit; false (nothing sent) when the bytes exceed it.
        std::function<bool(const std::string& bytes, const PeerAddress& to)> sendReply;
        // The bytes a peer not yet shown to receive our packets may still be sent; none once it is.
        std::function<std::optional<uint64_t>(const PeerAddress& peer)> unverifiedCredit;
        // Marks the peer as receiving what is sent to it; true when it was not before.
        std::function<bool(const PeerAddress& peer)> markVerified;
    };

    P2PUDPTunnelStreams(asio::io_context& io, Link link);

    void setTargetPort(uint16_t port);
    bool contains(const StreamKey& key) const;
    bool hasStreamsOf(const PeerAddress& peer) const;
    // No stream, tombstone or pending close: ticks have nothing to do.
    bool idle() const;
    // Every stream opened under the current key: none opens twice. Kept across stop, cleared with the key.
    void forgetOpened();
    void addStats(P2PUDPTunnelServer::Stats& stats) const;

    void handleOpen(const PeerAddress& peer, uint32_t streamID);
    void handleData(const PeerAddress& peer, uint32_t streamID, uint32_t seq, std::string payload);
    void handleAck(const PeerAddress& peer, uint32_t streamID, uint32_t ack);
    void handleClose(const PeerAddress& peer, uint32_t streamID, uint32_t closeSeq);
    // Streams of the peer whose reading waited for its credit read again.
    void resumeCreditPaused(const PeerAddress& peer);
    // Retransmissions, repeated closes, expiries.
    void tick(TimePoint at);
    // Cancels every stream's connection and forgets streams, tombstones and pending closes; sends nothing.
    void closeAll();

private:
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
        // Under `mutex_`:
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
        bool creditPaused = false; // reading waits for the peer's credit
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

    // None when there is no HTTP port or the stream caps are reached (`refused` tells which).
    StreamPtr openLocalStream(uint32_t id, const PeerAddress& peer, bool& refused);
    void closeLocalStream(const StreamKey& key, bool notifyPeer);
    void receiveFromLocalTCP(const StreamPtr& stream);
    void flushWrites(const StreamPtr& stream);
    void refuseStream(const PeerAddress& peer, uint32_t streamID);

    asio::io_context& io_;
    const Link link_;

    mutable std::mutex mutex_;
    // Under `mutex_`:
    uint16_t targetHTTPPort_ = 18787;
    std::unordered_map<StreamKey, StreamPtr, StreamKeyHash> streams_;
    std::unordered_map<StreamKey, TimePoint, StreamKeyHash> closedTombstones_;
    std::unordered_map<StreamKey, PendingClose, StreamKeyHash> pendingCloses_;
    std::unordered_set<StreamKey, StreamKeyHash> openedStreams_;
};

} // namespace zerva
