/*
 * Gates agent turns per account bucket: acquire() admits, queues or refuses a turn, release() ends
 * it, and failure texts given to classifyAndRecordFailure() set the blocks that later turns meet.
 * A free slot is taken at once, with a pause if the previous turn ended too recently. With
 * serialising on and the slot busy, the turn waits in awaitHandOver() until release() passes the
 * slot over, and is then checked again. Bucket state is touched under one mutex, while pauses and
 * callbacks run without it. A permit must reach release(), or the turns queued behind it wait
 * until their deadline.
 */
#include "core/safety/ProviderSafetyGuard.hpp"

#include "platform/Regex.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <string_view>

namespace zerva {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr auto kMinute = std::chrono::seconds(60);

// Tried in this order; the first phrase found in the lowered failure text decides.
constexpr std::string_view kRiskPhrases[] = {
    "captcha",
    "cloudflare",
    "verify you are human",
    "unusual activity",
    "suspicious",
    "suspended",
    "account locked",
    "account disabled",
    "banned",
    "http 401",
    "status 401",
    "status: 401",
    "401 unauthorized",
    "http 403",
    "status 403",
    "status: 403",
    "403 forbidden",
    "unauthorized",
    "invalid_api_key",
    "not logged in",
    "login required",
    "please login",
    "session expired",
    "token expired",
    "re-authenticate",
    "authentication failed",
    "invalid_grant",
};
constexpr std::string_view kRateLimitPhrases[] = {
    "http 429",        "status 429",        "status: 429",        "429 too many",   "rate limit",
    "rate_limit",      "too many requests", "resource_exhausted", "quota exceeded", "overloaded",
    "try again later", "try again in",      "slow down",          "throttl",
};
// Seconds of cooldown by the number of rate limits in a row before this one; the last entry repeats.
constexpr int64_t kCooldownLadder[] = {30, 60, 180, 300, 600};
// Limits the hint alone, not the ladder: a hint of 2000 seconds counts as 900.
constexpr int64_t kRetryHintCap = 900;

Timestamp::duration toDuration(double seconds) {
    return std::chrono::duration_cast<Timestamp::duration>(Seconds(seconds));
}

// Whole seconds, rounded up.
int64_t ceilSeconds(Timestamp::duration d) {
    // Rounding up keeps a wait of 0.2 seconds from showing as 0. A span already past gives 0 or
    // less, so callers clamp the result.
    return static_cast<int64_t>(std::ceil(std::chrono::duration_cast<Seconds>(d).count()));
}

// The search is case-sensitive and the text arrives lowered, so a table entry with a capital
// letter would never match. Table order decides, not position in the text: "http 401 unauthorized"
// yields "http 401", which is listed before "unauthorized".
std::optional<std::string_view> firstPhraseIn(const std::string& lowered, auto const& phrases) {
    for (std::string_view phrase : phrases)
        if (lowered.find(phrase) != std::string::npos) return phrase;
    return std::nullopt;
}

// ASCII digits only (a Unicode digit the pattern also accepts yields no number); long runs saturate.
std::optional<int64_t> decimalSaturating(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, because signed overflow is undefined. Once at the maximum, the
        // value stays there for the remaining digits.
        if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10)
            value = std::numeric_limits<int64_t>::max();
        else
            value = value * 10 + (c - '0');
    }
    return value;
}

Regex compileHint(std::string_view pattern) {
    return Regex::compile(pattern, Regex::unicodeProperties).value();
}

// Compiled on the first rate limit, not at start: compiling (and the JIT) touches most of PCRE2's pages,
// which an idle gateway would otherwise keep resident.
const std::array<Regex, 2>& retryHints() {
    // A function-local static is initialised once even when two threads arrive together, which
    // matters because callers get here without holding the mutex.
    static const std::array<Regex, 2> hints{compileHint(R"(retry[- ]?after[:\s]+(\d+))"),
                                            compileHint(R"(try again in (\d+)\s*s)")};
    return hints;
}

std::string bracketed(AccountBucket bucket) {
    return "[" + std::string(displayName(bucket)) + "] ";
}

} // namespace

SafetyError SafetyError::circuitOpen(AccountBucket bucket, std::string reason) {
    return SafetyError{Kind::circuitOpen, bucket, 0, 0, std::move(reason)};
}

SafetyError SafetyError::coolingDown(AccountBucket bucket, int64_t remainingSeconds, std::string reason) {
    return SafetyError{Kind::coolingDown, bucket, remainingSeconds, 0, std::move(reason)};
}

SafetyError SafetyError::localRateCapReached(AccountBucket bucket, int64_t remainingSeconds, int64_t limit) {
    return SafetyError{Kind::localRateCapReached, bucket, remainingSeconds, limit, ""};
}

