/*
 * Pins how account records are read from and written to JSON, both in the local config and in the
 * service's wire form. The config record fills in missing keys but rejects wrong types; a user
 * object needs just an id and an e-mail and replaces other unusable values with defaults;
 * sessions, events and devices insist on their keys, apart from a device's optional public key.
 * Config dates are numbers, while wire dates are strings in a strict format. Parsers that need a
 * current time are given a fixed one, which makes their defaults exact.
 */
#include "core/account/AccountSyncModels.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace zerva;

TEST(AccountSyncConfig, EmptyObjectIsSignedOutAndWritesTenKeys) {
    // A null counts as an absent key and not as a wrong type.
    auto a = Json::parse(R"({"hasPassword": null})").get<AccountSyncConfig>();
    EXPECT_EQ(a, AccountSyncConfig{});
    Json written = a;
    // The record has twelve keys, and the two dates are left out while unset, which leaves ten.
    EXPECT_EQ(written.size(), 10u);
    EXPECT_FALSE(written.contains("createdAt"));
    EXPECT_FALSE(written.contains("lastSyncedAt"));
    EXPECT_EQ(written["providers"], Json::array());
    EXPECT_EQ(written["hasPassword"], false);
    EXPECT_EQ(written["accessToken"], "");
}

TEST(AccountSyncConfig, RoundTripKeepsDatesAndUnknownMembers) {
    // Dates count seconds from the start of 2001, so 0 is 2001-01-01T00:00:00Z and 86400.25 is a
    // quarter of a second into the next day; the fraction must survive. The plan object belongs to
    // no known field.
    Json stored = Json::parse(R"({
        "serverURL": "https://example.invalid", "userID": "u1", "email": "a@b", "displayName": "A",
        "avatarURL": "", "providers": ["apple", "email"], "hasPassword": true, "emailVerified": true,
        "createdAt": 0, "accessToken": "tok", "refreshToken": "ref", "lastSyncedAt": 86400.25,
        "plan": {"tier": "pro"}
    })");
    auto a = stored.get<AccountSyncConfig>();
    ASSERT_TRUE(a.createdAt);
    EXPECT_EQ(Dates::toIso8601(*a.createdAt), "2001-01-01T00:00:00Z");
    // Equality with the whole input shows that the unknown member is carried along and written
    // back, so saving doesn't strip keys this code doesn't know.
    EXPECT_EQ(Json(a), stored);
    EXPECT_EQ(Json(a).get<AccountSyncConfig>(), a);
}

TEST(AccountSyncConfig, WrongTypeFailsTheRecord) {
    // One value of the wrong type fails the whole record, where a missing key would have been
    // filled in. The date is refused for being a string, whatever it says.
    for (const char* text : {R"({"hasPassword": "yes"})", R"({"providers": "email"})",
                             R"({"createdAt": "2024"})", R"({"accessToken": 5})", R"("signed-out")"}) {
        EXPECT_THROW(Json::parse(text).get<AccountSyncConfig>(), DecodeError) << text;
    }
}

namespace {

Timestamp at(const char* iso) {
    return *Dates::parseInternetDateTime(iso);
}

const Timestamp kNow = at("2026-03-04T05:06:07Z");

} // namespace

TEST(AccountSyncConfig, SignedInNeedsServerEmailAndTokenAfterTrimming) {
    AccountSyncConfig base;
    base.serverURL = "https://api.test";
    base.email = "a@b.test";
    base.accessToken = "tok";
    struct Case {
        const char* name;
        std::function<void(AccountSyncConfig&)> change;
        bool signedIn;
    };
    // A token of three spaces trims to nothing and counts as missing, while " tok\n" still has
    // text left. Server, e-mail and token must all pass; user id and refresh token play no part.
    const Case cases[] = {
        {"complete, no user id or refresh token", [](AccountSyncConfig&) {}, true},
        {"token of spaces", [](AccountSyncConfig& a) { a.accessToken = "   "; }, false},
        {"no server", [](AccountSyncConfig& a) { a.serverURL = ""; }, false},
        {"e-mail a line break", [](AccountSyncConfig& a) { a.email = "\n"; }, false},
        {"blanks around are kept", [](AccountSyncConfig& a) { a.accessToken = " tok\n"; }, true},
    };
    for (const Case& c : cases) {
        // Every case changes its own copy, so one case can't affect the next.
        AccountSyncConfig a = base;
        c.change(a);
        EXPECT_EQ(a.isSignedIn(), c.signedIn) << c.name;
    }
    EXPECT_FALSE(AccountSyncConfig{}.isSignedIn());
}

