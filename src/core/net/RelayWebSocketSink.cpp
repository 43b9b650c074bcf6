/*
 * Turns each outgoing event into a wsText frame of this stream, queues it, and has the owning
 * client's workers send it. The flag draining_ records that a drain task is posted or running, so
 * at most one exists and the frames keep their order. The sink holds its owner weakly, and once
 * the owner is gone new events are dropped.
 */
#include "core/net/RelayWebSocketSink.hpp"

#include "core/net/CloudE2EERelayClient.hpp"
#include "platform/Random.hpp"

namespace zerva {

RelayWebSocketSink::RelayWebSocketSink(std::string streamID, std::string peerClientID,
                                       std::string peerPublicKeyBase64,
                                       std::weak_ptr<CloudE2EERelayClient> owner)
    : connectionID_(Uuid::make()), streamID_(std::move(streamID)), peerClientID_(std::move(peerClientID)),
      peerPublicKeyBase64_(std::move(peerPublicKeyBase64)), owner_(std::move(owner)) {}

void RelayWebSocketSink::sendJSON(const Json& object) {
    sendText(dumpCompact(object));
}

void RelayWebSocketSink::sendText(std::string text) {
    std::shared_ptr<CloudE2EERelayClient> owner = owner_.lock();
    if (!owner) return;
    RelayWireFrame frame = RelayWireFrame::make(Uuid::make(), RelayWireFrame::Kind::wsText);
    frame.text = std::move(text);
    frame.streamID = streamID_;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueuedFrames) return;
        queue_.push_back(std::move(frame));
        // The drain task that is already due will reach this frame, because it clears draining_
        // only under this lock and with the queue empty.
        if (draining_) return;
        draining_ = true;
    }
    std::weak_ptr<RelayWebSocketSink> weak = weak_from_this();
    owner->post([weak] {
        if (auto self = weak.lock()) self->drain();
    });
}

void RelayWebSocketSink::drain() {
    for (;;) {
        RelayWireFrame frame;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        // Sent outside the lock, so callers adding events do not wait for it.
        if (auto owner = owner_.lock())
            owner->sendEncryptedFrame(std::move(frame), peerClientID_, peerPublicKeyBase64_);
    }
}

} // namespace zerva
