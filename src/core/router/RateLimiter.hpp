#pragma once
// Limits how often something may happen, for each peer and for everyone together: two leaky buckets
// (GCRA), one per peer key and one shared. A call is allowed only when both allow it, and then counts in
// both. Peers whose bucket has drained are forgotten, so the table holds only peers seen lately.
//
// Thread rule: tryTake may be called from any thread; one mutex guards the buckets.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zerva {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `burst` calls at once, then one every `interval`.
    struct Rule {
        size_t burst;
        std::chrono::milliseconds interval;
    };

    RateLimiter(Rule perPeer, Rule total, Now now = Clock::now);

    // None when the call is allowed (and counted); else how long until one from `peer` would be, rounded
    // up to whole seconds, at least one.
    std::optional<std::chrono::seconds> tryTake(const std::string& peer);

    // The same split in two, for a limit on failures: refusal() counts nothing and never refuses a peer
    // that has not been counted lately, so others' failures cannot keep it out; countFailure() counts one
    // for `peer` in both buckets.
    std::optional<std::chrono::seconds> refusal(const std::string& peer);
    void countFailure(const std::string& peer);

private:
    // The moment the bucket is empty again ("theoretical arrival time").
    using Bucket = Clock::time_point;
    static Clock::duration waitFor(const Rule& rule, Bucket bucket, Clock::time_point now);
    // Under mutex_.
    void sweepLocked(Clock::time_point now);
    Clock::duration waitLocked(Bucket peerBucket, Clock::time_point now) const;
    void countLocked(const std::string& peer, Bucket peerBucket, Clock::time_point now);

    const Rule perPeer_;
    const Rule total_;
    const Now now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> peers_; // guarded by mutex_
    Bucket all_{};                                  // guarded by mutex_
};

} // namespace zerva
