#include "core/router/HTTPResponseKind.hpp"

namespace zerva {

SSEChunkStream::Producer& SSEChunkStream::Producer::operator=(Producer&& other) noexcept {
    if (this != &other) {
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

std::pair<std::shared_ptr<SSEChunkStream>, SSEChunkStream::Producer> SSEChunkStream::make() {
    std::shared_ptr<SSEChunkStream> stream(new SSEChunkStream());
    return {stream, Producer(stream)};
}

void SSEChunkStream::next(std::function<void(std::optional<std::string>)> handler) {
    std::optional<std::string> ready;
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        if (!chunks_.empty()) {
            ready = std::move(chunks_.front());
            chunks_.pop_front();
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
            chunks_.push_back(std::move(chunk));
            return true;
        }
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
    }
    // Outside the lock: stop callbacks may call back into the stream.
    if (stopProducer) stop_.request_stop();
}

bool SSEChunkStream::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

} // namespace zerva
