#include "core/account/AccountSyncModels.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(AccountSyncConfig, EmptyObjectIsSignedOutAndWritesTenKeys) {
    auto a = Json::parse(R"({"hasPassword": null})").get<AccountSyncConfig>();
    EXPECT_EQ(a, AccountSyncConfig{});
    Json written = a;
    EXPECT_EQ(written.size(), 10u);
    EXPECT_FALSE(written.contains("createdAt"));
    EXPECT_FALSE(written.contains("lastSyncedAt"));
    EXPECT_EQ(written["providers"], Json::array());
    EXPECT_EQ(written["hasPassword"], false);
    EXPECT_EQ(written["accessToken"], "");
}

TEST(AccountSyncConfig, RoundTripKeepsDatesAndUnknownMembers) {
    Json stored = Json::parse(R"({
        "serverURL": "https://example.invalid", "userID": "u1", "email": "a@b", "displayName": "A",
        "avatarURL": "", "providers": ["apple", "email"], "hasPassword": true, "emailVerified": true,
        "createdAt": 0, "accessToken": "tok", "refreshToken": "ref", "lastSyncedAt": 86400.25,
        "plan": {"tier": "pro"}
    })");
    auto a = stored.get<AccountSyncConfig>();
    ASSERT_TRUE(a.createdAt);
    EXPECT_EQ(Dates::toIso8601(*a.createdAt), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Json(a), stored);
    EXPECT_EQ(Json(a).get<AccountSyncConfig>(), a);
}

TEST(AccountSyncConfig, WrongTypeFailsTheRecord) {
    for (const char* text : {R"({"hasPassword": "yes"})", R"({"providers": "email"})",
                             R"({"createdAt": "2024"})", R"({"accessToken": 5})", R"("signed-out")"}) {
        EXPECT_THROW(Json::parse(text).get<AccountSyncConfig>(), DecodeError) << text;
    }
}
