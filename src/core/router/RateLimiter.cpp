/*
 * Limits calls per peer and over all peers at once by keeping one time point per bucket, the
 * moment up to which its calls are paid for, instead of a count. A counted call pushes both
 * buckets one interval on, and a bucket too far ahead of now means a wait. tryTake() checks and
 * counts under one lock; refusal() and countFailure() split those steps for callers that count
 * failures alone.
 */
#include "core/router/RateLimiter.hpp"

#include <algorithm>

namespace zerva {
namespace {

// Past this many peers, drained buckets are swept out on the next call.
constexpr size_t kSweepAbove = 1024;

} // namespace

RateLimiter::RateLimiter(Rule perPeer, Rule total, Now now)
    : perPeer_(perPeer), total_(total), now_(std::move(now)) {}

// With an interval of 1 s and a burst of 3 the tolerance is 2 s: three calls at once push the
// bucket 3 s ahead, so a fourth waits 1 s.
RateLimiter::Clock::duration RateLimiter::waitFor(const Rule& rule, Bucket bucket, Clock::time_point now) {
    // A bucket may run up to burst - 1 intervals ahead of now; the call itself adds one more.
    const Clock::duration tolerance =
        rule.interval * static_cast<int64_t>(std::max<size_t>(rule.burst, 1) - 1);
    const Clock::time_point start = std::max(bucket, now);
    return start - now > tolerance ? start - now - tolerance : Clock::duration::zero();
}

// A bucket at or behind now counts the same as a missing one, so dropping it forgets nothing.
void RateLimiter::sweepLocked(Clock::time_point now) {
    if (peers_.size() > kSweepAbove)
        std::erase_if(peers_, [&](const auto& entry) { return entry.second <= now; });
}

RateLimiter::Clock::duration RateLimiter::waitLocked(Bucket peerBucket, Clock::time_point now) const {
    return std::max(waitFor(perPeer_, peerBucket, now), waitFor(total_, all_, now));
}

void RateLimiter::countLocked(const std::string& peer, Bucket peerBucket, Clock::time_point now) {
    peers_[peer] = std::max(peerBucket, now) + perPeer_.interval;
    all_ = std::max(all_, now) + total_.interval;
}

namespace {

std::optional<std::chrono::seconds> wholeSeconds(RateLimiter::Clock::duration wait) {
    if (wait <= RateLimiter::Clock::duration::zero()) return std::nullopt;
    return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
}

} // namespace

std::optional<std::chrono::seconds> RateLimiter::tryTake(const std::string& peer) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    sweepLocked(now);
    auto found = peers_.find(peer);
    const Bucket peerBucket = found == peers_.end() ? Bucket{} : found->second;
    if (auto wait = wholeSeconds(waitLocked(peerBucket, now))) return wait;
    countLocked(peer, peerBucket, now);
    return std::nullopt;
}

std::optional<std::chrono::seconds> RateLimiter::refusal(const std::string& peer) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    sweepLocked(now);
    auto found = peers_.find(peer);
    // A peer with nothing outstanding passes even while the shared bucket is full, so the failures
    // of others do not shut it out.
    if (found == peers_.end() || found->second <= now) return std::nullopt;
    return wholeSeconds(waitLocked(found->second, now));
}

void RateLimiter::countFailure(const std::string& peer) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    sweepLocked(now);
    auto found = peers_.find(peer);
    countLocked(peer, found == peers_.end() ? Bucket{} : found->second, now);
}

} // namespace zerva
