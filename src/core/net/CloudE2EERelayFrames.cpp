// What the relay client does with each relayed frame: opening and checking the envelope, relayed HTTP
// requests and their collected answers, virtual sockets and pings.
#include "core/net/CloudE2EERelayClient.hpp"
#include "core/net/RelayWebSocketSink.hpp"
#include "core/router/GatewayRouter.hpp"
#include "platform/Crypto.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace zerva {

using Kind = RelayWireFrame::Kind;

// The sender is looked up by the device id the envelope claims, and that claim counts only once
// the envelope opens against the key stored for the device. Checks run from key lookup through
// decryption, channel and replay to parsing. The first failure is logged and ends the call, so
// relayedCount_ counts only frames that passed them all.
std::optional<CloudE2EERelayClient::Opened>
CloudE2EERelayClient::openMessage(const PollMessage& message, const std::string& privateKeyBase64) {
    // Copied under the lock and called after it: the provider is outside code, and mutex_ must not
    // be held while it runs.
    std::function<std::optional<std::string>(const std::string&)> provider;
    std::string pylonID;
    {
        std::lock_guard lock(mutex_);
        provider = pairedKeyProvider_;
        // Compared below with the envelope's id in lower case, so the session's own id has to be
        // lower case already for anything to match.
        pylonID = session_.pylonID;
    }
    const E2EEEnvelope& envelope = message.envelope;
    auto refuse = [&](const std::string& description) -> std::optional<Opened> {
        log(PylonLogEntry::Level::warning, "中继密文解包失败：" + description);
        return std::nullopt;
    };
    E2EEResult<E2EEPrivateKey> key = keyFor(privateKeyBase64);
    if (!key) return refuse(key.error().description());
    std::optional<std::string> paired = provider ? provider(envelope.senderDeviceID) : std::nullopt;
    // A blank key must stop here. E2EERelayCrypto::open skips its sender comparison when the
    // expected key trims to nothing, so it would then accept an envelope from whichever key pair
    // sealed it.
    if (!paired || Text::trim(*paired).empty())
        return refuse(E2EERelayError::of(E2EERelayError::Kind::unexpectedSenderIdentity).description());
    E2EEResult<std::string> plaintext = E2EERelayCrypto::open(envelope, *key, *paired);
    if (!plaintext) return refuse(plaintext.error().description());
    // Bound into the derivation already; checked so that an envelope meant for another channel or gateway
    // of the same phone is not acted on here.
    if (envelope.channelID != "relay" || Text::lowercase(envelope.pylonID) != pylonID)
        return refuse(E2EERelayError::of(E2EERelayError::Kind::invalidCiphertext).description());
    // Recorded on disk before anything is acted on, so the relay cannot deliver it a second time, not even
    // to the next run of the gateway.
    std::string problem;
    // The ephemeral public key serves as the envelope's identity, since sealing makes a new one
    // each time. It is recorded only after decryption, so envelopes that do not open take no place
    // in the record. A frame that fails to parse further down has already used up its key.
    switch (replayCache_.insertIfNew(envelope.ephemeralPub, &problem)) {
    case EnvelopeReplayCache::Outcome::fresh:
        break;
    case EnvelopeReplayCache::Outcome::replayed:
        return refuse(E2EERelayError::of(E2EERelayError::Kind::invalidCiphertext).description());
    // Fails closed: an envelope that could not be recorded might be accepted again later, so it is
    // not acted on now.
    case EnvelopeReplayCache::Outcome::unrecorded:
        return refuse("重放记录无法保存：" + problem);
    }
    Opened opened;
    try {
        std::optional<Json> json = loose::parse(*plaintext);
        if (!json) return refuse("中继帧不是有效的 JSON");
        opened.frame = RelayWireFrame::fromJson(*json);
    } catch (const DecodeError& error) {
        return refuse(error.description());
    }
    // The client id comes from the relay, outside the sealed part, and only picks the address of
    // the answer. The key comes from the envelope and was compared with the paired one, so a wrong
    // address cannot make the answer readable to someone else.
    opened.replyClientID = message.fromClientID.empty() ? envelope.senderDeviceID : message.fromClientID;
    opened.replyKey = envelope.senderPub;
    {
        std::lock_guard lock(mutex_);
        ++relayedCount_;
    }
    reportStatus(true);
    return opened;
}

