#pragma once
// The ephemeral keys of envelopes already opened in this process. An honest phone makes a fresh ephemeral
// key for every envelope, so a repeated one is a replay. Bounded: the oldest entries are forgotten first.
// Thread rule: any thread; one mutex.
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace zerva {

class EnvelopeReplayCache {
public:
    explicit EnvelopeReplayCache(size_t capacity = 16384) : capacity_(capacity) {}

    // True the first time `ephemeralPub` is seen (and remembers it); false for a repeat.
    bool insertIfNew(const std::string& ephemeralPub);

private:
    const size_t capacity_;
    std::mutex mutex_;
    std::unordered_set<std::string> seen_; // guarded by mutex_
    std::deque<std::string> order_;        // guarded by mutex_, oldest first
};

} // namespace zerva
