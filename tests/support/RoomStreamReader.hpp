/*
 * Turns a callback-driven stream into something a test can wait on. Each delivered chunk is stored
 * in a shared State under its mutex, waiters are woken and the next chunk is requested, until an
 * empty optional marks the end. The reader's waits check their condition against that State and
 * give up after kStreamDeadline.
 */
#pragma once
// Reads a room's event stream in tests: chunks collected on whatever thread delivers them, waits bounded.
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Json.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zerva::testing {

inline constexpr std::chrono::seconds kStreamDeadline{10};

// Reads a room stream on whatever thread delivers its chunks.
class StreamReader {
public:
    explicit StreamReader(std::shared_ptr<SSEChunkStream> stream)
        : stream_(std::move(stream)), state_(std::make_shared<State>()) {
        pull(stream_, state_);
    }
    ~StreamReader() { stream_->cancel(); }

    // The chunks once `done` holds for them; fails the test on timeout.
    template <typename Done> std::vector<std::string> waitUntil(Done done) {
        // `done` runs with the mutex held, so it must not call chunks() or another wait. The end
        // of the stream does not cut the wait short.
        std::unique_lock lock(state_->mutex);
        bool ok = state_->changed.wait_for(lock, kStreamDeadline, [&] { return done(state_->chunks); });
        EXPECT_TRUE(ok) << "chunks so far: " << state_->chunks.size();
        return state_->chunks;
    }
    std::vector<std::string> waitForChunks(size_t count) {
        return waitUntil([count](const std::vector<std::string>& chunks) { return chunks.size() >= count; });
    }
    bool waitForEnd() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kStreamDeadline, [&] { return state_->ended; });
    }
    std::vector<std::string> chunks() {
        std::lock_guard lock(state_->mutex);
        return state_->chunks;
    }
    void cancel() { stream_->cancel(); }

private:
    // Shared by the reader and the pending callback, so a chunk delivered after the reader is gone
    // still has a mutex and a vector to use.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> chunks;
        bool ended = false;
    };
    static void pull(const std::shared_ptr<SSEChunkStream>& stream, const std::shared_ptr<State>& state) {
        stream->next([stream, state](std::optional<std::string> chunk) {
            {
                std::lock_guard lock(state->mutex);
                if (chunk)
                    state->chunks.push_back(std::move(*chunk));
                else
                    state->ended = true;
            }
            state->changed.notify_all();
            // The lock is released by now, so a stream that calls back from inside next() can take
            // it again. Moving the string out leaves the optional engaged, so this still tells a
            // chunk from the end.
            if (chunk) pull(stream, state);
        });
    }

    std::shared_ptr<SSEChunkStream> stream_;
    std::shared_ptr<State> state_;
};

inline Json eventOf(const std::string& chunk) {
    // The size must exceed 8, the 6 characters of the prefix plus two newlines: a payload of {}
    // makes 10 and passes, an empty one makes 8 and fails.
    EXPECT_TRUE(chunk.rfind("data: ", 0) == 0 && chunk.size() > 8 && chunk.substr(chunk.size() - 2) == "\n\n")
        << chunk;
    return loose::parse(chunk.substr(6)).value_or(Json());
}

// Polls `predicate` until it holds or the deadline passes.
template <typename Predicate> bool eventually(Predicate predicate) {
    auto until = std::chrono::steady_clock::now() + kStreamDeadline;
    while (!predicate()) {
        // The clock is read only after a failed try, so the predicate runs at least once.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace zerva::testing