// Frames of one stream wait in a lane, and a lane has one worker for as long as it exists. If an
// open and a text arrive together for a new stream, the open makes the lane's size 1 and posts
// runLane; the text makes it 2 and only waits. Everything else is posted on its own and may
// overtake.
void CloudE2EERelayClient::dispatch(Opened opened) {
    const Kind kind = opened.frame.kind;
    const bool socketFrame = kind == Kind::wsOpen || kind == Kind::wsText || kind == Kind::wsClose;
    if (socketFrame && opened.frame.streamID && !opened.frame.streamID->empty()) {
        // Copied out because opened, which holds the original text, is moved into the lane next.
        const std::string streamID = *opened.frame.streamID;
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            auto& lane = lanes_[streamID];
            lane.push_back(std::move(opened));
            first = lane.size() == 1;
        }
        if (first) {
            // Held weakly so that a task still waiting in the pool does not keep the client alive.
            std::weak_ptr<CloudE2EERelayClient> weak = weak_from_this();
            post([weak, streamID] {
                if (auto self = weak.lock()) self->runLane(streamID);
            });
        }
        return;
    }
    std::weak_ptr<CloudE2EERelayClient> weak = weak_from_this();
    post([weak, opened = std::move(opened)]() mutable {
        if (auto self = weak.lock()) self->act(std::move(opened), [] {});
    });
}

// Must be started only for a lane that holds a frame, because front() on an empty deque is
// undefined. dispatch sees to this by posting it just after the first push.
void CloudE2EERelayClient::runLane(const std::string& streamID) {
    for (;;) {
        Opened next;
        {
            std::lock_guard lock(mutex_);
            // Copied, not popped: the entry stays at the front while act runs, so dispatch sees a
            // lane that is not empty and starts no second worker, which would break the order.
            next = lanes_[streamID].front();
        }
        act(std::move(next), [] {});
        // Popping, testing for empty and erasing happen under one lock. Were it released in
        // between, dispatch could push a frame that is then erased with the lane. The lock ends
        // with the iteration, before act runs again.
        std::lock_guard lock(mutex_);
        auto it = lanes_.find(streamID);
        it->second.pop_front();
        if (it->second.empty()) {
            lanes_.erase(it);
            return;
        }
    }
}

// Sends to the address and key that openMessage took from the request, and blocks for as long as
// the send does.
void CloudE2EERelayClient::reply(const Opened& opened, RelayWireFrame frame) {
    sendEncryptedFrame(std::move(frame), opened.replyClientID, opened.replyKey);
}

// For an HTTP request, done is handed on, because the answer may come later on another thread. The
// other kinds finish within this call and run done at the end, also when the frame was ignored.
void CloudE2EERelayClient::act(Opened opened, std::function<void()> done) {
    const RelayWireFrame& frame = opened.frame;
    switch (frame.kind) {
    case Kind::httpRequest:
        return handleHTTPRequest(opened, std::move(done));
    case Kind::wsOpen:
        if (frame.streamID && !frame.streamID->empty()) handleWSOpen(opened);
        break;
    case Kind::wsText: {
        if (!frame.streamID || !frame.text) break;
        // The shared pointer is copied out under the lock, so the sink stays alive during the
        // router call even if a close removes it from the map meanwhile. Text for an unknown
        // stream is dropped.
        std::shared_ptr<RelayWebSocketSink> sink;
        {
            std::lock_guard lock(mutex_);
            auto it = wsSinks_.find(*frame.streamID);
            if (it != wsSinks_.end()) sink = it->second;
        }
        if (sink) router_->handleWebSocketText(*frame.text, sink->connectionID());
        break;
    }
    case Kind::wsClose: {
        if (!frame.streamID) break;
        std::shared_ptr<RelayWebSocketSink> sink;
        {
            std::lock_guard lock(mutex_);
            auto it = wsSinks_.find(*frame.streamID);
            if (it != wsSinks_.end()) {
                // Taken and erased in one locked step, so a repeated close finds nothing and does
                // not unregister the same sink again.
                sink = std::move(it->second);
                wsSinks_.erase(it);
            }
        }
        if (sink) router_->unregisterWebSocket(sink->connectionID());
        break;
    }
    case Kind::ping: {
        // The answer reuses the ping's id, which lets the phone match the two, and is told apart
        // by its status and text.
        RelayWireFrame answer = RelayWireFrame::make(frame.id, Kind::ping);
        answer.status = 200;
        answer.text = "pong";
        reply(opened, std::move(answer));
        break;
    }
    // Answers travel from the gateway to the phone; one that arrives here matches no request and
    // is ignored.
    case Kind::httpResponse:
        break;
    }
    done();
}

