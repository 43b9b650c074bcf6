#pragma once
// The router's answer to one HTTP request: a buffered reply, a file's bytes that the connection sends from
// disk in pieces, an event stream whose chunks the router produces on threads of its own and the connection
// writes unchanged, in order, as they arrive, or a deferred reply that a thread of the router's completes
// later with one of the others.
#include "core/router/HTTPRequestData.hpp"
#include "platform/OpenFile.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

namespace zerva {

// Thread-safe chunk queue between one producer (the router) and one consumer (a connection or the relay).
// Closing either end ends the stream: the producer's finish() (or dropping its Producer), or the consumer's
// cancel(). cancel() requests stop on the producer's token exactly once, and only if the producer had not
// finished; stop callbacks run on the cancelling thread and must not block.
class SSEChunkStream {
public:
    // The producer's end. Move-only; its destructor finishes the stream, so a producer that goes away
    // never leaves a connection waiting.
    class Producer {
    public:
        Producer() = default;
        explicit Producer(std::shared_ptr<SSEChunkStream> stream) : stream_(std::move(stream)) {}
        Producer(Producer&&) noexcept = default;
        Producer& operator=(Producer&& other) noexcept;
        Producer(const Producer&) = delete;
        Producer& operator=(const Producer&) = delete;
        ~Producer() { finish(); }

        // Queues one chunk (a complete event-stream record). False once the stream is cancelled or finished.
        bool send(std::string chunk) const;
        // Ends the stream after the queued chunks. Idempotent.
        void finish() const;
        // Stopped when the consumer went away.
        std::stop_token stopToken() const;
        bool cancelled() const;
        // Finished (by either end's choice, an overflow included) or cancelled: nothing more goes through.
        bool ended() const;
        // Bounds the chunks waiting for a consumer that does not keep up: a chunk that would make them more
        // than `maxBytes` (while some wait already) drops them all and ends the stream with `lastChunk`.
        void limitQueue(size_t maxBytes, std::string lastChunk) const;

    private:
        std::shared_ptr<SSEChunkStream> stream_;
    };

    // A new stream and its producer end.
    static std::pair<std::shared_ptr<SSEChunkStream>, Producer> make();

    // Consumer: `handler` receives the next chunk, or none when the stream ended. At most one request may
    // be outstanding. The handler runs on the calling thread when a chunk is already queued, else on the
    // producer's thread; it runs with no lock held. Never called after cancel().
    void next(std::function<void(std::optional<std::string>)> handler);
    // The same, with every chunk queued by then joined into one: a consumer that writes bytes, behind a fast
    // producer, sends them in one write rather than a write (and a hop to its thread) a chunk.
    void nextAll(std::function<void(std::optional<std::string>)> handler);
    // Consumer went away: drops queued chunks and any outstanding request, stops the producer's token
    // (once, and not after a normal finish).
    void cancel();

    // Producer side, also reachable through Producer.
    bool push(std::string chunk);
    void finish();
    std::stop_token stopToken() const { return stop_.get_token(); }
    bool cancelled() const;
    bool ended() const;
    void limitQueue(size_t maxBytes, std::string lastChunk);

private:
    SSEChunkStream() = default;
    void take(std::function<void(std::optional<std::string>)> handler, bool joined);

    mutable std::mutex mutex_;
    std::deque<std::string> chunks_;
    size_t queuedBytes_ = 0;
    size_t maxQueuedBytes_ = SIZE_MAX;
    std::string overflowChunk_;
    std::function<void(std::optional<std::string>)> waiter_;
    bool finished_ = false;
    bool cancelled_ = false;
    std::stop_source stop_;
};

class HTTPResponseKind;

// A reply that the router completes later, from the thread that has the result (an agent turn, a child
// process, a remote peer), so that no worker thread waits for it. One producer (the Promise) fulfils it at
// most once; one consumer (a connection or the relay) takes the answer or cancels. Cancelling stops the
// producer's token exactly once, and only if no answer had been given; stop callbacks run on the cancelling
// thread and must not block.
class DeferredHTTPResponse {
public:
    // The producer's end. Move-only; a Promise dropped unfulfilled answers 500, so a route that goes away
    // never leaves a connection waiting.
    class Promise {
    public:
        Promise() = default;
        explicit Promise(std::shared_ptr<DeferredHTTPResponse> target) : target_(std::move(target)) {}
        Promise(Promise&&) noexcept = default;
        Promise& operator=(Promise&& other) noexcept;
        Promise(const Promise&) = delete;
        Promise& operator=(const Promise&) = delete;
        ~Promise();