TEST(AccountSyncConfig, EqualityComparesDates) {
    AccountSyncConfig a, b;
    EXPECT_EQ(a, b);
    // A set date against an unset one is enough to make two otherwise equal records differ.
    b.lastSyncedAt = kNow;
    EXPECT_NE(a, b);
}

TEST(WireDates, StrictInternetDateTime) {
    // The offset is subtracted to reach UTC: 03:04:05 at +08:00 is 19:04:05 on the day before.
    EXPECT_EQ(Dates::parseInternetDateTime("2026-01-02T03:04:05+08:00"), at("2026-01-01T19:04:05Z"));
    // A negative offset moves the time forward, from 03:04:05 to 04:34:05, and the colon in the
    // offset may be missing.
    EXPECT_EQ(Dates::parseInternetDateTime("2026-01-02T03:04:05-0130"), at("2026-01-02T04:34:05Z"));
    // Refused are, in order, fractional seconds, a missing zone, a blank in place of the T, a day
    // that February doesn't have, a one-digit offset hour and an empty text.
    for (const char* bad : {"2026-01-02T03:04:05.250Z", "2026-01-02T03:04:05", "2026-01-02 03:04:05Z",
                            "2026-02-30T03:04:05Z", "2026-01-02T03:04:05+8:00", ""})
        EXPECT_FALSE(Dates::parseInternetDateTime(bad)) << bad;
    EXPECT_EQ(wireDate(at("2026-01-01T19:04:05Z")), "2026-01-01T19:04:05Z");
}

TEST(PylonAccountProfile, UserObjectIsReadLeniently) {
    struct Case {
        const char* json;
        std::optional<PylonAccountProfile> expected;
    };
    // Carries the "email" provider together with hasPassword false, so the explicit flag has to
    // win over what the provider list suggests.
    const PylonAccountProfile full{"u1",  "a@b.test", "Ann", "https://img.test/a.png",  {"email"},
                                   false, true,       3,     at("2025-05-06T07:08:09Z")};
    // The defaults when just id and e-mail are known: the e-mail serves as display name, one
    // session is assumed, and the creation time is the given now.
    PylonAccountProfile minimal{"u1", "a@b.test", "a@b.test", "", {}, false, false, 1, kNow};
    PylonAccountProfile apple = minimal;
    // Without a has_password key the flag follows from the providers: true when "email" is among
    // them, false for "apple" alone.
    apple.providers = {"apple", "email"};
    apple.hasPassword = true;
    PylonAccountProfile appleOnly = minimal;
    appleOnly.providers = {"apple"};
    // In the third case every optional value is unusable, and each is treated as absent: the text
    // "3" isn't read as a number, and a provider list with one non-string is dropped whole. The
    // result equals the minimal profile. A missing or non-string id, or a value that isn't an
    // object, gives no profile.
    const Case cases[] = {
        {R"({"id":"u1","email":"a@b.test","display_name":"Ann","avatar_url":"https://img.test/a.png",
            "providers":["email"],"has_password":false,"email_verified":true,"session_count":3,
            "created_at":"2025-05-06T07:08:09Z","plan":"pro"})",
         full},
        {R"({"id":"u1","email":"a@b.test"})", minimal},
        {R"({"id":"u1","email":"a@b.test","session_count":"3","display_name":7,"email_verified":1,
            "created_at":"2025-05-06T07:08:09.5Z","providers":["x",1]})",
         minimal},
        {R"({"id":"u1","email":"a@b.test","providers":["apple","email"]})", apple},
        {R"({"id":"u1","email":"a@b.test","providers":["apple"]})", appleOnly},
        {R"({"email":"a@b.test"})", std::nullopt},
        {R"({"id":5,"email":"a@b.test"})", std::nullopt},
        {R"(["u1"])", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseUserDict(Json::parse(c.json), kNow), c.expected) << c.json;
    // Writing and reading back must agree, including the false flag, which would turn true if it
    // were left out.
    EXPECT_EQ(parseUserDict(full.jsonDict(), kNow), full);
}

