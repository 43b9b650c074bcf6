// The tunnel's replay cache: the same-peer rule, its ten-minute memory and its capacity, and the nonces of
// opening packets, which it never forgets while the key lives.
#include "core/net/P2PNonceReplayCache.hpp"

#include <cstring>
#include <gtest/gtest.h>

using namespace zerva;

namespace {

const PeerAddress kPhone{"198.51.100.7", 40000};
const PeerAddress kOther{"203.0.113.1", 40000};
// Differs from kPhone in the port alone, to show that the port is part of a peer's identity.
const PeerAddress kSameHostOtherPort{"198.51.100.7", 40001};

} // namespace

// The third argument says whether a repeat is expected, the fourth whether the packet opens a
// stream. An expected repeat still has to come from the address and port that first used the
// nonce.
TEST(P2PNonceReplayCache, RepeatsAreTakenOnlyFromTheSamePeerWhereExpected) {
    P2PNonceReplayCache cache;
    const auto start = P2PNonceReplayCache::Clock::now();
    EXPECT_TRUE(cache.admit("nonce-000001", kPhone, false, false, start)) << "first sight";
    EXPECT_TRUE(cache.admit("nonce-000001", kPhone, true, false, start)) << "a resend the protocol expects";
    EXPECT_FALSE(cache.admit("nonce-000001", kPhone, false, false, start)) << "a repeat of a stream no longer known";
    EXPECT_FALSE(cache.admit("nonce-000001", kOther, true, false, start)) << "from another address";
    EXPECT_FALSE(cache.admit("nonce-000001", kSameHostOtherPort, true, false, start))
        << "another port is another peer";
    EXPECT_TRUE(cache.admit("nonce-000002", kOther, false, false, start));
    // Five calls used the first nonce and one the second, but an entry is held per nonce, not per
    // call.
    EXPECT_EQ(cache.size(), 2u);
}

TEST(P2PNonceReplayCache, ForgetsAfterTenMinutesAndBeyondItsCapacity) {
    P2PNonceReplayCache cache;
    const auto start = P2PNonceReplayCache::Clock::now();
    cache.admit("old", kPhone, false, false, start);
    // One second short of the limit the nonce is still known. The refusal does not renew its age,
    // or the next call at exactly ten minutes would be refused as well.
    EXPECT_FALSE(cache.admit("old", kOther, true, false, start + std::chrono::seconds(599)));
    EXPECT_TRUE(cache.admit("old", kOther, false, false, start + std::chrono::minutes(10)));

    P2PNonceReplayCache full;
    // Ten more than fit, so n0 to n9 are pushed out. Admitting n0 again below pushes out one more,
    // n10, which leaves n20 still known.
    for (size_t i = 0; i < P2PNonceReplayCache::kCapacity + 10; ++i)
        full.admit("n" + std::to_string(i), kPhone, false, false, start);
    EXPECT_EQ(full.size(), P2PNonceReplayCache::kCapacity);
    EXPECT_TRUE(full.admit("n0", kOther, false, false, start)) << "the oldest went first";
    EXPECT_FALSE(full.admit("n20", kOther, false, false, start));
}

TEST(P2PNonceReplayCache, OpeningNoncesOutliveTheTenMinutesAndAFullTableOpensNothingMore) {
    P2PNonceReplayCache cache;
    const auto start = P2PNonceReplayCache::Clock::now();
    EXPECT_TRUE(cache.admit("open-0000001", kPhone, false, true, start));
    EXPECT_TRUE(cache.admit("open-0000001", kPhone, true, true, start)) << "a resend while its stream lives";
    // Far past the ten minutes after which an ordinary nonce would be admitted again.
    const auto later = start + std::chrono::hours(24);
    EXPECT_FALSE(cache.admit("open-0000001", kOther, false, true, later)) << "a day later, elsewhere";
    EXPECT_FALSE(cache.admit("open-0000001", kPhone, false, true, later)) << "a day later, same address";
    cache.clear();
    EXPECT_TRUE(cache.admit("open-0000001", kOther, false, true, later)) << "a new key starts afresh";

    P2PNonceReplayCache full;
    for (size_t i = 0; i < P2PNonceReplayCache::kOpeningCapacity; ++i) {
        std::string nonce(12, '\0');
        // Writes the counter into the leading bytes of a zeroed 12-byte string, which makes each
        // nonce distinct.
        std::memcpy(nonce.data(), &i, sizeof(i));
        ASSERT_TRUE(full.admit(nonce, kPhone, false, true, start));
    }
    EXPECT_TRUE(full.openingsFull());
    // Opening nonces are not evicted to make room, unlike ordinary ones: dropping one would let
    // its old packet open a stream again. Only clear() empties the table.
    EXPECT_FALSE(full.admit("open-another", kPhone, false, true, start)) << "refused, nothing forgotten";
    // Twelve zero bytes are the nonce the loop built for i = 0, the oldest entry and the first
    // that eviction would have taken.
    std::string first(12, '\0');
    EXPECT_FALSE(full.admit(first, kOther, false, true, start)) << "the first is still known";
    EXPECT_TRUE(full.admit("ordinary-000", kPhone, false, false, start)) << "other packets still pass";
}
