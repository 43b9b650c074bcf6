// The registration and sign-in limiter on a clock the test moves.
#include "core/router/RateLimiter.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using namespace std::chrono_literals;

TEST(RateLimiter, EachPeerHasItsBurstThenOneCallPerInterval) {
    RateLimiter::Clock::time_point now{};
    RateLimiter limiter({3, 10s}, {100, 1ms}, [&] { return now; });
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(limiter.tryTake("a")) << i;
    EXPECT_EQ(limiter.tryTake("a"), 10s);
    EXPECT_FALSE(limiter.tryTake("b")); // another peer has its own bucket
    now += 4500ms;
    EXPECT_EQ(limiter.tryTake("a"), 6s); // rounded up
    now += 5500ms;
    EXPECT_FALSE(limiter.tryTake("a"));
    EXPECT_TRUE(limiter.tryTake("a"));
    // A refused call takes nothing: after the wait exactly one call goes through.
    now += 10s;
    EXPECT_FALSE(limiter.tryTake("a"));
    EXPECT_EQ(limiter.tryTake("a"), 10s);
}

TEST(RateLimiter, TheTotalHoldsEveryPeerTogether) {
    RateLimiter::Clock::time_point now{};
    RateLimiter limiter({2, 60s}, {4, 5s}, [&] { return now; });
    EXPECT_FALSE(limiter.tryTake("a"));
    EXPECT_FALSE(limiter.tryTake("b"));
    EXPECT_FALSE(limiter.tryTake("c"));
    EXPECT_FALSE(limiter.tryTake("d"));
    EXPECT_EQ(limiter.tryTake("e"), 5s);
    now += 5s;
    EXPECT_FALSE(limiter.tryTake("e"));
    // The longer of the two waits is the one told.
    now += 5s;
    EXPECT_FALSE(limiter.tryTake("a"));
    EXPECT_EQ(limiter.tryTake("a"), 50s);
}

TEST(RateLimiter, ManyPeersAreForgottenOnceDrained) {
    RateLimiter::Clock::time_point now{};
    RateLimiter limiter({1, 1s}, {1'000'000, 1ms}, [&] { return now; });
    for (int i = 0; i < 5000; ++i)
        EXPECT_FALSE(limiter.tryTake("peer" + std::to_string(i)));
    now += 2s;
    // Drained peers start afresh; a peer still counting is still held.
    EXPECT_FALSE(limiter.tryTake("peer1"));
    EXPECT_TRUE(limiter.tryTake("peer1"));
}

TEST(RateLimiter, FailuresHoldOnlyThePeersThatFailed) {
    RateLimiter::Clock::time_point now{};
    RateLimiter limiter({2, 10s}, {3, 5s}, [&] { return now; });
    EXPECT_FALSE(limiter.refusal("a"));
    limiter.countFailure("a");
    limiter.countFailure("a");
    EXPECT_EQ(limiter.refusal("a"), 10s);
    EXPECT_EQ(limiter.refusal("a"), 10s); // asking counts nothing
    // Others' failures spend the total, which then holds every peer that failed, but none that did not.
    limiter.countFailure("b");
    limiter.countFailure("c");
    EXPECT_EQ(limiter.refusal("b"), 10s);
    EXPECT_FALSE(limiter.refusal("owner"));
    now += 10s;
    EXPECT_FALSE(limiter.refusal("b"));
    EXPECT_FALSE(limiter.refusal("a"));
}