TEST(PylonAccountAuthResult, SignInAnswer) {
    const std::string user = R"("user":{"id":"u1","email":"a@b.test"})";
    struct Case {
        std::string json;
        bool valid;
        Timestamp expiresAt;
    };
    const Timestamp month = kNow + std::chrono::seconds(2592000);
    // Tokens must be present as strings but may be empty, so "" passes while null fails. A bad
    // expiry, whether fractional or a number, falls back to 30 days after now. A user that can't
    // be read fails the whole answer.
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r",)" + user + "}", true, month},
        {R"({"access_token":"","refresh_token":"",)" + user + R"(,"expires_at":"2026-01-02T03:04:05+08:00"})",
         true, at("2026-01-01T19:04:05Z")},
        {R"({"access_token":"a","refresh_token":"r",)" + user +
             R"(,"expires_at":"2026-01-02T03:04:05.250Z"})",
         true, month},
        {R"({"access_token":"a","refresh_token":"r",)" + user + R"(,"expires_at":5})", true, month},
        {R"({"refresh_token":"r",)" + user + "}", false, {}},
        {R"({"access_token":"a","refresh_token":null,)" + user + "}", false, {}},
        {R"({"access_token":"a","refresh_token":"r","user":{"email":"a@b.test"}})", false, {}},
        {R"({"access_token":"a","refresh_token":"r","user":"u1"})", false, {}},
    };
    for (const Case& c : cases) {
        auto r = parseAuthResult(Json::parse(c.json), kNow);
        // Stops at a mismatch, so the check below never compares an expiry for an answer that
        // should have been refused.
        ASSERT_EQ(r.has_value(), c.valid) << c.json;
        if (r) {
            EXPECT_EQ(r->expiresAt, c.expiresAt) << c.json;
        }
    }
    // The user is taken from the parser, so its defaults, such as the display name, must also
    // survive being written and read again.
    PylonAccountAuthResult sent{*parseUserDict(Json::parse(R"({"id":"u1","email":"a@b.test"})"), kNow), "a",
                                "r", kNow};
    EXPECT_EQ(parseAuthResult(sent.jsonDict(), kNow), sent);
}

TEST(PylonSecurityEvent, TitlesAndIcons) {
    struct Case {
        const char* action;
        const char* title;
        const char* icon;
    };
    // Actions are matched exactly, including case: "AUTH.LOGIN" is unknown, so it becomes its own
    // title and gets the general shield icon. An empty action works the same way. A known action
    // can also use the general icon, as the sent code does.
    const Case cases[] = {
        {"auth.register", "注册账号", "person.badge.key"},
        {"auth.login", "邮箱密码登录", "person.badge.key"},
        {"auth.login_apple", "通过 Apple 登录", "person.badge.key"},
        {"auth.login_google", "通过 Google 登录", "person.badge.key"},
        {"auth.login_failed", "登录验证失败", "exclamationmark.shield"},
        {"auth.update_profile", "更新个人资料", "person.crop.circle"},
        {"auth.change_email", "更换绑定邮箱", "envelope.badge"},
        {"auth.change_password", "修改登录密码", "key.horizontal"},
        {"auth.password_reset", "重置登录密码", "key.horizontal"},
        {"auth.unlink_provider", "解绑登录方式", "link.badge.minus"},
        {"auth.revoke_session", "下线指定会话", "ipad.and.iphone.slash"},
        {"auth.revoke_other_sessions", "下线其他全部设备", "ipad.and.iphone.slash"},
        {"auth.export_data", "导出个人账号数据", "square.and.arrow.up"},
        {"auth.otp_sent", "发送邮箱验证码", "shield.lefthalf.filled"},
        {"AUTH.LOGIN", "AUTH.LOGIN", "shield.lefthalf.filled"},
        {"", "", "shield.lefthalf.filled"},
    };
    for (const Case& c : cases) {
        PylonSecurityEvent e;
        e.action = c.action;
        EXPECT_EQ(e.displayTitle(), c.title) << c.action;
        EXPECT_EQ(e.iconName(), c.icon) << c.action;
    }
}

