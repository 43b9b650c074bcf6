/*
 * Hands body chunks and late answers from a producing thread to a consumer that asks by callback.
 * In both SSEChunkStream and DeferredHTTPResponse the side that comes first leaves its value or
 * its handler under mutex_, and the other side calls the handler on its own thread after
 * unlocking. A consumer that cancels drops what is held and fires the stop token if the producer
 * had not ended. Producer and Promise are the producing ends. editHeaders builds on this by
 * chaining one deferred reply behind another.
 */
#include "core/router/HTTPResponseKind.hpp"

namespace zerva {

SSEChunkStream::Producer& SSEChunkStream::Producer::operator=(Producer&& other) noexcept {
    if (this != &other) {
        // Ends the stream held until now, whose reader could otherwise wait for a chunk that no
        // longer comes from here.
        finish();
        stream_ = std::move(other.stream_);
    }
    return *this;
}

bool SSEChunkStream::Producer::send(std::string chunk) const {
    return stream_ && stream_->push(std::move(chunk));
}

void SSEChunkStream::Producer::finish() const {
    if (stream_) stream_->finish();
}

std::stop_token SSEChunkStream::Producer::stopToken() const {
    return stream_ ? stream_->stopToken() : std::stop_token();
}

bool SSEChunkStream::Producer::cancelled() const {
    return stream_ && stream_->cancelled();
}

bool SSEChunkStream::Producer::ended() const {
    // Without a stream this is true while cancelled() is false, so a loop testing ended() also
    // stops on an empty producer.
    return !stream_ || stream_->ended();
}

void SSEChunkStream::Producer::limitQueue(size_t maxBytes, std::string lastChunk) const {
    if (stream_) stream_->limitQueue(maxBytes, std::move(lastChunk));
}

std::pair<std::shared_ptr<SSEChunkStream>, SSEChunkStream::Producer> SSEChunkStream::make() {
    std::shared_ptr<SSEChunkStream> stream(new SSEChunkStream());
    return {stream, Producer(stream)};
}

void SSEChunkStream::next(std::function<void(std::optional<std::string>)> handler) {
    take(std::move(handler), false);
}

void SSEChunkStream::nextAll(std::function<void(std::optional<std::string>)> handler) {
    take(std::move(handler), true);
}

// Queued chunks come before the end, so a finished stream is still read out. After cancel() the
// handler is dropped uncalled. Only one handler is kept: a call made while another waits replaces
// it.
void SSEChunkStream::take(std::function<void(std::optional<std::string>)> handler, bool joined) {
    std::optional<std::string> ready;
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        if (!chunks_.empty()) {
            ready = std::move(chunks_.front());
            chunks_.pop_front();
            queuedBytes_ -= ready->size();
            if (joined) {
                // queuedBytes_ now counts only the rest: for chunks of 3, 5 and 2 bytes it is 7,
                // and 3 + 7 reserves 10.
                ready->reserve(ready->size() + queuedBytes_);
                for (std::string& chunk : chunks_)
                    ready->append(chunk);
                chunks_.clear();
                queuedBytes_ = 0;
            }
        } else if (finished_) {
            ended = true;
        } else {
            waiter_ = std::move(handler);
            return;
        }
    }
    handler(ended ? std::nullopt : std::move(ready));
}

bool SSEChunkStream::push(std::string chunk) {
    std::function<void(std::optional<std::string>)> waiter;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || finished_) return false;
        if (!waiter_) {
            // An empty queue takes a chunk of any size; otherwise the sum may reach the limit but
            // not pass it. With 100 allowed and 80 queued, 20 more fit, while 30 end the stream.
            if (!chunks_.empty() && queuedBytes_ + chunk.size() > maxQueuedBytes_) {
                // The consumer fell too far behind: what it would read next is only the end.
                chunks_.clear();
                queuedBytes_ = overflowChunk_.size();
                chunks_.push_back(std::move(overflowChunk_));
                finished_ = true;
                return false;
            }
            queuedBytes_ += chunk.size();
            chunks_.push_back(std::move(chunk));
            return true;
        }
        // Cleared before the call, so the handler can ask for the next chunk from inside itself.
        waiter = std::move(waiter_);
        waiter_ = nullptr;
    }
    waiter(std::move(chunk));
    return true;
}

void SSEChunkStream::finish() {
    std::function<void(std::optional<std::string>)> waiter;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || finished_) return;
        finished_ = true;
        if (!chunks_.empty() || !waiter_) return;
        waiter = std::move(waiter_);
        waiter_ = nullptr;
    }
    waiter(std::nullopt);
}

void SSEChunkStream::cancel() {
    // Declared before the lock, so the handler and the chunks are destroyed only after it is
    // released.
    std::function<void(std::optional<std::string>)> dropped;
    std::deque<std::string> droppedChunks;
    bool stopProducer = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        stopProducer = !finished_;
        dropped = std::move(waiter_);
        waiter_ = nullptr;
        droppedChunks.swap(chunks_);
        queuedBytes_ = 0;
    }
    // Outside the lock: stop callbacks may call back into the stream.
    if (stopProducer) stop_.request_stop();
}

bool SSEChunkStream::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool SSEChunkStream::ended() const {
    std::lock_guard lock(mutex_);
    return cancelled_ || finished_;
}

