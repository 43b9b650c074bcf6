/*
 * Moves chunks both ways between phone packets and loopback TCP sockets. Towards the gateway,
 * handleData puts chunks in order, acknowledges them and queues them for flushWrites. Towards the
 * phone, receiveFromLocalTCP numbers what it reads and keeps each packet in `unacked` until
 * handleAck clears it, while tick resends the late ones. Reading stops when the window or the
 * peer's credit runs out, and handleAck or resumeCreditPaused starts it again. Streams end through
 * closeLocalStream or closeAll, which set `closed` so that socket handlers still to run return
 * early.
 */
#include "core/net/P2PUDPTunnelStreams.hpp"

#include <cmath>

namespace zerva {

namespace {

constexpr size_t kSendWindow = 48;
constexpr size_t kMaxOutOfOrder = 256;
// With the waits below, an unanswered chunk ends its stream after roughly 32 seconds, or later,
// since tick only looks at intervals and limits its resends.
constexpr int kMaxRetransmissions = 25;
constexpr size_t kRetransmitsPerStreamPerTick = 8;
constexpr std::chrono::seconds kLocalEOFGrace{10};
constexpr std::chrono::seconds kIdleLifetime{180};
constexpr std::chrono::seconds kTombstoneLifetime{45};
constexpr std::chrono::milliseconds kCloseRepeatSpacing{250};
// Counts the repeats after the first send, so a close goes out three times in all.
constexpr int kCloseRepeats = 2;

// The wait grows by 1.45 per retry up to 1.5 s: 0.14 s for a fresh chunk, 0.203 s after one retry,
// about 1.3 s after six, and 1.5 s from the seventh on.
std::chrono::nanoseconds retransmitTimeout(int retries) {
    const double seconds = std::min(0.14 * std::pow(1.45, std::min(retries, 8)), 1.5);
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

} // namespace

using Streams = P2PUDPTunnelStreams;

Streams::P2PUDPTunnelStreams(asio::io_context& io, Link link) : io_(io), link_(std::move(link)) {}

// Counts from the next stream opened; existing streams keep their connection. With port 0,
// openLocalStream opens nothing new.
void Streams::setTargetPort(uint16_t port) {
    std::lock_guard lock(mutex_);
    targetHTTPPort_ = port;
}

bool Streams::contains(const StreamKey& key) const {
    std::lock_guard lock(mutex_);
    return streams_.contains(key);
}

bool Streams::hasStreamsOf(const PeerAddress& peer) const {
    std::lock_guard lock(mutex_);
    for (const auto& [streamKey, stream] : streams_)
        if (streamKey.peer == peer) return true;
    return false;
}

bool Streams::idle() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() && closedTombstones_.empty() && pendingCloses_.empty();
}

void Streams::forgetOpened() {
    std::lock_guard lock(mutex_);
    openedStreams_.clear();
}

// The first three values are assigned but the last three are added to what the caller passes in,
// so those must start at zero.
void Streams::addStats(P2PUDPTunnelServer::Stats& stats) const {
    std::lock_guard lock(mutex_);
    stats.streams = streams_.size();
    stats.tombstones = closedTombstones_.size();
    stats.pendingCloses = pendingCloses_.size();
    for (const auto& [streamKey, stream] : streams_) {
        stats.outOfOrderChunks += stream->outOfOrder.size();
        stats.unackedChunks += stream->unacked.size();
        stats.queuedLocalBytes += stream->queuedBytes;
    }
}

void Streams::closeAll() {
    std::vector<StreamPtr> taken;
    {
        std::lock_guard lock(mutex_);
        for (auto& [streamKey, stream] : streams_) {
            // Set before the sockets close, because closing completes their pending operations
            // with an error and those handlers must not treat it as a normal end of stream.
            // `openedStreams_` is left alone, so the numbers stay used.
            stream->closed = true;
            taken.push_back(stream);
        }
        streams_.clear();
        closedTombstones_.clear();
        pendingCloses_.clear();
    }
    asio::error_code ignored;
    for (const StreamPtr& stream : taken)
        stream->tcp.close(ignored);
}

// Streams are collected first and read afterwards because receiveFromLocalTCP locks `mutex_`,
// which is not recursive. A stream that still lacks credit is simply marked paused again.
void Streams::resumeCreditPaused(const PeerAddress& peer) {
    std::vector<StreamPtr> paused;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [streamKey, stream] : streams_)
            if (streamKey.peer == peer && stream->creditPaused && !stream->closed) {
                stream->creditPaused = false;
                paused.push_back(stream);
            }
    }
    for (const StreamPtr& stream : paused)
        receiveFromLocalTCP(stream);
}