// The defaults already mean cancelled. The bucket is left at its default too, so description()
// names no account for this kind.
SafetyError SafetyError::cancelled() {
    return SafetyError{};
}

SafetyError SafetyError::queueWaitExpired(AccountBucket bucket, int64_t waitedSeconds) {
    return SafetyError{Kind::queueWaitExpired, bucket, 0, waitedSeconds, ""};
}

std::string SafetyError::description() const {
    switch (kind) {
    case Kind::circuitOpen:
        return bracketed(bucket) + "检测到认证失效或风控提示（" + reason +
               "），已暂停调用以保护账号安全。请在官方客户端确认/重新登录后，在 Zerva 点击「恢复调用」。";
    case Kind::coolingDown:
        return bracketed(bucket) + "触发上游限流保护，已自动冷却 " + std::to_string(remainingSeconds) +
               " 秒（" + reason + "），避免频繁重试触发风控。";
    case Kind::localRateCapReached:
        return bracketed(bucket) + "本机风控保护：1 分钟内调用已达 " + std::to_string(limit) +
               " 次上限，请约 " + std::to_string(remainingSeconds) + " 秒后再试。";
    case Kind::queueWaitExpired:
        return bracketed(bucket) + "同一账号的其他任务占用调用已超过 " + std::to_string(limit) +
               " 秒，本轮排队等待已超时，未开始执行。";
    case Kind::cancelled:
        break;
    }
    return "请求已在排队等待期间取消。";
}

Json BucketStatus::jsonDict(Timestamp now) const {
    std::string stateText = "healthy";
    std::string reason;
    int64_t remaining = 0;
    switch (state.kind) {
    case BucketHealthState::Kind::coolingDown:
        stateText = "cooling_down";
        reason = state.reason;
        // Counted afresh from the stored end, so a row serialised later shows less time left: 12.4
        // seconds ahead gives 13, an end already past gives 0.
        remaining = std::max<int64_t>(0, ceilSeconds(state.until - now));
        break;
    case BucketHealthState::Kind::circuitOpen:
        stateText = "circuit_open";
        reason = state.reason;
        break;
    case BucketHealthState::Kind::running:
        stateText = "running";
        break;
    case BucketHealthState::Kind::healthy:
        break;
    }
    return Json{{"bucket", rawValue(bucket)},
                {"display_name", displayName(bucket)},
                {"state", stateText},
                {"reason", reason},
                {"cooldown_remaining_seconds", remaining},
                {"active_count", activeCount},
                {"queued_count", queuedCount},
                {"recent_turns_last_minute", recentTurnsLastMinute},
                {"consecutive_rate_limits", consecutiveRateLimits}};
}

// A queued acquire. Its fields are guarded by the guard's mutex, so the hand-over (release) and the
// departure (stop, deadline) decide under one lock and exactly one of them settles the waiter.
struct ProviderSafetyGuard::Waiter {
    // The plain std::condition_variable has no wait that takes a stop token; this type does.
    std::condition_variable_any wake;
    // The wait tests this flag rather than relying on the wake-up, so a spurious wake or a
    // hand-over made before the waiting begins is handled correctly.
    bool handedOver = false;
};

ProviderSafetyGuard::ProviderSafetyGuard(std::shared_ptr<SafetyClock> clock) : clock_(std::move(clock)) {}

// Needs the mutex held, and changes the bucket as it checks: a cooldown that has ended is cleared
// and old turn stamps are dropped. The rate-limit count survives the end of a cooldown, so the
// next rate limit still climbs the ladder.
std::optional<SafetyError> ProviderSafetyGuard::checkBlocked(AccountBucket bucket, BucketRuntime& rt,
                                                             const SafetyPolicy& policy, Timestamp now) {
    if (rt.circuitOpenReason && !rt.circuitOpenReason->empty())
        return SafetyError::circuitOpen(bucket, *rt.circuitOpenReason);
    if (rt.cooldownUntil) {
        if (*rt.cooldownUntil > now)
            return SafetyError::coolingDown(
                bucket, std::max<int64_t>(1, ceilSeconds(*rt.cooldownUntil - now)), rt.cooldownReason);
        rt.cooldownUntil.reset();
        rt.cooldownReason.clear();
    }
    // A stamp exactly 60 seconds old no longer counts. A stamp ahead of now has a negative age and
    // stays, so a turn still in its pause uses up part of the cap.
    std::erase_if(rt.turnTimestamps, [&](Timestamp stamp) { return now - stamp >= kMinute; });
    if (isCloudAccount(bucket) && policy.maxTurnsPerMinute > 0 &&
        static_cast<int64_t>(rt.turnTimestamps.size()) >= policy.maxTurnsPerMinute) {
        // Time until the front stamp leaves the window: if it is 42.5 seconds old, 17.5 are left
        // and the caller is told 18.
        const auto left = kMinute - (now - rt.turnTimestamps.front());
        return SafetyError::localRateCapReached(bucket, std::max<int64_t>(1, ceilSeconds(left)),
                                                policy.maxTurnsPerMinute);
    }
    return std::nullopt;
}

