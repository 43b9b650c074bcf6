// The tunnel's replay cache: the same-peer rule, its ten-minute memory and its capacity.
#include "core/net/P2PNonceReplayCache.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

const PeerAddress kPhone{"198.51.100.7", 40000};
const PeerAddress kOther{"203.0.113.1", 40000};
const PeerAddress kSameHostOtherPort{"198.51.100.7", 40001};

} // namespace

TEST(P2PNonceReplayCache, RepeatsAreTakenOnlyFromTheSamePeerWhereExpected) {
    P2PNonceReplayCache cache;
    const auto start = P2PNonceReplayCache::Clock::now();
    EXPECT_TRUE(cache.admit("nonce-000001", kPhone, false, start)) << "first sight";
    EXPECT_TRUE(cache.admit("nonce-000001", kPhone, true, start)) << "a resend the protocol expects";
    EXPECT_FALSE(cache.admit("nonce-000001", kPhone, false, start)) << "a repeat of a stream no longer known";
    EXPECT_FALSE(cache.admit("nonce-000001", kOther, true, start)) << "from another address";
    EXPECT_FALSE(cache.admit("nonce-000001", kSameHostOtherPort, true, start))
        << "another port is another peer";
    EXPECT_TRUE(cache.admit("nonce-000002", kOther, false, start));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(P2PNonceReplayCache, ForgetsAfterTenMinutesAndBeyondItsCapacity) {
    P2PNonceReplayCache cache;
    const auto start = P2PNonceReplayCache::Clock::now();
    cache.admit("old", kPhone, false, start);
    EXPECT_FALSE(cache.admit("old", kOther, true, start + std::chrono::seconds(599)));
    EXPECT_TRUE(cache.admit("old", kOther, false, start + std::chrono::minutes(10)));

    P2PNonceReplayCache full;
    for (size_t i = 0; i < P2PNonceReplayCache::kCapacity + 10; ++i)
        full.admit("n" + std::to_string(i), kPhone, false, start);
    EXPECT_EQ(full.size(), P2PNonceReplayCache::kCapacity);
    EXPECT_TRUE(full.admit("n0", kOther, false, start)) << "the oldest went first";
    EXPECT_FALSE(full.admit("n20", kOther, false, start));
}