// A repeated open for a live stream finds that stream and is acknowledged again, which covers a
// lost reply. The acknowledgement number 0 confirms no data, since chunks are numbered from 1.
void Streams::handleOpen(const PeerAddress& peer, uint32_t streamID) {
    bool refused = false;
    openLocalStream(streamID, peer, refused);
    if (refused) return refuseStream(peer, streamID);
    link_.sendReply(link_.encode(P2PPacketType::ack, streamID, 0, 0, {}), peer);
}

// A stream past the caps, or one opened before under this key, ends at once, so the phone does not wait
// for acknowledgements that never come.
void Streams::refuseStream(const PeerAddress& peer, uint32_t streamID) {
    // Sequence 1 follows the rule of closeLocalStream, where a close carries the number after the
    // last chunk sent: here there was none.
    link_.sendReply(link_.encode(P2PPacketType::close, streamID, 1, 0, {}), peer);
}

Streams::StreamPtr Streams::openLocalStream(uint32_t id, const PeerAddress& peer, bool& refused) {
    const StreamKey streamKey{peer, id};
    StreamPtr stream;
    uint16_t port;
    const TimePoint at = link_.now();
    {
        std::lock_guard lock(mutex_);
        // This check must come before the one on `openedStreams_`, which also holds the live
        // streams and would refuse a repeated open.
        if (auto it = streams_.find(streamKey); it != streams_.end()) return it->second;
        port = targetHTTPPort_;
        if (port == 0) return nullptr;
        // A stream number serves once per key: whatever opens it again is a replay or a confused peer.
        if (openedStreams_.contains(streamKey)) {
            refused = true;
            return nullptr;
        }
        size_t ofPeer = 0;
        for (const auto& [otherKey, other] : streams_)
            if (otherKey.peer == peer) ++ofPeer;
        if (streams_.size() >= P2PUDPTunnelServer::kMaxStreams ||
            ofPeer >= P2PUDPTunnelServer::kMaxStreamsPerPeer) {
            // A stream refused for the caps is not entered in `openedStreams_`, so the same number
            // may succeed later when there is room.
            refused = true;
            return nullptr;
        }
        stream = std::make_shared<LocalStream>(id, peer, io_, at);
        // The stream is registered before the connection exists, so chunks that arrive meanwhile
        // are accepted and wait in `writes`.
        streams_.emplace(streamKey, stream);
        openedStreams_.insert(streamKey);
    }
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    // The handler holds a StreamPtr, which keeps the socket alive even if the stream leaves the
    // table during the connect.
    stream->tcp.async_connect(target, [this, stream, streamKey](const asio::error_code& error) {
        {
            std::lock_guard lock(mutex_);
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
        // Writes what gathered during the connect; earlier calls returned because `connected` was
        // false.
        flushWrites(stream);
    });
    return stream;
}

// Starts one read, whose handler starts the next, so a single read uses `readBuffer` at a time.
// The chain breaks when the window is full (`readPaused`), when credit is short (`creditPaused`)
// or at end of stream.
void Streams::receiveFromLocalTCP(const StreamPtr& stream) {
    size_t limit = stream->readBuffer.size();
    {
        std::lock_guard lock(mutex_);
        if (stream->closed) return;
    }
    if (std::optional<uint64_t> credit = link_.unverifiedCredit(stream->peer)) {
        // An unverified peer gets chunks that fit what it sent; more once it acknowledges one.
        if (*credit <= P2PPacketCodec::kMinPacketSize) {
            std::lock_guard lock(mutex_);
            stream->creditPaused = true;
            return;
        }
        limit = std::min<uint64_t>(limit, *credit - P2PPacketCodec::kMinPacketSize);
    }
    stream->tcp.async_read_some(asio::buffer(stream->readBuffer.data(), limit),
                                [this, stream](const asio::error_code& error, size_t n) {
                                    const StreamKey streamKey{stream->peer, stream->id};
                                    const TimePoint at = link_.now();
                                    {
                                        std::lock_guard lock(mutex_);
                                        if (stream->closed) return;
                                    }
                                    // Bytes are handled before the error, so data delivered
                                    // together with an error is still sent.
                                    if (n > 0) {
                                        uint32_t seq;
                                        {
                                            std::lock_guard lock(mutex_);
                                            seq = stream->nextSendSeq++;
                                        }
                                        // The number was reserved under the lock, but encoding
                                        // calls the link and so runs outside it.
                                        std::string packet =
                                            link_.encode(P2PPacketType::data, stream->id, seq, 0,
                                                         std::string_view(stream->readBuffer.data(), n));
                                        {
                                            std::lock_guard lock(mutex_);
                                            if (!stream->closed)
                                                stream->unacked[seq] = PendingChunk{seq, packet, at, 0};
                                        }
                                        // The result can be ignored: the chunk is already in
                                        // `unacked`, so tick tries again if the credit did not
                                        // allow it.
                                        link_.sendReply(packet, stream->peer);
                                    }
                                    if (error) {
                                        // With nothing outstanding the stream can end now.
                                        // Otherwise handleAck closes it once the last chunk is
                                        // confirmed, or tick does when the grace time runs out.
                                        bool drained;
                                        {
                                            std::lock_guard lock(mutex_);
                                            stream->localEOF = true;
                                            stream->localEOFAt = at;
                                            drained = stream->unacked.empty();
                                        }
                                        if (drained) closeLocalStream(streamKey, true);
                                        return;
                                    }
                                    bool more;
                                    {
                                        std::lock_guard lock(mutex_);
                                        if (stream->closed) return;
                                        // With 47 chunks outstanding reading goes on; the 48th
                                        // pauses it until handleAck makes room.
                                        more = stream->unacked.size() < kSendWindow;
                                        stream->readPaused = !more;
                                    }
                                    if (more) receiveFromLocalTCP(stream);
                                });
}

void Streams::handleData(const PeerAddress& peer, uint32_t streamID, uint32_t seq, std::string payload) {
    const StreamKey streamKey{peer, streamID};
    StreamPtr stream;
    {
        std::lock_guard lock(mutex_);
        // Late chunks of a closed stream get no reply while its tombstone lasts. After that a
        // repeated first chunk is still refused, through `openedStreams_`.
        if (closedTombstones_.contains(streamKey)) return;
        if (auto it = streams_.find(streamKey); it != streams_.end()) stream = it->second;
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
    const TimePoint at = link_.now();
    {
        std::lock_guard lock(mutex_);
        stream->lastActivityAt = at;
        // Delivers the expected chunk and whatever directly follows it in the buffer. If 3 is
        // expected while 4 and 5 are held, the arrival of 3 delivers all three, moves
        // `expectedRecvSeq` to 6 and acknowledges 5.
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
            // When the buffer is full a new number is dropped without loss: the cumulative
            // acknowledgement does not cover it, so the phone still counts it as outstanding.
            if (stream->outOfOrder.size() < kMaxOutOfOrder || stream->outOfOrder.contains(seq))
                stream->outOfOrder.insert_or_assign(seq, std::move(payload));
        }
        // True once the chunks before the phone's close have arrived: a close numbered 6 is
        // reached when chunk 5 is taken and 6 is expected.
        finished = stream->remoteCloseSeq && stream->expectedRecvSeq == *stream->remoteCloseSeq;
        // A duplicate below the expected number falls through both branches and only triggers this
        // acknowledgement again, in case the earlier one was lost.
        acknowledged = stream->expectedRecvSeq - 1;
    }
    link_.sendReply(link_.encode(P2PPacketType::ack, streamID, 0, acknowledged, {}), peer);
    for (std::string& chunk : deliver)
        stream->writes.push_back(std::move(chunk));
    // Set before flushWrites, which ends the stream only if it sees this flag with an empty queue.
    if (finished) stream->endAfterWrites = true;
    flushWrites(stream);
}

// Keeps one async_write running at a time, since overlapping ones on a socket could mix their
// bytes. Its handler calls this method again until the queue is empty.
void Streams::flushWrites(const StreamPtr& stream) {
    if (stream->writing || !stream->connected) return;
    {
        std::lock_guard lock(mutex_);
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
    // The buffer points into the front string, which must stay put until the handler pops it.
    // Appending to a deque keeps references to its elements valid; a vector could move them.
    asio::async_write(
        stream->tcp, asio::buffer(stream->writes.front()), [this, stream](const asio::error_code&, size_t) {
            // Write errors are left to the read side, which sees the connection end.
            stream->writing = false;
            {
                std::lock_guard lock(mutex_);
                // Frees room under the kMaxQueuedLocalBytes limit checked in handleData. The size
                // is read before the pop destroys the string.
                stream->queuedBytes -= std::min(stream->queuedBytes, stream->writes.front().size());
            }
            stream->writes.pop_front();
            flushWrites(stream);
        });
}

void Streams::handleAck(const PeerAddress& peer, uint32_t streamID, uint32_t ack) {
    const StreamKey streamKey{peer, streamID};
    StreamPtr stream;
    bool resume = false, closeNow = false, verified = false, freed = false;
    const TimePoint at = link_.now();
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(streamKey);
        if (it == streams_.end()) return;
        stream = it->second;
        stream->lastActivityAt = at;
        // The acknowledgement is cumulative: with 4, 5 and 6 outstanding, 5 removes 4 and 5.
        // `freed` must be worked out before the erase and stays false for a repeated
        // acknowledgement.
        auto end = stream->unacked.upper_bound(ack);
        freed = end != stream->unacked.begin();
        stream->unacked.erase(stream->unacked.begin(), end);
        // Progress restarts the grace time, so a slow peer that keeps confirming chunks is not cut
        // off after the local side has finished.
        if (freed && stream->localEOF) stream->localEOFAt = at;
        if (stream->readPaused && stream->unacked.size() < kSendWindow && !stream->localEOF &&
            !stream->closed) {
            stream->readPaused = false;
            resume = true;
        }
        closeNow = stream->localEOF && stream->unacked.empty();
    }
    // Acknowledging a chunk shows that the peer receives what is sent to its address.
    if (freed) verified = link_.markVerified(peer);
    // Runs after markVerified, so a peer just verified is no longer held to the credit limit in
    // these reads.
    if (resume) receiveFromLocalTCP(stream);
    if (verified) resumeCreditPaused(peer);
    if (closeNow) closeLocalStream(streamKey, true);
}

// `closeSeq` is the number after the phone's last chunk. If 4 is expected and the close says 6,
// chunks 4 and 5 are still missing, so the close is noted and handleData finishes the stream
// later. A zero closes at once.
void Streams::handleClose(const PeerAddress& peer, uint32_t streamID, uint32_t closeSeq) {
    const StreamKey streamKey{peer, streamID};
    {
        std::lock_guard lock(mutex_);
        if (auto it = streams_.find(streamKey);
            it != streams_.end() && closeSeq != 0 && it->second->expectedRecvSeq < closeSeq) {
            it->second->remoteCloseSeq = closeSeq;
            return;
        }
    }
    closeLocalStream(streamKey, false);
}

// Leaving the table under the lock makes this safe to repeat: a second call for the same key finds
// nothing and returns, so the socket handlers, handleAck and tick need not coordinate.
void Streams::closeLocalStream(const StreamKey& streamKey, bool notifyPeer) {
    StreamPtr stream;
    uint32_t nextSeq;
    const TimePoint at = link_.now();
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(streamKey);
        if (it == streams_.end()) return;
        stream = it->second;
        streams_.erase(it);
        stream->closed = true;
        closedTombstones_[streamKey] = at;
        // Tells the phone how much to expect: a value of 5 means that chunks 1 to 4 were sent.
        nextSeq = stream->nextSendSeq;
    }
    asio::error_code ignored;
    stream->tcp.close(ignored);
    if (!notifyPeer) return;
    std::string packet = link_.encode(P2PPacketType::close, stream->id, nextSeq, 0, {});
    link_.sendReply(packet, stream->peer);
    std::lock_guard lock(mutex_);
    // The first close has just been sent; tick sends the repeats, as no reply confirms a close.
    pendingCloses_[streamKey] = PendingClose{std::move(packet), stream->peer, kCloseRepeats, at};
}