Timestamp::duration ProviderSafetyGuard::requiredSpacing(AccountBucket bucket, const BucketRuntime& rt,
                                                         const SafetyPolicy& policy, Timestamp now) {
    // Written as a negated comparison so that a NaN interval also means no pause. A bucket where
    // no turn has ended yet needs none either.
    if (!isCloudAccount(bucket) || !(policy.minIntervalSeconds > 0) || !rt.lastFinishedAt) return {};
    const auto interval = toDuration(policy.minIntervalSeconds);
    const auto elapsed = now - *rt.lastFinishedAt;
    // With an interval of 5 seconds and a turn that ended 2 seconds ago, 3 seconds remain.
    return elapsed < interval ? interval - elapsed : Timestamp::duration::zero();
}

ProviderSafetyGuard::Acquired ProviderSafetyGuard::acquire(AgentKind kind, const SafetyPolicy& policy,
                                                           std::stop_token stop,
                                                           std::chrono::milliseconds maxQueueWait) {
    const AccountBucket bucket = accountBucketFrom(kind);
    const SafetyPermit permit{bucket, true};
    // A disabled policy leaves no trace in the bucket: no slot, no stamp, and a permit that
    // release() ignores.
    if (!policy.enabled) return SafetyPermit{bucket, false};

    std::shared_ptr<Waiter> waiter;
    Timestamp stamp;
    bool mustPause = false;
    {
        std::lock_guard lock(mutex_);
        const Timestamp now = clock_->now();
        BucketRuntime& rt = runtime(bucket);
        // Checked before queueing, so a blocked turn is refused at once. It has taken no slot, so
        // there is nothing to release.
        if (auto refusal = checkBlocked(bucket, rt, policy, now)) return *refusal;
        if (policy.serializePerAccount && rt.inFlight > 0) {
            waiter = std::make_shared<Waiter>();
            // A queued turn neither raises inFlight nor leaves a stamp yet; it will inherit the
            // slot of the turn that releases to it.
            rt.waiters.push_back(waiter);
        } else {
            // Slot and stamp are both taken before the pause and under this lock, so turns
            // arriving during the pause find the slot counted and the coming start included in the
            // cap. The stamp is the planned start, now plus the pause.
            ++rt.inFlight;
            const auto spacing = requiredSpacing(bucket, rt, policy, now);
            mustPause = spacing > Timestamp::duration::zero();
            stamp = now + spacing;
            rt.turnTimestamps.push_back(stamp);
        }
    }
    // notify() locks the same mutex, so it has to come after the block above has ended.
    notify();
    if (waiter) return awaitHandOver(waiter, permit, policy, std::move(stop), maxQueueWait);

    if (mustPause && !clock_->sleepUntil(stamp, stop)) {
        {
            std::lock_guard lock(mutex_);
            auto& stamps = runtime(bucket).turnTimestamps;
            // The turn never started, so its stamp must not count towards the cap. Without
            // serialising, other turns may have added stamps since, so the stamp is looked up by
            // value from the back instead of popping the last one. It may also be gone already.
            auto last = std::find(stamps.rbegin(), stamps.rend(), stamp);
            if (last != stamps.rend()) stamps.erase(std::next(last).base());
        }
        release(permit);
        return SafetyError::cancelled();
    }
    notify();
    return permit;
}

