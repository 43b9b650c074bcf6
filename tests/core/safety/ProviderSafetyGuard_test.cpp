/*
 * Exercises the guard that admits agent turns per account bucket, checking queue order, pauses,
 * the per-minute cap, cooldowns and the circuit breaker against exact numbers. A turn goes through
 * acquire, which yields a permit or an error, and hands its permit back with release. Failure
 * texts go through classifyAndRecordFailure, and what it records decides whether later acquires on
 * that bucket pass. The guard reads time from a fake clock that the tests move by hand, so
 * expected seconds are exact. Tests with waiting threads first watch the status callback until the
 * waiter is counted as queued, and then release or cancel.
 */
#include "core/safety/ProviderSafetyGuard.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using Kind = SafetyError::Kind;

// Time stands still until a test moves it; a pause moves it to the pause's end at once.
class FakeClock : public SafetyClock {
public:
    Timestamp now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Returns false on a requested stop and leaves the time where it was; otherwise jumps to the
    // end of the pause and returns true without blocking the thread.
    bool sleepUntil(Timestamp until, std::stop_token stop) override {
        std::lock_guard lock(mutex_);
        // Recorded before the stop check, so a cancelled pause still shows up in the list. The
        // cancel-during-pause test counts on this to prove that the turn got as far as pausing.
        pauses_.push_back(until - now_);
        if (stop.stop_requested()) return false;
        // The maximum keeps time from running backwards when the requested end has already passed.
        now_ = std::max(now_, until);
        return true;
    }
    void advance(Timestamp::duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    // Hands out a copy made under the lock, so a test can inspect it while other threads still use
    // the clock.
    std::vector<Timestamp::duration> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    std::mutex mutex_;
    // A fixed start keeps runs repeatable; the tests compare differences from it, not the date
    // itself.
    Timestamp now_ = Dates::fromUnixSeconds(1'800'000'000);
    std::vector<Timestamp::duration> pauses_;
};

// Zero switches a limit off: an interval of 0 gives no pause and a cap of 0 refuses nobody. Fields
// not set here keep the policy's defaults.
SafetyPolicy policyWith(double minInterval, int64_t perMinute, bool serialize = true) {
    SafetyPolicy p;
    p.minIntervalSeconds = minInterval;
    p.maxTurnsPerMinute = perMinute;
    p.serializePerAccount = serialize;
    return p;
}

class ProviderSafetyGuardTest : public ::testing::Test {
protected:
    ProviderSafetyGuardTest() {
        // The callback reads the guard: a notification made under the guard's lock would deadlock here.
        guard.setOnStatusChanged([this] {
            // Taken before the fixture's own mutex is locked, so that mutex is not held during a
            // call into the guard. Swapping the two would nest the locks and invite a deadlock
            // with threads that notify at the same moment.
            auto rows = guard.snapshot();
            {
                std::lock_guard lock(mutex);
                latest = rows;
                ++notifications;
            }
            changed.notify_all();
        });
    }

    // A refusal marks the test as failed but lets it run on with a default permit. The error text
    // after the macro is evaluated only when the check fails, so std::get does not throw on a
    // granted permit.
    SafetyPermit granted(AgentKind kind, const SafetyPolicy& policy = SafetyPolicy{}) {
        auto result = guard.acquire(kind, policy);
        EXPECT_TRUE(std::holds_alternative<SafetyPermit>(result))
            << std::get<SafetyError>(result).description();
        return std::holds_alternative<SafetyPermit>(result) ? std::get<SafetyPermit>(result) : SafetyPermit{};
    }
    // The mirror of granted: an unexpected permit fails the test and yields a default error, so
    // the caller's comparisons still run.
    SafetyError refused(AgentKind kind, const SafetyPolicy& policy = SafetyPolicy{}) {
        auto result = guard.acquire(kind, policy);
        EXPECT_TRUE(std::holds_alternative<SafetyError>(result));
        return std::holds_alternative<SafetyError>(result) ? std::get<SafetyError>(result) : SafetyError{};
    }
    // Uses the bucket's enum value as the row index, which holds only while the snapshot lists the
    // buckets in enum order. The six-row test below pins that order.
    BucketStatus row(AccountBucket bucket) { return guard.snapshot()[static_cast<size_t>(bucket)]; }
    // Waits (10 s at most) until the bucket's queue holds `count` waiters.
    bool queued(AccountBucket bucket, int64_t count) {
        std::unique_lock lock(mutex);
        // The 10 s are real time, not the fake clock's. The predicate is checked before the first
        // wait, so a notification that has already arrived is not missed; a timeout returns false.
        return changed.wait_for(lock, 10s, [&] {
            // No rows exist until the first notification, so the empty check has to come before
            // the index.
            return !latest.empty() && latest[static_cast<size_t>(bucket)].queuedCount == count;
        });
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ProviderSafetyGuard guard{clock};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<BucketStatus> latest; // guarded by mutex
    int notifications = 0;            // guarded by mutex
};

TEST_F(ProviderSafetyGuardTest, ADisabledPolicyHandsOutUnenforcedPermitsEvenWithTheCircuitOpen) {
    SafetyPolicy on;
    // Opens the circuit under an enabled policy first, so the permit below shows that a disabled
    // policy skips even that check.
    guard.classifyAndRecordFailure("Please login again", std::nullopt, AccountBucket::openaiCodex, on);
    SafetyPolicy off;
    off.enabled = false;
    // Read without the mutex because this test starts no other thread; the callback runs inside
    // the calls made here.
    const int before = notifications;
    auto permit = guard.acquire(AgentKind::codex, off);
    ASSERT_TRUE(std::holds_alternative<SafetyPermit>(permit));
    // The false marks the permit as not enforced. Releasing it must neither notify nor lower the
    // active count, which would otherwise drop below zero for a turn that was never counted.
    EXPECT_EQ(std::get<SafetyPermit>(permit), (SafetyPermit{AccountBucket::openaiCodex, false}));
    guard.release(std::get<SafetyPermit>(permit));
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(row(AccountBucket::openaiCodex).activeCount, 0);
    // Nothing is classified either.
    EXPECT_EQ(guard.classifyAndRecordFailure("HTTP 429", std::nullopt, AccountBucket::hermes, off),
              "HTTP 429");
    EXPECT_EQ(row(AccountBucket::hermes).consecutiveRateLimits, 0);
}

TEST_F(ProviderSafetyGuardTest, WaitersAreServedFirstComeFirstServedAndNoNewcomerOvertakes) {
    const SafetyPolicy policy = policyWith(0, 0);
    // Cursor, aider, goose and the custom agent share the local bucket, so this one permit makes
    // the three later turns queue.
    SafetyPermit first = granted(AgentKind::cursor);
    std::mutex orderMutex;
    std::vector<std::string> order;
    std::vector<std::jthread> waiters;
    const std::vector<std::pair<std::string, AgentKind>> arrivals = {
        {"aider", AgentKind::aider}, {"goose", AgentKind::goose}, {"custom", AgentKind::customAgent}};
    for (size_t i = 0; i < arrivals.size(); ++i) {
        // The index is captured by value because the loop moves on while the thread still needs
        // its own.
        waiters.emplace_back([&, i] {
            auto result = guard.acquire(arrivals[i].second, policy);
            ASSERT_TRUE(std::holds_alternative<SafetyPermit>(result));
            {
                std::lock_guard lock(orderMutex);
                // Noted before the release: once the slot is given up, the next waiter may run and
                // could write its name first.
                order.push_back(arrivals[i].first);
            }
            guard.release(std::get<SafetyPermit>(result));
        });
        // The next thread starts only after this one is counted in the queue. Without this wait
        // the scheduler would decide the arrival order and the expected list would mean nothing.
        ASSERT_TRUE(queued(AccountBucket::localCustom, static_cast<int64_t>(i + 1)));
    }
    EXPECT_EQ(row(AccountBucket::localCustom).state.kind, BucketHealthState::Kind::running);
    guard.release(first);
    waiters.clear(); // joins
    EXPECT_EQ(order, (std::vector<std::string>{"aider", "goose", "custom"}));
    EXPECT_EQ(row(AccountBucket::localCustom).activeCount, 0);
    EXPECT_EQ(row(AccountBucket::localCustom).state.kind, BucketHealthState::Kind::healthy);
}

TEST_F(ProviderSafetyGuardTest, ThePauseCountsFromTheLastReleaseAndTheLocalBucketHasNone) {
    struct Case {
        AgentKind first, next;
        double minInterval;
        Timestamp::duration runFor, gapAfterRelease, pause;
    };
    // The pause is the minimum interval less the time since the release, and not below zero: 2 s
    // with a 500 ms gap leaves 1500 ms, while a 3 s gap leaves none. The 10 s runs matter because
    // a pause counted from the start of the turn would already be over. The last row has a 2 s
    // interval and still no pause, as its bucket is the local one.
    const Case cases[] = {
        {AgentKind::claudeCode, AgentKind::claudeAI, 2.0, 10s, 0s, 2s},
        {AgentKind::claudeCode, AgentKind::claudeAI, 2.0, 10s, 500ms, 1500ms},
        {AgentKind::gemini, AgentKind::antigravity, 2.0, 0s, 3s, 0s},
        {AgentKind::codex, AgentKind::gpt, 0.0, 0s, 0s, 0s},
        {AgentKind::aider, AgentKind::cline, 2.0, 0s, 0s, 0s},
    };
    for (const Case& c : cases) {
        // A new guard per case drops the previous case's release time. The clock is shared, so its
        // list of pauses keeps growing and is compared with its earlier size.
        ProviderSafetyGuard fresh(clock);
        const size_t pausesBefore = clock->pauses().size();
        const SafetyPolicy policy = policyWith(c.minInterval, 0);
        auto first = fresh.acquire(c.first, policy);
        clock->advance(c.runFor);
        fresh.release(std::get<SafetyPermit>(first));
        clock->advance(c.gapAfterRelease);
        const Timestamp arrival = clock->now();
        auto next = fresh.acquire(c.next, policy);
        ASSERT_TRUE(std::holds_alternative<SafetyPermit>(next));
        auto pauses = clock->pauses();
        // No pause means that the clock is not asked to sleep at all, rather than asked for a
        // zero-length sleep.
        if (c.pause == 0s) {
            EXPECT_EQ(pauses.size(), pausesBefore) << rawValue(c.next);
        } else {
            ASSERT_EQ(pauses.size(), pausesBefore + 1);
            EXPECT_EQ(pauses.back(), c.pause) << rawValue(c.next);
        }
        EXPECT_EQ(clock->now() - arrival, c.pause);
        fresh.release(std::get<SafetyPermit>(next));
    }
}

TEST_F(ProviderSafetyGuardTest, AQueuedTurnWaitsForTheReleaseAndThenTheFullPause) {
    const SafetyPolicy policy; // 2 s, serialised
    SafetyPermit running = granted(AgentKind::claudeCode, policy);
    std::jthread next([&] {
        auto result = guard.acquire(AgentKind::claudeAI, policy);
        ASSERT_TRUE(std::holds_alternative<SafetyPermit>(result));
        guard.release(std::get<SafetyPermit>(result));
    });
    ASSERT_TRUE(queued(AccountBucket::anthropicClaude, 1));
    // The running turn lasts 30 s while the other waits. If the pause counted from the grant or
    // from the waiter's arrival, it would be over by now; the expected 2 s show that it starts at
    // the release.
    clock->advance(30s);
    guard.release(running);
    next.join();
    // One entry also shows that the first turn, with no release before it, did not pause. The join
    // above makes sure that the waiter has finished its own.
    ASSERT_EQ(clock->pauses().size(), 1u);
    EXPECT_EQ(clock->pauses()[0], 2s);
}

TEST_F(ProviderSafetyGuardTest, ThePerMinuteCapRefusesWithItsTextAndRecordsNothing) {
    // With no interval and no serialising, the cap is the only limit left to refuse a turn here.
    const SafetyPolicy policy = policyWith(0, 10, false);
    for (int i = 0; i < 10; ++i) {
        guard.release(granted(AgentKind::codex, policy));
        clock->advance(1s);
    }
    // The ten turns are stamped at 0 to 9 s and the clock stands at 10 s, so this step brings it
    // to 29.5 s. The oldest stamp leaves the 60 s window in 30.5 s, which is rounded up to the 31
    // in the error.
    clock->advance(20s - 500ms); // the oldest stamp is 29.5 s old
    SafetyError error = refused(AgentKind::gpt, policy);
    EXPECT_EQ(error, SafetyError::localRateCapReached(AccountBucket::openaiCodex, 31, 10));
    EXPECT_EQ(error.description(),
              "[OpenAI / ChatGPT · Codex] 本机风控保护：1 分钟内调用已达 10 次上限，请约 31 "
              "秒后再试。");
    // Still 10 and not 11: a refused turn leaves no stamp, so retrying does not push the end of
    // the wait further away.
    EXPECT_EQ(row(AccountBucket::openaiCodex).recentTurnsLastMinute, 10);
    EXPECT_EQ(row(AccountBucket::openaiCodex).activeCount, 0);

    clock->advance(30s); // the oldest stamp is 59.5 s old
    // Half a second is left and rounds up to 1, so a refusal does not tell the user to wait 0
    // seconds.
    EXPECT_EQ(refused(AgentKind::codex, policy).remainingSeconds, 1);
    clock->advance(500ms);
    // At exactly 60 s the oldest stamp no longer counts. Nine old stamps and the new one make the
    // 10 expected next.
    guard.release(granted(AgentKind::codex, policy));
    EXPECT_EQ(row(AccountBucket::openaiCodex).recentTurnsLastMinute, 10);

    // The local bucket has no cap.
    for (int i = 0; i < 15; ++i)
        guard.release(granted(AgentKind::kimiCLI, policy));
}

TEST_F(ProviderSafetyGuardTest, RateLimitsInARowClimbTheLadderAndASuccessStartsItOver) {
    const SafetyPolicy policy;
    const AccountBucket bucket = AccountBucket::openaiCodex;
    const std::string failure = "stream error: HTTP 429 Too Many Requests";
    // Each failure in a row takes the next step, and the sixth stays at 600 because the ladder
    // ends there. The clock stands still, so each end is measured from the same now and cooldowns
    // do not add up.
    for (int64_t seconds : {30, 60, 180, 300, 600, 600}) {
        std::string shown = guard.classifyAndRecordFailure(failure, 1, bucket, policy);
        EXPECT_EQ(shown, "[OpenAI / ChatGPT · Codex] 触发上游限流（http 429），已自动进入 " +
                             std::to_string(seconds) + " 秒保护冷却，避免高频重试触发风控。\n原始提示：" +
                             failure);
        BucketStatus status = row(bucket);
        EXPECT_EQ(status.state,
                  (BucketHealthState{BucketHealthState::Kind::coolingDown,
                                     clock->now() + std::chrono::seconds(seconds), "http 429"}));
    }
    EXPECT_EQ(row(bucket).consecutiveRateLimits, 6);
    // The last cooldown still has its full 600 s to run, so this shows that a success ends a
    // cooldown early as well as clearing the count. The next failure is back at 30 s.
    guard.recordSuccess(bucket);
    EXPECT_EQ(row(bucket).state.kind, BucketHealthState::Kind::healthy);
    EXPECT_EQ(row(bucket).consecutiveRateLimits, 0);
    EXPECT_NE(guard.classifyAndRecordFailure("rate limit", std::nullopt, bucket, policy).find(" 30 秒"),
              std::string::npos);
}

TEST_F(ProviderSafetyGuardTest, ACoolingBucketRefusesUntilItsEndAndThenPasses) {
    const SafetyPolicy policy = policyWith(0, 0);
    // The first step gives 30 s. After 10 s the error reports 20, and after another 19.8 s the
    // remaining 0.2 s round up to 1.
    guard.classifyAndRecordFailure("Error: overloaded_error", std::nullopt, AccountBucket::hermes, policy);
    clock->advance(10s);
    SafetyError error = refused(AgentKind::hermes, policy);
    EXPECT_EQ(error, SafetyError::coolingDown(AccountBucket::hermes, 20, "overloaded"));
    EXPECT_EQ(error.description(),
              "[Hermes] 触发上游限流保护，已自动冷却 20 秒（overloaded），避免频繁重试触发风控。");
    clock->advance(19s + 800ms);
    EXPECT_EQ(refused(AgentKind::hermes, policy).remainingSeconds, 1); // 0.2 s left
    clock->advance(200ms);                                             // exactly at the end: passes
    guard.release(granted(AgentKind::hermes, policy));
    EXPECT_EQ(row(AccountBucket::hermes).state.kind, BucketHealthState::Kind::healthy);
    EXPECT_EQ(row(AccountBucket::hermes).consecutiveRateLimits, 1); // only a success or a reset clears it
}

TEST_F(ProviderSafetyGuardTest, RetryHintsLengthenACooldownUpToTheCap) {
    struct Case {
        int earlierRateLimits;
        std::string text;
        int64_t cooldown;
    };
    // The cooldown is the larger of the ladder step and the hint, cut off at 900 s. With two
    // earlier rate limits the step is 180, so a hint of 5 changes nothing; with one it is 60, so a
    // hint of 400 wins. A number too long for an integer ends at the 900 cap instead of failing or
    // wrapping round.
    const Case cases[] = {
        {0, "429: rate limited, Retry-After: 120", 120},
        {0, "rate limit; retry-after 5000", 900},
        {0, "rate_limit retry_after=40", 30},              // "retry_after" is no hint
        {2, "Too many requests, try again in 5s", 180},    // a hint never shortens
        {0, "Quota exceeded. Try again in 2 minutes", 30}, // no "s" after the digits
        {0, "throttled; retryafter:99999999999999999999999999", 900},
        {0, "rate limit, retry-after: \u0663\u0660\u0660", 30}, // Arabic-Indic digits are no number
        {0, "rate limit, retry-after:\u00a0120", 120},          // a no-break space is white space
        {1, "RESOURCE_EXHAUSTED try again in 400 s", 400},
    };
    const SafetyPolicy policy;
    for (const Case& c : cases) {
        // Takes the count of rate limits back to 0; otherwise each case would start on the ladder
        // step where the one before it stopped.
        guard.resetAll();
        for (int i = 0; i < c.earlierRateLimits; ++i)
            guard.classifyAndRecordFailure("rate limit", std::nullopt, AccountBucket::googleAgy, policy);
        const Timestamp start = clock->now();
        std::string shown =
            guard.classifyAndRecordFailure(c.text, std::nullopt, AccountBucket::googleAgy, policy);
        EXPECT_NE(shown.find("已自动进入 " + std::to_string(c.cooldown) + " 秒"), std::string::npos)
            << c.text;
        // Compares the recorded end as well as the message, since later acquires are refused by
        // the state and not by the text.
        EXPECT_EQ(row(AccountBucket::googleAgy).state.until, start + std::chrono::seconds(c.cooldown))
            << c.text;
    }
}

TEST_F(ProviderSafetyGuardTest, RiskPhrasesOpenTheCircuitUntilAReset) {
    struct Case {
        std::string text, reason;
    };
    // Matching ignores case and finds a phrase inside a longer word, as in the third case. The
    // second text also holds a rate-limit phrase, but the risk phrase wins: the circuit opens and
    // no rate limit is counted. The message shows the phrase in lower case and then the original
    // text untouched.
    const Case cases[] = {
        {"Request failed: 401 Unauthorized", "401 unauthorized"},
        {"CAPTCHA required (HTTP 429)", "captcha"},
        {"Your account was BANNEDFOREVER", "banned"},
        {"Error: invalid_grant", "invalid_grant"},
        {"Session: TO\u212aEN EXPIRED", "token expired"}, // the Kelvin sign lower-cases to "k"
    };
    const SafetyPolicy policy = policyWith(0, 0);
    for (const Case& c : cases) {
        // Closes the circuit left open by the previous case, so the reason checked below comes
        // from this text.
        guard.resetAll();
        std::string shown =
            guard.classifyAndRecordFailure(c.text, std::nullopt, AccountBucket::anthropicClaude, policy);
        EXPECT_EQ(
            shown,
            "[Anthropic / Claude] 检测到认证失效或风控提示（" + c.reason +
                "），已自动熔断暂停调用，请先在官方客户端确认或重新登录后，再点击「恢复调用」。\n原始提示：" +
                c.text);
        EXPECT_EQ(row(AccountBucket::anthropicClaude).consecutiveRateLimits, 0) << "no cooldown: " << c.text;
        SafetyError error = refused(AgentKind::claudeCode, policy);
        EXPECT_EQ(error, SafetyError::circuitOpen(AccountBucket::anthropicClaude, c.reason));
    }
    // The circuit is still open from the last case, hence its reason in the text. This agent
    // differs from the one refused in the loop, but both share the bucket.
    EXPECT_EQ(refused(AgentKind::claudeAI, policy).description(),
              "[Anthropic / Claude] 检测到认证失效或风控提示（token "
              "expired），已暂停调用以保护账号安全。请在官方客户端"
              "确认/重新登录后，在 Zerva 点击「恢复调用」。");
    // Neither time nor a success closes the circuit.
    clock->advance(24h);
    guard.recordSuccess(AccountBucket::anthropicClaude);
    // The check sits inside the helper, so the returned error can be dropped.
    refused(AgentKind::claudeCode, policy);
    guard.resetBucket(AccountBucket::anthropicClaude);
    guard.release(granted(AgentKind::claudeCode, policy));

    // Switched off, or no phrase at all: the text comes back unchanged and nothing is recorded.
    SafetyPolicy noBreaker;
    noBreaker.autoCircuitBreakOnRiskSignals = false;
    EXPECT_EQ(guard.classifyAndRecordFailure("captcha", std::nullopt, AccountBucket::opencode, noBreaker),
              "captcha");
    EXPECT_EQ(guard.classifyAndRecordFailure("exit code 1", std::nullopt, AccountBucket::opencode, policy),
              "exit code 1");
    // A default row with just the bucket filled in. Comparing whole rows catches a stray count or
    // state that checks on single fields would miss.
    BucketStatus untouched;
    untouched.bucket = AccountBucket::opencode;
    EXPECT_EQ(row(AccountBucket::opencode), untouched);
}

TEST_F(ProviderSafetyGuardTest, TheSnapshotHasSixRowsInOrderWithTheirKeys) {
    const SafetyPolicy policy = policyWith(0, 0);
    guard.classifyAndRecordFailure("rate limit", std::nullopt, AccountBucket::openaiCodex, policy);
    // A rate limit followed by a risk phrase on the same bucket: the row must show the open
    // circuit with 0 seconds remaining, yet keep the rate-limit count of 1.
    guard.classifyAndRecordFailure("rate limit", std::nullopt, AccountBucket::anthropicClaude, policy);
    guard.classifyAndRecordFailure("suspicious login", std::nullopt, AccountBucket::anthropicClaude, policy);
    SafetyPermit running = granted(AgentKind::opencode, policy);
    // Leaves 29.6 s of the 30 s cooldown. The row must still say 30, which shows that the JSON
    // rounds up; cutting off the fraction would give 29.
    clock->advance(400ms);

    std::vector<Json> rows;
    for (const BucketStatus& status : guard.snapshot())
        rows.push_back(status.jsonDict(clock->now()));
    // The queue length is fixed at 0 because no turn waits in this test; the other values differ
    // between rows and are passed in.
    auto rowJson = [](const char* bucket, const char* name, const char* state, const char* reason,
                      int64_t remaining, int64_t active, int64_t recent, int64_t rateLimits) {
        return Json{{"bucket", bucket},
                    {"display_name", name},
                    {"state", state},
                    {"reason", reason},
                    {"cooldown_remaining_seconds", remaining},
                    {"active_count", active},
                    {"queued_count", 0},
                    {"recent_turns_last_minute", recent},
                    {"consecutive_rate_limits", rateLimits}};
    };
    EXPECT_EQ(
        rows,
        (std::vector<Json>{
            rowJson("googleAgy", "Google / Antigravity · Gemini", "healthy", "", 0, 0, 0, 0),
            rowJson("openaiCodex", "OpenAI / ChatGPT · Codex", "cooling_down", "rate limit", 30, 0, 0, 1),
            rowJson("anthropicClaude", "Anthropic / Claude", "circuit_open", "suspicious", 0, 0, 0, 1),
            rowJson("hermes", "Hermes", "healthy", "", 0, 0, 0, 0),
            rowJson("opencode", "OpenCode", "running", "", 0, 1, 1, 0),
            rowJson("localCustom", "本地 / 自定义服务", "healthy", "", 0, 0, 0, 0),
        }));
    guard.release(running);
}

TEST_F(ProviderSafetyGuardTest, AResetLeavesTheQueueAndTheCountsAlone) {
    const SafetyPolicy policy = policyWith(0, 0);
    SafetyPermit running = granted(AgentKind::droid, policy);
    std::jthread waiter([&] {
        auto result = guard.acquire(AgentKind::zed, policy);
        // The circuit opened while this turn queued: it is handed the slot, hands it on and fails.
        ASSERT_TRUE(std::holds_alternative<SafetyError>(result));
        EXPECT_EQ(std::get<SafetyError>(result).kind, Kind::circuitOpen);
    });
    ASSERT_TRUE(queued(AccountBucket::localCustom, 1));
    guard.classifyAndRecordFailure("banned", std::nullopt, AccountBucket::localCustom, policy);
    // Closes the circuit while one turn runs and another waits. Both counts must survive, because
    // the running turn still has a release to come and the waiter still needs its place in the
    // queue.
    guard.resetAll();
    EXPECT_EQ(row(AccountBucket::localCustom).queuedCount, 1);
    EXPECT_EQ(row(AccountBucket::localCustom).activeCount, 1);
    // Opened again so that the waiter meets an open circuit when the release reaches it. The zero
    // counts at the end prove that the failed waiter did not keep the slot.
    guard.classifyAndRecordFailure("banned", std::nullopt, AccountBucket::localCustom, policy);
    guard.release(running);
    waiter.join();
    EXPECT_EQ(row(AccountBucket::localCustom).activeCount, 0);
    EXPECT_EQ(row(AccountBucket::localCustom).queuedCount, 0);
}

TEST_F(ProviderSafetyGuardTest, ACancelledOrExpiredWaiterLeavesTheQueueAndTheNextOneIsServed) {
    const SafetyPolicy policy = policyWith(0, 0);
    SafetyPermit running = granted(AgentKind::amp, policy);
    std::stop_source stop;
    // Written by the waiter's thread and read after its join, so it needs no lock. It is declared
    // before the thread so that it outlives it.
    std::optional<ProviderSafetyGuard::Acquired> cancelled;
    std::jthread first([&] { cancelled = guard.acquire(AgentKind::amp, policy, stop.get_token()); });
    ASSERT_TRUE(queued(AccountBucket::localCustom, 1));
    std::optional<ProviderSafetyGuard::Acquired> served;
    std::jthread second([&] { served = guard.acquire(AgentKind::kiro, policy); });
    // The fixed order puts the turn to be cancelled at the head of the queue, with this one behind
    // it. A cancelled head that stayed there would block the second turn.
    ASSERT_TRUE(queued(AccountBucket::localCustom, 2));

    stop.request_stop();
    first.join();
    ASSERT_TRUE(std::holds_alternative<SafetyError>(*cancelled));
    EXPECT_EQ(std::get<SafetyError>(*cancelled).description(), "请求已在排队等待期间取消。");
    EXPECT_EQ(row(AccountBucket::localCustom).queuedCount, 1);

    // A waiter past its deadline leaves the same way, saying why: nobody cancelled it.
    auto expired = guard.acquire(AgentKind::amp, policy, {}, 0ms);
    ASSERT_TRUE(std::holds_alternative<SafetyError>(expired));
    EXPECT_EQ(std::get<SafetyError>(expired), SafetyError::queueWaitExpired(AccountBucket::localCustom, 0));
    EXPECT_EQ(
        SafetyError::queueWaitExpired(AccountBucket::localCustom, 600).description(),
        "[本地 / 自定义服务] 同一账号的其他任务占用调用已超过 600 秒，本轮排队等待已超时，未开始执行。");

    guard.release(running);
    second.join();
    ASSERT_TRUE(std::holds_alternative<SafetyPermit>(*served));
    // The slot passed straight to the second waiter, which still holds it here, so the count is 1
    // until its permit is released.
    EXPECT_EQ(row(AccountBucket::localCustom).activeCount, 1);
    guard.release(std::get<SafetyPermit>(*served));
    EXPECT_EQ(row(AccountBucket::localCustom).activeCount, 0);
}

TEST_F(ProviderSafetyGuardTest, ACancelRacingTheHandOverSettlesOnceAndLeaksNoSlot) {
    const SafetyPolicy policy = policyWith(0, 0);
    // Which side wins depends on the scheduler, so the race is repeated to give both outcomes a
    // chance. The checks accept either one and demand just that the counts return to 0.
    for (int i = 0; i < 200; ++i) {
        SafetyPermit running = granted(AgentKind::openhands, policy);
        std::stop_source stop;
        std::optional<ProviderSafetyGuard::Acquired> result;
        std::jthread waiter([&] { result = guard.acquire(AgentKind::openhands, policy, stop.get_token()); });
        // The waiter has to be in the queue before the stop and the release start to race;
        // otherwise it could take a free slot and there would be no hand-over to test.
        ASSERT_TRUE(queued(AccountBucket::localCustom, 1));
        std::jthread canceller([&] { stop.request_stop(); });
        guard.release(running);
        waiter.join();
        canceller.join();
        // Either the cancel or the hand-over came first; a handed-over slot that saw no stop is a permit.
        if (auto* permit = std::get_if<SafetyPermit>(&*result)) guard.release(*permit);
        ASSERT_EQ(row(AccountBucket::localCustom).activeCount, 0);
        ASSERT_EQ(row(AccountBucket::localCustom).queuedCount, 0);
    }
}

TEST_F(ProviderSafetyGuardTest, ACancelDuringThePauseGivesTheSlotAndTheStampBack) {
    const SafetyPolicy policy;
    // Leaves a release time at the present moment, so the next turn on this bucket owes the full 2
    // s pause.
    guard.release(granted(AgentKind::codex, policy));
    std::stop_source stop;
    // Requested before acquire is called. The bucket is free, so the turn does not queue and goes
    // on to the pause, where the fake clock sees the stop and returns false.
    stop.request_stop();
    auto result = guard.acquire(AgentKind::codex, policy, stop.get_token());
    ASSERT_TRUE(std::holds_alternative<SafetyError>(result));
    EXPECT_EQ(std::get<SafetyError>(result).kind, Kind::cancelled);
    ASSERT_EQ(clock->pauses().size(), 1u);
    EXPECT_EQ(row(AccountBucket::openaiCodex).activeCount, 0);
    // A stamp left behind would make this 2, and a turn that never ran would use up part of the
    // per-minute cap.
    EXPECT_EQ(row(AccountBucket::openaiCodex).recentTurnsLastMinute, 1); // only the first turn's stamp
}

} // namespace
} // namespace zerva