// Collects packets and expired keys under the lock, then sends and closes after releasing it.
// Closing inside the loop would erase from the table being walked and lock `mutex_` twice.
void Streams::tick(TimePoint at) {
    std::vector<std::pair<std::string, PeerAddress>> queued;
    std::vector<StreamKey> expired;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(closedTombstones_,
                      [&](const auto& entry) { return at - entry.second >= kTombstoneLifetime; });
        for (auto it = pendingCloses_.begin(); it != pendingCloses_.end();) {
            PendingClose& pending = it->second;
            if (at - pending.lastSentAt < kCloseRepeatSpacing) {
                ++it;
                continue;
            }
            queued.emplace_back(pending.packet, pending.peer);
            // Starting from 2, the first repeat leaves 1 and the second removes the entry.
            if (pending.remaining - 1 <= 0) {
                it = pendingCloses_.erase(it);
            } else {
                --pending.remaining;
                pending.lastSentAt = at;
                ++it;
            }
        }
        // The order of the cases matters: a finished stream ends first, then one whose grace time
        // is over. The idle limit applies only with nothing outstanding; otherwise the retry limit
        // decides.
        for (const auto& [streamKey, stream] : streams_) {
            if (stream->localEOF && stream->unacked.empty()) {
                expired.push_back(streamKey);
            } else if (stream->localEOFAt && at - *stream->localEOFAt >= kLocalEOFGrace) {
                expired.push_back(streamKey);
            } else if (stream->unacked.empty()) {
                if (at - stream->lastActivityAt >= kIdleLifetime) expired.push_back(streamKey);
            } else {
                size_t sent = 0;
                // The map runs from the lowest number up, so the chunks that hold back the
                // cumulative acknowledgement are resent first when the limit per tick applies.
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
        link_.sendReply(packet, peer);
    for (const StreamKey& streamKey : expired)
        closeLocalStream(streamKey, true);
}

} // namespace zerva