ProviderSafetyGuard::Acquired ProviderSafetyGuard::awaitHandOver(const std::shared_ptr<Waiter>& waiter,
                                                                 const SafetyPermit& permit,
                                                                 const SafetyPolicy& policy,
                                                                 std::stop_token stop,
                                                                 std::chrono::milliseconds maxQueueWait) {
    // Measured on the real steady clock, not on clock_, and covering the queue alone: the pause
    // after the hand-over may run past this deadline.
    const auto deadline = std::chrono::steady_clock::now() + maxQueueWait;
    bool handedOver;
    {
        std::unique_lock lock(mutex_);
        // Returns the flag's value, so a hand-over that coincides with a stop or the deadline
        // still counts as handed over.
        handedOver = waiter->wake.wait_until(lock, stop, deadline, [&] { return waiter->handedOver; });
        // Leaving the queue under the same lock as the test is essential: otherwise release()
        // could give the slot to a waiter that has gone, and it would never be freed.
        if (!handedOver) std::erase(runtime(permit.bucket).waiters, waiter);
    }
    if (!handedOver) {
        notify();
        // Both a stop and the deadline end the wait without a slot; the token tells them apart.
        if (stop.stop_requested()) return SafetyError::cancelled();
        return SafetyError::queueWaitExpired(
            permit.bucket, std::chrono::duration_cast<std::chrono::seconds>(maxQueueWait).count());
    }
    // The slot is ours now; every way out below hands it on through release().
    if (stop.stop_requested()) {
        release(permit);
        return SafetyError::cancelled();
    }
    std::optional<SafetyError> refusal;
    Timestamp::duration spacing{};
    Timestamp now;
    {
        std::lock_guard lock(mutex_);
        now = clock_->now();
        BucketRuntime& rt = runtime(permit.bucket);
        // Time has passed in the queue, so the answer acquire() got may be stale: the circuit may
        // have opened, a cooldown begun or the cap filled.
        refusal = checkBlocked(permit.bucket, rt, policy, now);
        if (!refusal) {
            spacing = requiredSpacing(permit.bucket, rt, policy, now);
            // Without a pause the start is stamped in the same locked section as the check. With
            // one, it is stamped after the sleep, so a cancelled pause has no stamp to take back,
            // unlike in acquire().
            if (spacing == Timestamp::duration::zero()) rt.turnTimestamps.push_back(now);
        }
    }
    if (refusal) {
        // A block set while this turn queued: hand the slot on, so the queue drains one waiter at a time.
        release(permit);
        return *refusal;
    }
    if (spacing > Timestamp::duration::zero()) {
        if (!clock_->sleepUntil(now + spacing, stop)) {
            release(permit);
            return SafetyError::cancelled();
        }
        std::lock_guard lock(mutex_);
        runtime(permit.bucket).turnTimestamps.push_back(clock_->now());
    }
    notify();
    return permit;
}

void ProviderSafetyGuard::release(const SafetyPermit& permit) {
    if (!permit.enforced) return;
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        BucketRuntime& rt = runtime(permit.bucket);
        // The next turn's pause counts from here, so this must be set before the slot passes on.
        rt.lastFinishedAt = clock_->now();
        if (!rt.waiters.empty()) {
            // The slot passes on: inFlight stays, so a newcomer queues behind the waiter being woken.
            next = std::move(rt.waiters.front());
            rt.waiters.pop_front();
            // Set under the mutex, so a waiter about to leave sees it and keeps the slot. With one
            // turn running and two queued, inFlight stays 1 through both hand-overs and drops to 0
            // when the last one releases.
            next->handedOver = true;
        } else {
            rt.inFlight = std::max<int64_t>(0, rt.inFlight - 1);
        }
    }
    // Waking after the unlock lets the waiter take the mutex straight away. The shared pointer
    // keeps the waiter alive until the call is done.
    if (next) next->wake.notify_all();
    notify();
}

// Puts the cooldown ladder back to its first step. An open circuit stays open, since a turn that
// was already running may succeed after the risk signal.
void ProviderSafetyGuard::recordSuccess(AccountBucket bucket) {
    {
        std::lock_guard lock(mutex_);
        BucketRuntime& rt = runtime(bucket);
        rt.consecutiveRateLimits = 0;
        rt.cooldownUntil.reset();
        rt.cooldownReason.clear();
    }
    notify();
}

// The first pattern that gives a usable number wins. "retry-after: 120" gives 120 and "try again
// in 20s" gives 20, while "try again in 5 minutes" gives nothing, because the second pattern wants
// an "s" after the digits.
std::optional<int64_t> ProviderSafetyGuard::retryHintSeconds(const std::string& lowered) const {
    for (const Regex& pattern : retryHints())
        if (auto match = pattern.search(lowered))
            if (auto seconds = decimalSaturating(match->group(1))) return seconds;
    return std::nullopt;
}