        // The first answer wins; false when one was given already or the consumer went away.
        bool fulfill(HTTPResponseKind answer) const;
        // Stopped when the consumer went away.
        std::stop_token stopToken() const;
        bool cancelled() const;

    private:
        std::shared_ptr<DeferredHTTPResponse> target_;
    };

    static std::pair<std::shared_ptr<DeferredHTTPResponse>, Promise> make();

    // Consumer: `handler` receives the answer once: on the calling thread when it is there already, else on
    // the fulfilling thread, with no lock held. Never called after cancel(). One handler at most.
    void onReady(std::function<void(HTTPResponseKind)> handler);
    // Consumer went away: drops the handler and stops the producer's token (once, and not after an answer).
    void cancel();

    bool fulfill(HTTPResponseKind answer);
    std::stop_token stopToken() const { return stop_.get_token(); }
    bool cancelled() const;

private:
    DeferredHTTPResponse() = default;

    mutable std::mutex mutex_;
    std::unique_ptr<HTTPResponseKind> answer_; // until taken by the handler
    std::function<void(HTTPResponseKind)> handler_;
    bool fulfilled_ = false;
    bool cancelled_ = false;
    std::stop_source stop_;
};

class HTTPResponseKind {
public:
    struct Buffered {
        int status = 200;
        std::string statusText;
        HTTPHeaderMap headers; // the router supplies "Content-Length"
        std::string body;
    };
    // `length` bytes of `file` from `offset`, never held in memory as a whole.
    struct FileBody {
        int status = 200;
        std::string statusText;
        HTTPHeaderMap headers; // the router supplies "Content-Length" (= length)
        std::shared_ptr<const OpenFile> file;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    struct SSE {
        int status = 200;
        HTTPHeaderMap headers;
        std::shared_ptr<SSEChunkStream> stream;
    };
    struct Deferred {
        std::shared_ptr<DeferredHTTPResponse> reply;
    };

    static HTTPResponseKind buffered(int status, std::string statusText, HTTPHeaderMap headers,
                                     std::string body) {
        return HTTPResponseKind(Buffered{status, std::move(statusText), std::move(headers), std::move(body)});
    }
    // The whole file, with its length as "Content-Length".
    static HTTPResponseKind file(int status, std::string statusText, HTTPHeaderMap headers,
                                 std::shared_ptr<const OpenFile> file) {
        const uint64_t length = file->size();
        headers["Content-Length"] = std::to_string(length);
        return HTTPResponseKind(
            FileBody{status, std::move(statusText), std::move(headers), std::move(file), 0, length});
    }
    static HTTPResponseKind sse(int status, HTTPHeaderMap headers, std::shared_ptr<SSEChunkStream> stream) {
        return HTTPResponseKind(SSE{status, std::move(headers), std::move(stream)});
    }

    static HTTPResponseKind deferred(std::shared_ptr<DeferredHTTPResponse> reply) {
        return HTTPResponseKind(Deferred{std::move(reply)});
    }

    explicit HTTPResponseKind(Buffered b) : value_(std::move(b)) {}
    explicit HTTPResponseKind(FileBody f) : value_(std::move(f)) {}
    explicit HTTPResponseKind(SSE s) : value_(std::move(s)) {}
    explicit HTTPResponseKind(Deferred d) : value_(std::move(d)) {}

    const Buffered* asBuffered() const { return std::get_if<Buffered>(&value_); }
    const FileBody* asFile() const { return std::get_if<FileBody>(&value_); }
    const SSE* asSSE() const { return std::get_if<SSE>(&value_); }
    const Deferred* asDeferred() const { return std::get_if<Deferred>(&value_); }
    const std::variant<Buffered, FileBody, SSE, Deferred>& value() const { return value_; }

    // Changes the answer's headers; a deferred answer's when it comes (its consumer going away still stops
    // its producer). `edit` may run later, on the thread that fulfils the answer.
    void editHeaders(std::function<void(HTTPHeaderMap&)> edit);
    // Leaves the header `name` (as the router spells it) out of the answer.
    void eraseHeader(const std::string& name) {
        editHeaders([name](HTTPHeaderMap& headers) { headers.erase(name); });
    }
    void setHeader(const std::string& name, const std::string& value) {
        editHeaders([name, value](HTTPHeaderMap& headers) { headers[name] = value; });
    }

private:
    std::variant<Buffered, FileBody, SSE, Deferred> value_;
};

} // namespace zerva