// Applies from the next push on; chunks already queued are not measured again.
void SSEChunkStream::limitQueue(size_t maxBytes, std::string lastChunk) {
    std::lock_guard lock(mutex_);
    maxQueuedBytes_ = maxBytes;
    overflowChunk_ = std::move(lastChunk);
}

// ---- DeferredHTTPResponse --------------------------------------------------------------------------------

DeferredHTTPResponse::Promise& DeferredHTTPResponse::Promise::operator=(Promise&& other) noexcept {
    if (this != &other) {
        Promise dropped(std::move(target_)); // answers 500 if it was still open
        target_ = std::move(other.target_);
    }
    return *this;
}

// fulfill() refuses a second answer, so the 500 reaches the consumer only when nothing was
// answered before.
DeferredHTTPResponse::Promise::~Promise() {
    if (target_)
        target_->fulfill(
            HTTPResponseKind::buffered(500, "Internal Server Error", {{"Content-Length", "0"}}, ""));
}

bool DeferredHTTPResponse::Promise::fulfill(HTTPResponseKind answer) const {
    return target_ && target_->fulfill(std::move(answer));
}

std::stop_token DeferredHTTPResponse::Promise::stopToken() const {
    return target_ ? target_->stopToken() : std::stop_token();
}

bool DeferredHTTPResponse::Promise::cancelled() const {
    return target_ && target_->cancelled();
}

std::pair<std::shared_ptr<DeferredHTTPResponse>, DeferredHTTPResponse::Promise> DeferredHTTPResponse::make() {
    std::shared_ptr<DeferredHTTPResponse> reply(new DeferredHTTPResponse());
    return {reply, Promise(reply)};
}

// The answer is given out once: a second handler, or one that comes after the answer was taken, is
// dropped uncalled.
void DeferredHTTPResponse::onReady(std::function<void(HTTPResponseKind)> handler) {
    std::unique_ptr<HTTPResponseKind> ready;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || handler_) return;
        if (!answer_) {
            if (!fulfilled_) handler_ = std::move(handler);
            return;
        }
        ready = std::move(answer_);
    }
    handler(std::move(*ready));
}

bool DeferredHTTPResponse::fulfill(HTTPResponseKind answer) {
    std::function<void(HTTPResponseKind)> handler;
    {
        std::lock_guard lock(mutex_);
        if (fulfilled_ || cancelled_) {
            // A refused event stream will get no reader, so its producer is told to stop here.
            if (auto* sse = answer.asSSE(); sse && sse->stream) sse->stream->cancel();
            return false;
        }
        fulfilled_ = true;
        if (!handler_) {
            answer_ = std::make_unique<HTTPResponseKind>(std::move(answer));
            return true;
        }
        handler = std::move(handler_);
        handler_ = nullptr;
    }
    handler(std::move(answer));
    return true;
}

void DeferredHTTPResponse::cancel() {
    std::function<void(HTTPResponseKind)> dropped;
    std::unique_ptr<HTTPResponseKind> droppedAnswer;
    bool stopProducer = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // The token fires only for work still unanswered. An answer stored but not collected is
        // released below, and one already handed over stays with its consumer.
        stopProducer = !fulfilled_;
        dropped = std::move(handler_);
        handler_ = nullptr;
        droppedAnswer = std::move(answer_);
    }
    if (droppedAnswer)
        if (auto* sse = droppedAnswer->asSSE(); sse && sse->stream) sse->stream->cancel();
    if (stopProducer) stop_.request_stop();
}

bool DeferredHTTPResponse::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// For a ready answer edit runs at once, but for a deferred one it runs when the answer arrives, on
// whichever thread delivers it, so it must own what it uses.
void HTTPResponseKind::editHeaders(std::function<void(HTTPHeaderMap&)> edit) {
    if (auto* buffered = std::get_if<Buffered>(&value_)) {
        edit(buffered->headers);
    } else if (auto* file = std::get_if<FileBody>(&value_)) {
        edit(file->headers);
    } else if (auto* sse = std::get_if<SSE>(&value_)) {
        edit(sse->headers);
    } else if (auto* deferred = std::get_if<Deferred>(&value_); deferred && deferred->reply) {
        // The inner reply must not have a handler yet: onReady would drop the one set below, and
        // its released promise would answer 500.
        std::shared_ptr<DeferredHTTPResponse> inner = std::move(deferred->reply);
        auto [outer, promise] = DeferredHTTPResponse::make();
        // The outer answer's consumer leaving cancels the inner one, which stops its producer. Held weakly:
        // the inner answer holds this through its handler.
        using Leaving = std::stop_callback<std::function<void()>>;
        auto leaving = std::make_shared<Leaving>(
            promise.stopToken(), std::function<void()>([weak = std::weak_ptr<DeferredHTTPResponse>(inner)] {
                if (auto live = weak.lock()) live->cancel();
            }));
        // std::function needs a copyable callable, so the promise is shared. Capturing leaving
        // keeps the stop callback registered for as long as the handler exists.
        inner->onReady([promise = std::make_shared<DeferredHTTPResponse::Promise>(std::move(promise)),
                        leaving, edit = std::move(edit)](HTTPResponseKind answer) {
            // The recursion covers an answer that is itself deferred.
            answer.editHeaders(edit);
            promise->fulfill(std::move(answer));
        });
        deferred->reply = std::move(outer);
    }
}

} // namespace zerva
