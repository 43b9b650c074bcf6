#pragma once
// A phone's live channel carried through the cloud relay, as the router sees it. Events the router sends
// are sealed and sent in the order of the calls: one FIFO queue per sink, drained by one task at a time
// on the relay client's workers. Thread rule: sendJSON from any thread; it never blocks.
#include "core/net/RelayWireFrame.hpp"
#include "core/router/WebSocketClientSink.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace zerva {

class CloudE2EERelayClient;

class RelayWebSocketSink final : public WebSocketClientSink,
                                 public std::enable_shared_from_this<RelayWebSocketSink> {
public:
    // Events queued beyond this are dropped, so a stalled relay cannot grow memory without bound.
    static constexpr size_t kMaxQueuedFrames = 4096;

    RelayWebSocketSink(std::string streamID, std::string peerClientID, std::string peerPublicKeyBase64,
                       std::weak_ptr<CloudE2EERelayClient> owner);

    const std::string& connectionID() const override { return connectionID_; }
    const std::string& streamID() const { return streamID_; }
    void sendJSON(const Json& object) override;
    void sendText(std::string text) override;

private:
    // Seals and sends queued frames until the queue is empty; runs on one worker at a time.
    void drain();

    const std::string connectionID_;
    const std::string streamID_;
    const std::string peerClientID_;
    const std::string peerPublicKeyBase64_;
    const std::weak_ptr<CloudE2EERelayClient> owner_;
    std::mutex mutex_;
    std::deque<RelayWireFrame> queue_; // guarded by mutex_
    bool draining_ = false;            // guarded by mutex_
};

} // namespace zerva