void CloudE2EERelayClient::handleHTTPRequest(const Opened& opened, std::function<void()> done) {
    const RelayWireFrame& frame = opened.frame;
    HTTPHeaderMap headers;
    if (frame.headers) headers.insert(frame.headers->begin(), frame.headers->end());
    std::string body;
    if (frame.bodyBase64)
        if (auto decoded = Crypto::base64Decode(*frame.bodyBase64)) body = std::move(*decoded);
    HTTPRequestData request(frame.method.value_or("GET"), frame.path.value_or("/"), headers, std::move(body),
                            std::string(kRemoteHost));
    HTTPResponseKind answer = router_->handleHTTP(request);
    std::weak_ptr<CloudE2EERelayClient> weak = weak_from_this();
    // opened is captured by copy: it refers to a local of act, which is gone by the time a
    // deferred or streamed answer is delivered.
    collectAnswer(std::move(answer), [weak, opened, done = std::move(done)](
                                         int status, std::string statusText, HTTPHeaderMap headers,
                                         std::string body) mutable {
        auto self = weak.lock();
        if (!self) return done();
        // Sealing and sending may block; never on the router's or an agent's thread.
        self->post([weak, opened = std::move(opened), done = std::move(done), status,
                    statusText = std::move(statusText), headers = std::move(headers),
                    body = std::move(body)]() mutable {
            if (auto client = weak.lock()) {
                RelayWireFrame response = RelayWireFrame::make(opened.frame.id, Kind::httpResponse);
                response.status = status;
                response.statusText = statusText;
                response.headers = std::map<std::string, std::string>(headers.begin(), headers.end());
                response.bodyBase64 = Crypto::base64Encode(body);
                // Swapping with an empty string gives the memory back, which clear() need not do.
                // A file at the limit of 33,554,432 bytes is 44,739,244 characters in base64, so
                // the raw copy should not stay through sealing and sending.
                std::string().swap(body);
                client->reply(opened, std::move(response));
            }
            // Runs after the send has returned, whether or not the frame went out, and also when
            // the client is gone.
            done();
        });
    });
}

namespace {

// One streamed answer being collected: ends at the size bound, at the stream's end or at the time limit,
// whichever comes first, and delivers once.
struct Collection {
    // The stream's end, the size bound and the timer can all call finish() from different threads;
    // the first to set finished under this mutex wins and the others return.
    std::mutex mutex;
    bool finished = false; // guarded by mutex
    std::string body;      // guarded by mutex
    // This and the members below are set before the timer and the pump start. After that, only the
    // winning finish() changes headers or calls deliver, so they need no lock.
    int status = 200;
    HTTPHeaderMap headers;
    std::shared_ptr<SSEChunkStream> stream;
    std::unique_ptr<asio::steady_timer> timer;
    std::function<void(int, std::string, HTTPHeaderMap, std::string)> deliver;

    // cancelStream is true when collecting stops early, by size or time, and false when the stream
    // ended by itself. What was collected is delivered in both cases.
    void finish(bool cancelStream) {
        std::string collected;
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            collected = std::move(body);
        }
        // Makes a pending wait complete with an error, which its handler ignores. That also drops
        // the handler's hold on this collection, which would otherwise last until the time limit.
        timer->cancel();
        if (cancelStream) stream->cancel();
        deliver(status, "OK", std::move(headers), std::move(collected));
    }
};

// Asks for one chunk at a time, so chunks are appended in order. The pool is held by reference and
// has to outlive the pending callbacks.
void pump(const std::shared_ptr<Collection>& collection, asio::thread_pool& pool) {
    collection->stream->next([collection, &pool](std::optional<std::string> chunk) {
        if (!chunk) return collection->finish(false);
        bool full = false;
        {
            std::lock_guard lock(collection->mutex);
            // Returning without asking for another chunk is what ends the pump after the timer has
            // finished the collection.
            if (collection->finished) return;
            collection->body += *chunk;
            // Tested after appending, so the last chunk may overshoot: 262,000 bytes plus a chunk
            // of 1,000 gives 263,000, over 262,144, and ends the collection with all of it kept.
            // Exactly 262,144 goes on.
            full = collection->body.size() > CloudE2EERelayClient::kMaxCollectedBytes;
        }
        // Called after the lock is released, because finish() takes the same mutex, which is not
        // recursive.
        if (full) return collection->finish(true);
        // The next chunk is asked for from the pool, so queued chunks never recurse on one stack.
        asio::post(pool, [collection, &pool] { pump(collection, pool); });
    });
}

} // namespace