std::string ProviderSafetyGuard::classifyAndRecordFailure(const std::string& message, std::optional<int>,
                                                          AccountBucket bucket, const SafetyPolicy& policy) {
    // Either switch being off also turns off the rate-limit cooldown, not just the circuit.
    if (!policy.enabled || !policy.autoCircuitBreakOnRiskSignals) return message;
    const std::string lowered = Text::lowercase(message);

    // Risk phrases are tried first, so a text holding both kinds opens the circuit and starts no
    // cooldown.
    if (auto phrase = firstPhraseIn(lowered, kRiskPhrases)) {
        {
            std::lock_guard lock(mutex_);
            runtime(bucket).circuitOpenReason = std::string(*phrase);
        }
        notify();
        return bracketed(bucket) + "检测到认证失效或风控提示（" + std::string(*phrase) +
               "），已自动熔断暂停调用，请先在官方客户端确认或重新登录后，再点击「恢复调用」。\n原始提示：" +
               message;
    }

    auto phrase = firstPhraseIn(lowered, kRateLimitPhrases);
    if (!phrase) return message;
    // The pattern search runs before the lock is taken, so other turns do not wait for it.
    const std::optional<int64_t> hint = retryHintSeconds(lowered);
    int64_t cooldown;
    {
        std::lock_guard lock(mutex_);
        BucketRuntime& rt = runtime(bucket);
        const int64_t previous = rt.consecutiveRateLimits;
        if (previous < std::numeric_limits<int64_t>::max()) rt.consecutiveRateLimits = previous + 1;
        // Indexed by the count before this failure: the first rate limit gives 30 seconds, the
        // third 180, the fifth and later ones 600.
        cooldown = kCooldownLadder[std::clamp<int64_t>(previous, 0, std::size(kCooldownLadder) - 1)];
        // A hint can lengthen the step but not shorten it: on the first rate limit, a hint of 10
        // still gives 30 and a hint of 120 gives 120.
        if (hint) cooldown = std::max(cooldown, std::min(*hint, kRetryHintCap));
        rt.cooldownUntil = clock_->now() + std::chrono::seconds(cooldown);
        rt.cooldownReason = std::string(*phrase);
    }
    notify();
    return bracketed(bucket) + "触发上游限流（" + std::string(*phrase) + "），已自动进入 " +
           std::to_string(cooldown) + " 秒保护冷却，避免高频重试触发风控。\n原始提示：" + message;
}

std::vector<BucketStatus> ProviderSafetyGuard::snapshot() {
    std::vector<BucketStatus> rows;
    rows.reserve(kAllAccountBuckets.size());
    std::lock_guard lock(mutex_);
    // One lock and one reading of the clock serve all rows, so they describe the same instant.
    const Timestamp now = clock_->now();
    for (AccountBucket bucket : kAllAccountBuckets) {
        const BucketRuntime& rt = runtime(bucket);
        BucketStatus row;
        row.bucket = bucket;
        row.recentTurnsLastMinute = std::count_if(rt.turnTimestamps.begin(), rt.turnTimestamps.end(),
                                                  [&](Timestamp stamp) { return now - stamp < kMinute; });
        // Same order as checkBlocked(), but nothing is cleared here: a cooldown that has ended is
        // passed over, and the row shows running or healthy.
        if (rt.circuitOpenReason && !rt.circuitOpenReason->empty())
            row.state = {BucketHealthState::Kind::circuitOpen, {}, *rt.circuitOpenReason};
        else if (rt.cooldownUntil && *rt.cooldownUntil > now)
            row.state = {BucketHealthState::Kind::coolingDown, *rt.cooldownUntil, rt.cooldownReason};
        else if (rt.inFlight > 0)
            row.state = {BucketHealthState::Kind::running, {}, ""};
        row.activeCount = rt.inFlight;
        row.queuedCount = static_cast<int64_t>(rt.waiters.size());
        row.consecutiveRateLimits = rt.consecutiveRateLimits;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Needs the mutex held. Zeroing the count matters as much as ending the cooldown: the next rate
// limit then starts again at 30 seconds.
void ProviderSafetyGuard::clearBlocks(BucketRuntime& rt) {
    rt.circuitOpenReason.reset();
    rt.cooldownUntil.reset();
    rt.cooldownReason.clear();
    rt.consecutiveRateLimits = 0;
}

void ProviderSafetyGuard::resetBucket(AccountBucket bucket) {
    {
        std::lock_guard lock(mutex_);
        clearBlocks(runtime(bucket));
    }
    notify();
}

void ProviderSafetyGuard::resetAll() {
    {
        std::lock_guard lock(mutex_);
        for (BucketRuntime& rt : runtimes_)
            clearBlocks(rt);
    }
    notify();
}

void ProviderSafetyGuard::setOnStatusChanged(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onStatusChanged_ = std::move(callback);
}

void ProviderSafetyGuard::notify() {
    // The callback may call snapshot() or replace itself; both lock this non-recursive mutex and
    // would deadlock if it were still held. For the same reason, notify() must not be called with
    // the mutex held.
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        callback = onStatusChanged_;
    }
    if (callback) callback();
}

} // namespace zerva