TEST(AccountWireRecords, SessionsAndEventsNeedEveryKey) {
    PylonAccountSession session{"s1",
                                true,
                                "MacBook",
                                "10.0.0.2",
                                "zerva/1",
                                at("2026-01-01T00:00:00Z"),
                                at("2026-01-02T00:00:00Z"),
                                at("2026-02-01T00:00:00Z")};
    EXPECT_EQ(session.jsonDict().get<PylonAccountSession>(), session);
    PylonSecurityEvent event{"e1", at("2026-01-01T00:00:00Z"), "auth.login", "a@b.test", "", "ok"};
    EXPECT_EQ(event.jsonDict().get<PylonSecurityEvent>(), event);
    for (const char* key : {"id", "is_current", "device_label", "client_ip", "user_agent", "created_at",
                            "last_used_at", "expires_at"}) {
        // Starts from a complete object each time, so exactly one key is missing per round.
        Json missing = session.jsonDict();
        missing.erase(key);
        EXPECT_THROW(missing.get<PylonAccountSession>(), DecodeError) << key;
    }
    Json fractional = event.jsonDict();
    // A fractional time fails the event, unlike the user object, where the same form falls back to
    // now.
    fractional["ts"] = "2026-01-02T03:04:05.250Z";
    EXPECT_THROW(fractional.get<PylonSecurityEvent>(), DecodeError);
    Json wrongType = event.jsonDict();
    // The key is present but null, which isn't accepted as a string here, although the config
    // record reads null as absent.
    wrongType["ip"] = Json();
    EXPECT_THROW(wrongType.get<PylonSecurityEvent>(), DecodeError);
}

TEST(SyncedDeviceRecord, WireForm) {
    // The two agents differ just in their remote target, one local and one on "ssh-1", and both
    // must be kept as separate entries.
    SyncedDeviceRecord device{"abc",
                              "ABC",
                              "Studio",
                              "Linux",
                              {"http://10.0.0.2:18787"},
                              "pair-1",
                              std::nullopt,
                              {{"codex", "codex", "Codex", "gpt-5", "", ""},
                               {"codex", "codex", "Codex", "gpt-5", "ssh-1", "build box"}},
                              true,
                              at("2026-01-01T00:00:00Z")};
    Json written = device;
    // An unset public key is left out and not written as null.
    EXPECT_FALSE(written.contains("e2eePublicKey"));
    EXPECT_EQ(written["lastSeenAt"], "2026-01-01T00:00:00Z");
    EXPECT_EQ(written["agents"][1]["remoteTargetName"], "build box");
    EXPECT_EQ(written.get<SyncedDeviceRecord>(), device);
    // On reading, null means the same as a missing key, so both forms give an equal record.
    written["e2eePublicKey"] = nullptr;
    EXPECT_EQ(written.get<SyncedDeviceRecord>(), device);
    written["e2eePublicKey"] = "a2V5";
    EXPECT_EQ(written.get<SyncedDeviceRecord>().e2eePublicKey, "a2V5");
    EXPECT_EQ(Json(written.get<SyncedDeviceRecord>())["e2eePublicKey"], "a2V5");
    // Lists every key of the record except e2eePublicKey, the one that may be absent.
    for (const char* key : {"deviceID", "pylonID", "deviceName", "platform", "candidateHosts", "pairingToken",
                            "agents", "online", "lastSeenAt"}) {
        Json missing = Json(device);
        missing.erase(key);
        EXPECT_THROW(missing.get<SyncedDeviceRecord>(), DecodeError) << key;
    }
    Json agentMissing = Json(device);
    // The strictness reaches into the list: one incomplete agent fails the whole device.
    agentMissing["agents"][0].erase("defaultModel");
    EXPECT_THROW(agentMissing.get<SyncedDeviceRecord>(), DecodeError);
    SyncedDeviceRecord later = device;
    // A second's difference in the last-seen time is enough to make two records unequal.
    later.lastSeenAt += std::chrono::seconds(1);
    EXPECT_NE(later, device);
}