// Buffered and file answers are delivered before this returns, on the caller's thread; deferred
// and streamed ones may be delivered later on another.
void CloudE2EERelayClient::collectAnswer(
    HTTPResponseKind answer, std::function<void(int, std::string, HTTPHeaderMap, std::string)> deliver) {
    if (const auto* buffered = answer.asBuffered())
        return deliver(buffered->status, buffered->statusText, buffered->headers, buffered->body);
    if (const auto* file = answer.asFile()) {
        // Tested before the body is sized, so an oversized file costs no memory. Exactly
        // 33,554,432 bytes still passes; one more is refused.
        if (file->length > kMaxRelayedFileBytes) {
            const Json error = {
                {"error",
                 {{"message", "File too large for the relay: " + std::to_string(file->length) +
                                  " bytes, at most " + std::to_string(kMaxRelayedFileBytes)}}}};
            return deliver(413, "Payload Too Large", {{"Content-Type", "application/json; charset=utf-8"}},
                           dumpCompact(error));
        }
        // A relayed answer is one sealed frame, so the file's bytes are read into it, in pieces.
        std::string body;
        body.resize(static_cast<size_t>(file->length));
        size_t got = 0;
        // A read may return less than asked. For 10 bytes at offset 100, a first read of 6 is
        // followed by one at 106 for the remaining 4.
        while (got < body.size()) {
            Result<size_t> read =
                file->file->readAt(file->offset + got, body.data() + got, body.size() - got);
            // Zero bytes means the file is shorter than announced. Stopping here avoids an endless
            // loop, and the short count then becomes a 500 instead of a truncated body.
            if (!read || *read == 0) break;
            got += *read;
        }
        if (got < body.size())
            return deliver(500, "Internal Server Error",
                           {{"Content-Type", "application/json; charset=utf-8"}},
                           R"({"error":{"message":"File could not be read"}})");
        return deliver(file->status, file->statusText, file->headers, std::move(body));
    }
    if (const auto* deferred = answer.asDeferred()) {
        std::weak_ptr<CloudE2EERelayClient> weak = weak_from_this();
        std::shared_ptr<DeferredHTTPResponse> reply = deferred->reply;
        // The finished answer goes through this method again, so one that turns out to be a file
        // or a stream meets the same limits.
        reply->onReady([weak, deliver = std::move(deliver)](HTTPResponseKind ready) mutable {
            if (auto self = weak.lock()) self->collectAnswer(std::move(ready), std::move(deliver));
        });
        return;
    }
    // The one shape left after the branches above, so the pointer is used unchecked. A new shape
    // of HTTPResponseKind needs its own branch before this line.
    const auto* sse = answer.asSSE();
    auto collection = std::make_shared<Collection>();
    collection->status = sse->status;
    collection->headers = sse->headers;
    collection->stream = sse->stream;
    collection->deliver = std::move(deliver);
    collection->timer = std::make_unique<asio::steady_timer>(pool_->get_executor(), collectTimeLimit_);
    // The wait is armed before pumping starts. A stream that ended first would cancel a timer
    // nobody waits on yet, and the later wait would hold the collection for the full limit.
    collection->timer->async_wait([collection](const asio::error_code& ec) {
        if (!ec) collection->finish(true);
    });
    pump(collection, *pool_);
}

// Needs a stream id that is present and not empty; act checks that before calling.
void CloudE2EERelayClient::handleWSOpen(const Opened& opened) {
    const RelayWireFrame& frame = opened.frame;
    const std::string streamID = *frame.streamID;
    HTTPHeaderMap headers;
    if (frame.headers) headers.insert(frame.headers->begin(), frame.headers->end());
    HTTPRequestData request("GET", frame.path.value_or("/ws"), headers, "", std::string(kRemoteHost));
    WSTicketResult admitted = router_->consumeWSTicket(request.query("ticket"), {}, &request);
    if (!admitted.valid) {
        // A refused ticket is answered with a close for that stream, before a sink is made or the
        // router learns of the socket.
        RelayWireFrame refused = RelayWireFrame::make(frame.id, Kind::wsClose);
        refused.status = 401;
        refused.text = "unauthorized";
        refused.streamID = streamID;
        return reply(opened, std::move(refused));
    }
    auto sink = std::make_shared<RelayWebSocketSink>(streamID, opened.replyClientID, opened.replyKey,
                                                     weak_from_this());
    std::shared_ptr<RelayWebSocketSink> earlier;
    {
        std::lock_guard lock(mutex_);
        // A socket opened while stop() ran would outlive it: nothing would ever unregister it.
        if (!running_) return;
        // A new stream id gets an empty slot here, so earlier stays null. A reused id yields the
        // sink it replaces, which is unregistered below, outside the lock.
        auto& slot = wsSinks_[streamID];
        earlier = std::move(slot);
        slot = sink;
    }
    if (earlier) router_->unregisterWebSocket(earlier->connectionID());
    router_->registerWebSocket(sink, admitted.agentID, admitted.targetID);
    // Sent last, so the 101 is announced only for a socket the router already knows.
    RelayWireFrame accepted = RelayWireFrame::make(frame.id, Kind::wsOpen);
    accepted.status = 101;
    accepted.streamID = streamID;
    reply(opened, std::move(accepted));
}

} // namespace zerva
