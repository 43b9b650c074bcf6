// The tunnel's stream layer: reliable, ordered byte streams from a phone, each bridged to a TCP connection
// to the gateway's port on 127.0.0.1, with cumulative acknowledgements, a 48-chunk send window and
// retransmission on the 120 ms tick.
#include "core/net/P2PUDPTunnelServerImpl.hpp"

#include <cmath>

namespace zerva {

namespace {

constexpr size_t kSendWindow = 48;
constexpr size_t kMaxOutOfOrder = 256;
constexpr int kMaxRetransmissions = 25;
constexpr size_t kRetransmitsPerStreamPerTick = 8;
constexpr std::chrono::seconds kLocalEOFGrace{10};
constexpr std::chrono::seconds kIdleLifetime{180};
constexpr std::chrono::seconds kTombstoneLifetime{45};
constexpr std::chrono::milliseconds kCloseRepeatSpacing{250};
constexpr int kCloseRepeats = 2;

std::chrono::nanoseconds retransmitTimeout(int retries) {
    const double seconds = std::min(0.14 * std::pow(1.45, std::min(retries, 8)), 1.5);
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

} // namespace

using Impl = P2PUDPTunnelServer::Impl;

void Impl::handleOpen(const PeerAddress& peer, uint32_t streamID) {
    bool refused = false;
    openLocalStream(streamID, peer, refused);
    if (refused) return refuseStream(peer, streamID);
    sendReply(encode(P2PPacketType::ack, streamID, 0, 0, {}), peer);
}

// A stream past the caps, or one opened before under this key, ends at once, so the phone does not wait
// for acknowledgements that never come.
void Impl::refuseStream(const PeerAddress& peer, uint32_t streamID) {
    sendReply(encode(P2PPacketType::close, streamID, 1, 0, {}), peer);
}

Impl::StreamPtr Impl::openLocalStream(uint32_t id, const PeerAddress& peer, bool& refused) {
    const StreamKey streamKey{peer, id};
    StreamPtr stream;
    uint16_t port;
    const TimePoint at = now();
    {
        std::lock_guard lock(mutex);
        if (auto it = streams.find(streamKey); it != streams.end()) return it->second;
        port = targetHTTPPort;
        if (port == 0) return nullptr;
        // A stream number serves once per key: whatever opens it again is a replay or a confused peer.
        if (openedStreams.contains(streamKey)) {
            refused = true;
            return nullptr;
        }
        size_t ofPeer = 0;
        for (const auto& [otherKey, other] : streams)
            if (otherKey.peer == peer) ++ofPeer;
        if (streams.size() >= P2PUDPTunnelServer::kMaxStreams ||
            ofPeer >= P2PUDPTunnelServer::kMaxStreamsPerPeer) {
            refused = true;
            return nullptr;
        }
        stream = std::make_shared<LocalStream>(id, peer, io, at);
        streams.emplace(streamKey, stream);
        openedStreams.insert(streamKey);
    }
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    stream->tcp.async_connect(target, [this, stream, streamKey](const asio::error_code& error) {
        {
            std::lock_guard lock(mutex);
            if (stream->closed) return;
        }
        if (error) {
            closeLocalStream(streamKey, true);
            return;
        }
        asio::error_code ignored;
        stream->tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
        stream->connected = true;
        receiveFromLocalTCP(stream);
        flushWrites(stream);
    });
    return stream;
}

void Impl::receiveFromLocalTCP(const StreamPtr& stream) {
    size_t limit = stream->readBuffer.size();
    {
        std::lock_guard lock(mutex);
        if (stream->closed) return;
        auto it = credits.find(stream->peer);
        if (it == credits.end() || !it->second.verified) {
            // An unverified peer gets chunks that fit what it sent; more once it acknowledges one.
            const uint64_t credit = it == credits.end() || it->second.received <= it->second.sent
                                        ? 0
                                        : it->second.received - it->second.sent;
            if (credit <= P2PPacketCodec::kMinPacketSize) {
                stream->creditPaused = true;
                return;
            }
            limit = std::min<uint64_t>(limit, credit - P2PPacketCodec::kMinPacketSize);
        }
    }
    stream->tcp.async_read_some(
        asio::buffer(stream->readBuffer.data(), limit), [this, stream](const asio::error_code& error, size_t n) {
            const StreamKey streamKey{stream->peer, stream->id};
            const TimePoint at = now();
            {
                std::lock_guard lock(mutex);
                if (stream->closed) return;
            }
            if (n > 0) {
                uint32_t seq;
                {
                    std::lock_guard lock(mutex);
                    seq = stream->nextSendSeq++;
                }
                std::string packet = encode(P2PPacketType::data, stream->id, seq, 0,
                                            std::string_view(stream->readBuffer.data(), n));
                {
                    std::lock_guard lock(mutex);
                    if (!stream->closed) stream->unacked[seq] = PendingChunk{seq, packet, at, 0};
                }
                sendReply(packet, stream->peer);
            }
            if (error) {
                bool drained;
                {
                    std::lock_guard lock(mutex);
                    stream->localEOF = true;
                    stream->localEOFAt = at;
                    drained = stream->unacked.empty();
                }
                if (drained) closeLocalStream(streamKey, true);
                return;
            }
            bool more;
            {
                std::lock_guard lock(mutex);
                if (stream->closed) return;
                more = stream->unacked.size() < kSendWindow;
                stream->readPaused = !more;
            }
            if (more) receiveFromLocalTCP(stream);
        });
}

void Impl::handleData(const PeerAddress& peer, uint32_t streamID, uint32_t seq, std::string payload) {
    const StreamKey streamKey{peer, streamID};
    StreamPtr stream;
    {
        std::lock_guard lock(mutex);
        if (closedTombstones.contains(streamKey)) return;
        if (auto it = streams.find(streamKey); it != streams.end()) stream = it->second;
    }
    if (!stream) {
        // Only a stream's first chunk opens it (its `open` may have been lost).
        if (seq != 1) return;
        bool refused = false;
        stream = openLocalStream(streamID, peer, refused);
        if (refused) refuseStream(peer, streamID);
        if (!stream) return;
    }
    std::vector<std::string> deliver;
    bool finished;
    uint32_t acknowledged;
    const TimePoint at = now();
    {
        std::lock_guard lock(mutex);
        stream->lastActivityAt = at;
        if (seq == stream->expectedRecvSeq) {
            // A local side that does not read leaves the chunk unacknowledged: the phone sends it again.
            if (stream->queuedBytes + payload.size() <= P2PUDPTunnelServer::kMaxQueuedLocalBytes) {
                stream->queuedBytes += payload.size();
                deliver.push_back(std::move(payload));
                ++stream->expectedRecvSeq;
                for (auto it = stream->outOfOrder.find(stream->expectedRecvSeq);
                     it != stream->outOfOrder.end(); it = stream->outOfOrder.find(stream->expectedRecvSeq)) {
                    stream->queuedBytes += it->second.size();
                    deliver.push_back(std::move(it->second));
                    stream->outOfOrder.erase(it);
                    ++stream->expectedRecvSeq;
                }
            }
        } else if (seq > stream->expectedRecvSeq) {
            if (stream->outOfOrder.size() < kMaxOutOfOrder || stream->outOfOrder.contains(seq))
                stream->outOfOrder.insert_or_assign(seq, std::move(payload));
        }
        finished = stream->remoteCloseSeq && stream->expectedRecvSeq == *stream->remoteCloseSeq;
        acknowledged = stream->expectedRecvSeq - 1;
    }
    sendReply(encode(P2PPacketType::ack, streamID, 0, acknowledged, {}), peer);
    for (std::string& chunk : deliver)
        stream->writes.push_back(std::move(chunk));
    if (finished) stream->endAfterWrites = true;
    flushWrites(stream);
}

void Impl::flushWrites(const StreamPtr& stream) {
    if (stream->writing || !stream->connected) return;
    {
        std::lock_guard lock(mutex);
        if (stream->closed) return;
    }
    if (stream->writes.empty()) {
        if (!stream->endAfterWrites) return;
        // Everything up to the phone's close is written: end-of-stream, then the stream ends quietly.
        asio::error_code ignored;
        stream->tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        closeLocalStream(StreamKey{stream->peer, stream->id}, false);
        return;
    }
    stream->writing = true;
    asio::async_write(
        stream->tcp, asio::buffer(stream->writes.front()), [this, stream](const asio::error_code&, size_t) {
            // Write errors are left to the read side, which sees the connection end.
            stream->writing = false;
            {
                std::lock_guard lock(mutex);
                stream->queuedBytes -= std::min(stream->queuedBytes, stream->writes.front().size());
            }
            stream->writes.pop_front();
            flushWrites(stream);
        });
}

void Impl::handleAck(const PeerAddress& peer, uint32_t streamID, uint32_t ack) {
    const StreamKey streamKey{peer, streamID};
    StreamPtr stream;
    bool resume = false, closeNow = false, verified = false;
    const TimePoint at = now();
    {
        std::lock_guard lock(mutex);
        auto it = streams.find(streamKey);
        if (it == streams.end()) return;
        stream = it->second;
        stream->lastActivityAt = at;
        auto end = stream->unacked.upper_bound(ack);
        const bool freed = end != stream->unacked.begin();
        stream->unacked.erase(stream->unacked.begin(), end);
        // Acknowledging a chunk shows that the peer receives what is sent to its address.
        if (freed) {
            PeerCredit& credit = credits[peer];
            verified = !credit.verified;
            credit.verified = true;
        }
        if (freed && stream->localEOF) stream->localEOFAt = at;
        if (stream->readPaused && stream->unacked.size() < kSendWindow && !stream->localEOF &&
            !stream->closed) {
            stream->readPaused = false;
            resume = true;
        }
        closeNow = stream->localEOF && stream->unacked.empty();
    }
    if (resume) receiveFromLocalTCP(stream);
    if (verified) resumeCreditPaused(peer);
    if (closeNow) closeLocalStream(streamKey, true);
}

void Impl::handleClose(const PeerAddress& peer, uint32_t streamID, uint32_t closeSeq) {
    const StreamKey streamKey{peer, streamID};
    {
        std::lock_guard lock(mutex);
        if (auto it = streams.find(streamKey);
            it != streams.end() && closeSeq != 0 && it->second->expectedRecvSeq < closeSeq) {
            it->second->remoteCloseSeq = closeSeq;
            return;
        }
    }
    closeLocalStream(streamKey, false);
}

void Impl::closeLocalStream(const StreamKey& streamKey, bool notifyPeer) {
    StreamPtr stream;
    uint32_t nextSeq;
    const TimePoint at = now();
    {
        std::lock_guard lock(mutex);
        auto it = streams.find(streamKey);
        if (it == streams.end()) return;
        stream = it->second;
        streams.erase(it);
        stream->closed = true;
        closedTombstones[streamKey] = at;
        nextSeq = stream->nextSendSeq;
    }
    asio::error_code ignored;
    stream->tcp.close(ignored);
    if (!notifyPeer) return;
    std::string packet = encode(P2PPacketType::close, stream->id, nextSeq, 0, {});
    sendReply(packet, stream->peer);
    std::lock_guard lock(mutex);
    pendingCloses[streamKey] = PendingClose{std::move(packet), stream->peer, kCloseRepeats, at};
}

void Impl::retransmitPendingChunks(TimePoint at) {
    std::vector<std::pair<std::string, PeerAddress>> queued;
    std::vector<StreamKey> expired;
    {
        std::lock_guard lock(mutex);
        std::erase_if(closedTombstones,
                      [&](const auto& entry) { return at - entry.second >= kTombstoneLifetime; });
        for (auto it = pendingCloses.begin(); it != pendingCloses.end();) {
            PendingClose& pending = it->second;
            if (at - pending.lastSentAt < kCloseRepeatSpacing) {
                ++it;
                continue;
            }
            queued.emplace_back(pending.packet, pending.peer);
            if (pending.remaining - 1 <= 0) {
                it = pendingCloses.erase(it);
            } else {
                --pending.remaining;
                pending.lastSentAt = at;
                ++it;
            }
        }
        for (const auto& [streamKey, stream] : streams) {
            if (stream->localEOF && stream->unacked.empty()) {
                expired.push_back(streamKey);
            } else if (stream->localEOFAt && at - *stream->localEOFAt >= kLocalEOFGrace) {
                expired.push_back(streamKey);
            } else if (stream->unacked.empty()) {
                if (at - stream->lastActivityAt >= kIdleLifetime) expired.push_back(streamKey);
            } else {
                size_t sent = 0;
                for (auto& [seq, chunk] : stream->unacked) {
                    if (at - chunk.lastSentAt < retransmitTimeout(chunk.retries)) continue;
                    if (chunk.retries >= kMaxRetransmissions) {
                        expired.push_back(streamKey);
                        break;
                    }
                    ++chunk.retries;
                    chunk.lastSentAt = at;
                    queued.emplace_back(chunk.packet, stream->peer);
                    if (++sent >= kRetransmitsPerStreamPerTick) break;
                }
            }
        }
    }
    for (const auto& [packet, peer] : queued)
        sendReply(packet, peer);
    for (const StreamKey& streamKey : expired)
        closeLocalStream(streamKey, true);
}

} // namespace zerva
