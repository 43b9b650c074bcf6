// The preview listener's codes and cookies on a clock the test moves.
#include "core/router/PreviewCredentials.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using namespace std::chrono_literals;

TEST(PreviewCredentials, ACodeOpensOncePortAndTokenBoundAndBriefly) {
    // The credentials read this variable by reference, so adding to it moves their clock.
    PreviewCredentials::Clock::time_point now{};
    PreviewCredentials credentials([&] { return now; });
    const std::string code = credentials.issueCode(3000, "token-a");
    EXPECT_EQ(code.size(), 64u);
    // Asking does not spend the code: it can still be redeemed after this check and after the one
    // with the wrong port.
    EXPECT_TRUE(credentials.holdsCode(code, 3000, "token-a"));
    EXPECT_FALSE(credentials.holdsCode(code, 3001, "token-a"));
    std::optional<std::string> session = credentials.redeem(code, 3000, "token-a");
    ASSERT_TRUE(session);
    EXPECT_FALSE(credentials.redeem(code, 3000, "token-a")) << "a code opens once";
    EXPECT_TRUE(credentials.admits(*session, 3000, "token-a"));
    EXPECT_FALSE(credentials.admits(*session, 3001, "token-a"));
    EXPECT_FALSE(credentials.admits(code, 3000, "token-a"));

    // A code tried on another port is spent all the same.
    const std::string misused = credentials.issueCode(3000, "token-a");
    EXPECT_FALSE(credentials.redeem(misused, 4000, "token-a"));
    EXPECT_FALSE(credentials.redeem(misused, 3000, "token-a"));

    const std::string late = credentials.issueCode(3000, "token-a");
    // A code is already dead at exactly its lifetime, not just after it.
    now += PreviewCredentials::kCodeLifetime;
    EXPECT_FALSE(credentials.redeem(late, 3000, "token-a"));
    // The session began at time zero and the clock stands at the code lifetime, so this moves it
    // to one second before the session's end. The last second then reaches the end exactly. Being
    // admitted just before does not extend the session.
    now += PreviewCredentials::kSessionLifetime - PreviewCredentials::kCodeLifetime - 1s;
    EXPECT_TRUE(credentials.admits(*session, 3000, "token-a"));
    now += 1s;
    EXPECT_FALSE(credentials.admits(*session, 3000, "token-a"));
}

TEST(PreviewCredentials, ANewPairingTokenEndsEveryCodeAndCookie) {
    PreviewCredentials::Clock::time_point now{};
    PreviewCredentials credentials([&] { return now; });
    const std::string code = credentials.issueCode(3000, "token-a");
    // Redeems a second code, so that an unspent code and a live session both exist when the token
    // changes.
    const std::string session = *credentials.redeem(credentials.issueCode(3000, "token-a"), 3000, "token-a");
    // The token is known to the credentials only as an argument, so these calls are how they meet
    // the new one. The check with the old token has to follow them.
    EXPECT_FALSE(credentials.admits(session, 3000, "token-b"));
    EXPECT_FALSE(credentials.redeem(code, 3000, "token-b"));
    // Gone for good, the old token back or not.
    EXPECT_FALSE(credentials.admits(session, 3000, "token-a"));
}
