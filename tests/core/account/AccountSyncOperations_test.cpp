/*
 * Calls the account client against a scripted fake service and checks both directions: the request
 * that goes out, and the value or error made from the answer. A test first sets a route on `fake`,
 * then makes the call, then reads the request back from `fake` as the service saw it or from
 * `http` as the transport was asked to send it. Both keep a record across calls, and their "last"
 * entry is replaced by the next request, so it has to be read straight after the call it belongs
 * to. Setting a route again for the same method and path changes the answer for later calls.
 */
#include "core/account/AccountClientFixture.hpp"
#include "platform/Text.hpp"

#include <functional>

using namespace zerva;
using namespace zerva::testing;
using namespace std::chrono_literals;
using Kind = AccountSyncClient::SyncError::Kind;

namespace {

// The parse result is dereferenced unchecked, so pass only literals known to parse. A bad one
// would not show up as a clean test failure.
Timestamp at(const char* iso) {
    return *Dates::parseInternetDateTime(iso);
}

// Returns an equal record on each call, so one call can be sent and another used as the expected
// value. The fields are filled by position, so a change to the order of the record's members must
// be carried over here.
SyncedDeviceRecord device() {
    return SyncedDeviceRecord{"abc",
                              "ABC",
                              "Studio",
                              "Linux",
                              {"http://10.0.0.2:18787"},
                              "pair-1",
                              "a2V5",
                              {{"codex", "codex", "Codex", "", "", ""}},
                              true,
                              at("2026-01-01T00:00:00Z")};
}

// Has the `user` wrapper, id and email, without which a profile is refused, as
// ExportAndProfileAnswers shows. It has no creation date, and that same test relies on the gap to
// see the fallback to the clock.
const std::string kProfileAnswer = R"({"user":{"id":"u1","email":"a@b.test","display_name":"Ann"}})";

} // namespace

// Runs one table of calls through one set of checks. The routes come first and stay in place
// throughout, so a call that builds a wrong path or method misses its route and fails by name.
TEST_F(AccountClientTest, RequestTable) {
    fake.route("GET", "/v1/auth/me", FakeAccountService::json(200, kProfileAnswer));
    fake.route("PATCH", "/v1/auth/me", FakeAccountService::json(200, kProfileAnswer));
    fake.route("DELETE", "/v1/auth/me", FakeAccountService::noContent());
    fake.route("POST", "/v1/auth/change-email", FakeAccountService::json(200, kProfileAnswer));
    fake.route("POST", "/v1/auth/unlink-provider", FakeAccountService::json(200, kProfileAnswer));
    fake.route("GET", "/v1/auth/sessions", FakeAccountService::json(200, R"({"sessions":[]})"));
    // Ids are percent-encoded into a single path segment: the session "a b" becomes `a%20b`, and
    // further down the device "dev/1" becomes `dev%2F1`, so its slash does not split the path.
    fake.route("DELETE", "/v1/auth/sessions/a%20b", FakeAccountService::noContent());
    fake.route("POST", "/v1/auth/sessions/revoke-others", FakeAccountService::json(200, "{}"));
    fake.route("GET", "/v1/auth/security-events", FakeAccountService::json(200, R"({"events":[]})"));
    fake.route("GET", "/v1/auth/export", FakeAccountService::json(200, "{}"));
    fake.route("POST", "/v1/auth/change-password", FakeAccountService::noContent());
    fake.route("DELETE", "/v1/devices/dev%2F1", FakeAccountService::noContent());
    fake.route("POST", "/v1/auth/logout", FakeAccountService::noContent());
    fake.route("PUT", "/v1/devices/heartbeat", FakeAccountService::noContent());
    fake.route("GET", "/v1/devices", FakeAccountService::json(200, R"({"devices":[]})"));
    const std::string s = fake.baseURL();
    const std::string t = "tok-1";
    struct Case {
        // Makes the request and tells whether the outcome was the expected one. The lambdas
        // capture `s` and `t` by reference and run later in the loop, so both must outlive the
        // table.
        std::function<bool()> call;
        const char* method;
        const char* target;
        std::chrono::seconds timeout;
        std::optional<std::string> body; // the exact bytes, none for no body
    };
    const Case cases[] = {
        {[&] { return client.fetchProfile(s, t).ok(); }, "GET", "/v1/auth/me", 12s, {}},
        {[&] { return client.updateProfile(s, t, std::nullopt, std::nullopt).ok(); }, "PATCH", "/v1/auth/me",
         15s, "{}"},
        {[&] { return client.updateProfile(s, t, std::nullopt, "").ok(); }, "PATCH", "/v1/auth/me", 15s,
         R"({"avatar_url":""})"},
        {[&] { return client.updateProfile(s, t, "Ann", "data:image/jpeg;base64,AA==").ok(); }, "PATCH",
         "/v1/auth/me", 15s, R"({"avatar_url":"data:image/jpeg;base64,AA==","display_name":"Ann"})"},
        {[&] { return client.updateDisplayName(s, t, "").value() == "Ann"; }, "PATCH", "/v1/auth/me", 15s,
         R"({"display_name":""})"},
        {[&] { return client.changeEmail(s, t, "n@b.test", "", "  ").ok(); }, "POST", "/v1/auth/change-email",
         15s, R"({"current_password":"","new_email":"n@b.test"})"},
        {[&] { return client.changeEmail(s, t, " N@b.test", "pw", "\t42\n").ok(); }, "POST",
         "/v1/auth/change-email", 15s, R"({"current_password":"pw","new_email":" N@b.test","otp":"42"})"},
        {[&] { return client.unlinkProvider(s, t, "apple").ok(); }, "POST", "/v1/auth/unlink-provider", 12s,
         R"({"provider":"apple"})"},
        {[&] { return client.fetchSessions(s, t).ok(); }, "GET", "/v1/auth/sessions", 12s, {}},
        {[&] { return client.revokeSession(s, t, "a b").value() == false; },
         "DELETE",
         "/v1/auth/sessions/a%20b",
         12s,
         {}},
        {[&] { return client.revokeOtherSessions(s, t).value() == 0; }, "POST",
         "/v1/auth/sessions/revoke-others", 12s, "{}"},
        {[&] { return client.fetchSecurityEvents(s, t).ok(); }, "GET", "/v1/auth/security-events", 12s, {}},
        {[&] { return client.exportAccountData(s, t).ok(); }, "GET", "/v1/auth/export", 15s, {}},
        {[&] { return client.changePassword(s, t, "", "new").ok(); }, "POST", "/v1/auth/change-password", 12s,
         R"({"current_password":"","new_password":"new"})"},
        {[&] { return client.removeDevice(s, t, "dev/1").ok(); }, "DELETE", "/v1/devices/dev%2F1", 12s, {}},
        {[&] { return client.deleteAccount(s, t).ok(); }, "DELETE", "/v1/auth/me", 12s, {}},
        {[&] { return client.logout(s, t), true; }, "POST", "/v1/auth/logout", 8s, {}},
        {[&] { return client.sendHeartbeat(s, t, device()).ok(); }, "PUT", "/v1/devices/heartbeat", 12s,
         Json(device()).dump()},
        {[&] { return client.fetchDevices(s, t).ok(); }, "GET", "/v1/devices", 12s, {}},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.method) + " " + c.target;
        EXPECT_TRUE(c.call()) << name;
        // Taken right after the call, before another request can replace it. The name of the case
        // is attached to each check because all cases share these lines.
        auto seen = fake.lastRequest();
        EXPECT_EQ(seen.method, c.method) << name;
        EXPECT_EQ(seen.target, c.target) << name;
        EXPECT_EQ(seen.header("authorization"), "Bearer tok-1") << name;
        EXPECT_FALSE(seen.header("x-client-device")) << name;
        if (c.body) {
            // Both sides are parsed before the comparison, so key order and spacing do not matter
            // here. The one body whose bytes do matter is checked after the loop.
            EXPECT_EQ(Json::parse(seen.body), Json::parse(*c.body)) << name;
            EXPECT_EQ(seen.header("content-type"), "application/json") << name;
        } else {
            // A request without a body must not announce a content type either.
            EXPECT_EQ(seen.body, "") << name;
            EXPECT_FALSE(seen.header("content-type")) << name;
        }
        // The time-out and the redirect setting never travel over the wire, so they are read from
        // the transport's record and not from the fake service. With redirects off, the bearer
        // token goes no further than the address that was called.
        auto sent = http->last();
        EXPECT_EQ(sent.idleTimeout, c.timeout) << name;
        EXPECT_FALSE(sent.followRedirects) << name;
    }
    // The bodyless body of the revocation is exactly two bytes.
    client.revokeOtherSessions(s, t);
    EXPECT_EQ(fake.lastRequest().body, "{}");
    // An empty token still goes out as a bearer credential.
    ASSERT_TRUE(client.fetchProfile(s, ""));
    auto bare = fake.lastRequest().header("authorization");
    ASSERT_TRUE(bare);
    // Trimmed because the blank after "Bearer" ends the header value when the token is empty, and
    // HTTP parsers may drop trailing blanks. Either form passes.
    EXPECT_EQ(Text::trim(*bare), "Bearer");
}

// Once the service has answered with success, a body that can't be understood does not turn a
// revocation into an error. It falls back to false for one session and to 0 for the others.
TEST_F(AccountClientTest, RevocationAnswers) {
    struct Case {
        FakeAccountService::Answer answer;
        bool own;
    };
    // Only the JSON boolean true reports that the caller's own session was ended. No body, the
    // string "true" and text that is not JSON all read as false, and the call still succeeds.
    const Case sessions[] = {
        {FakeAccountService::noContent(), false},
        {FakeAccountService::json(200, R"({"revoked_current":true})"), true},
        {FakeAccountService::json(200, R"({"revoked_current":false})"), false},
        {FakeAccountService::json(200, R"({"revoked_current":"true"})"), false},
        {FakeAccountService::json(200, "ok"), false},
    };
    for (const Case& c : sessions) {
        // Replaces the answer of the previous round, as method and path stay the same.
        fake.route("DELETE", "/v1/auth/sessions/s1", c.answer);
        auto own = client.revokeSession(fake.baseURL(), "t", "s1");
        ASSERT_TRUE(own) << c.answer.body;
        EXPECT_EQ(*own, c.own) << c.answer.body;
    }
    struct Count {
        const char* body;
        int64_t count;
    };
    // Only a JSON number is taken as the count: 3 gives 3, while the string "3", a missing key, an
    // array and an empty body all give 0.
    for (const Count& c : {Count{R"({"revoked_count":3})", 3}, Count{"{}", 0},
                           Count{R"({"revoked_count":"3"})", 0}, Count{"[3]", 0}, Count{"", 0}}) {
        fake.route("POST", "/v1/auth/sessions/revoke-others", FakeAccountService::json(200, c.body));
        EXPECT_EQ(client.revokeOtherSessions(fake.baseURL(), "t").value(), c.count) << c.body;
    }
}

// Lists are read strictly, unlike the revocation answers: a missing key, a wrong type or a single
// bad entry makes the whole call fail with a decoding error.
TEST_F(AccountClientTest, ListAnswers) {
    PylonAccountSession session{"s1",
                                true,
                                "Studio",
                                "10.0.0.2",
                                "zerva",
                                at("2026-01-01T00:00:00Z"),
                                at("2026-01-02T00:00:00Z"),
                                at("2026-02-01T08:00:00Z")};
    Json sessionJson = session.jsonDict();
    // The same instant written with another offset: 16:00 at +08:00 is 08:00 UTC, the value in
    // `session`. The comparison below holds only if the offset is applied while reading.
    sessionJson["expires_at"] = "2026-02-01T16:00:00+08:00";
    // The extra `next` key must be ignored, so a service can add fields without breaking the
    // client.
    fake.route("GET", "/v1/auth/sessions",
               FakeAccountService::json(200, Json{{"sessions", {sessionJson}}, {"next", 1}}.dump()));
    auto sessions = client.fetchSessions(fake.baseURL(), "t");
    ASSERT_TRUE(sessions) << sessions.error().description();
    EXPECT_EQ(*sessions, std::vector<PylonAccountSession>{session});

    PylonSecurityEvent event{"e1", at("2026-01-01T00:00:00Z"), "auth.login", "a@b.test", "", "ok"};
    fake.route("GET", "/v1/auth/security-events",
               FakeAccountService::json(200, Json{{"events", {event.jsonDict()}}}.dump()));
    EXPECT_EQ(client.fetchSecurityEvents(fake.baseURL(), "t").value(),
              std::vector<PylonSecurityEvent>{event});

    SyncedDeviceRecord bare = device();
    // The public key is optional. The list holds one device with it and one without, and both must
    // come back unchanged.
    bare.e2eePublicKey.reset();
    fake.route("GET", "/v1/devices",
               FakeAccountService::json(200, Json{{"devices", {device(), bare}}}.dump()));
    EXPECT_EQ(client.fetchDevices(fake.baseURL(), "t").value(),
              (std::vector<SyncedDeviceRecord>{device(), bare}));

    // A valid session with one date in a fractional form that is refused. It is listed after a
    // good entry below, which shows that the good one is not returned on its own.
    Json fractional = sessionJson;
    fractional["last_used_at"] = FakeAccountService::kFractionalDate;
    Json offline = Json(device());
    // Unlike the public key, `online` is required, so a device without it is broken.
    offline.erase("online");
    struct Broken {
        const char* method;
        const char* path;
        std::string body;
    };
    const Broken broken[] = {
        {"GET", "/v1/auth/sessions", "{}"},
        {"GET", "/v1/auth/sessions", Json{{"sessions", {sessionJson, fractional}}}.dump()},
        {"GET", "/v1/auth/sessions", "not json"},
        {"GET", "/v1/auth/security-events", R"({"events":{}})"},
        {"GET", "/v1/devices", Json{{"devices", {Json(device()), offline}}}.dump()},
    };
    for (const Broken& b : broken) {
        fake.route(b.method, b.path, FakeAccountService::json(200, b.body));
        std::optional<AccountSyncClient::SyncError> error;
        // The three calls return lists of different types, so each branch hands on just the error,
        // which they have in common.
        if (std::string(b.path) == "/v1/auth/sessions")
            error = client.fetchSessions(fake.baseURL(), "t").error();
        else if (std::string(b.path) == "/v1/devices")
            error = client.fetchDevices(fake.baseURL(), "t").error();
        else
            error = client.fetchSecurityEvents(fake.baseURL(), "t").error();
        EXPECT_EQ(error->kind, Kind::decoding) << b.body;
    }
    // An empty list is a valid answer. It is the missing `sessions` key, as in the first broken
    // case, that counts as a failure.
    fake.route("GET", "/v1/auth/sessions", FakeAccountService::json(200, R"({"sessions":[]})"));
    EXPECT_TRUE(client.fetchSessions(fake.baseURL(), "t").value().empty());
}

// An export is passed on even when it isn't JSON, whereas a profile that lacks a required part is
// refused.
TEST_F(AccountClientTest, ExportAndProfileAnswers) {
    // The keys arrive out of order, `b` before `a` and `d` before `c`. The expected text is
    // printed from a sorted copy, so the export must come out pretty-printed in the same key
    // order.
    fake.route("GET", "/v1/auth/export", FakeAccountService::json(200, R"({"b":[1,2],"a":{"d":1,"c":2}})"));
    EXPECT_EQ(client.exportAccountData(fake.baseURL(), "t").value(),
              dumpPretty(Json::parse(R"({"a":{"c":2,"d":1},"b":[1,2]})")));
    // Not JSON, and the last byte is not valid UTF-8. The text must come back byte for byte, line
    // ends included.
    const std::string raw = "id,email\r\nu1,a@b.test\xff";
    fake.route("GET", "/v1/auth/export", FakeAccountService::json(200, raw));
    EXPECT_EQ(client.exportAccountData(fake.baseURL(), "t").value(), raw);

    // In turn: no `user` wrapper, a user without an email, an array, and an empty body. All four
    // end in the same message although the status is 200.
    for (const char* body : {R"({"id":"u1","email":"a@b.test"})", R"({"user":{"id":"u1"}})", "[]", ""}) {
        fake.route("GET", "/v1/auth/me", FakeAccountService::json(200, body));
        auto profile = client.fetchProfile(fake.baseURL(), "t");
        ASSERT_FALSE(profile) << body;
        EXPECT_EQ(profile.error().description(), "同步服务返回格式异常") << body;
    }
    fake.route("GET", "/v1/auth/me", FakeAccountService::json(200, kProfileAnswer));
    auto profile = client.fetchProfile(fake.baseURL(), "t");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->displayName, "Ann");
    // The answer carries no creation date, so the client's clock supplies it.
    EXPECT_EQ(profile->createdAt, fixedNow());
}

// When a failed answer has no message of its own, the error text is made from a prefix for the
// operation and the status. A message from the service takes the place of both.
TEST_F(AccountClientTest, FallbackTextsNameTheOperation) {
    using Shape = FakeAccountService::ErrorShape;
    const std::string s = fake.baseURL();
    struct Case {
        const char* method;
        const char* path;
        std::function<std::string()> call;
        const char* prefix;
    };
    // Generic because the calls return different result types. It may only be given a failed
    // outcome, which holds here since the routes answer 403.
    auto text = [](const auto& outcome) { return outcome.error().description(); };
    const Case cases[] = {
        {"GET", "/v1/auth/me", [&] { return text(client.fetchProfile(s, "t")); }, "拉取账号信息失败"},
        {"PATCH", "/v1/auth/me", [&] { return text(client.updateProfile(s, "t", "n", {})); },
         "更新个人资料失败"},
        {"POST", "/v1/auth/change-email", [&] { return text(client.changeEmail(s, "t", "e", "p", "")); },
         "更换邮箱失败"},
        {"POST", "/v1/auth/unlink-provider", [&] { return text(client.unlinkProvider(s, "t", "apple")); },
         "解绑失败"},
        {"GET", "/v1/auth/sessions", [&] { return text(client.fetchSessions(s, "t")); }, "拉取会话失败"},
        {"DELETE", "/v1/auth/sessions/x", [&] { return text(client.revokeSession(s, "t", "x")); },
         "下线会话失败"},
        {"POST", "/v1/auth/sessions/revoke-others", [&] { return text(client.revokeOtherSessions(s, "t")); },
         "下线其他会话失败"},
        {"GET", "/v1/auth/security-events", [&] { return text(client.fetchSecurityEvents(s, "t")); },
         "加载安全日志失败"},
        {"GET", "/v1/auth/export", [&] { return text(client.exportAccountData(s, "t")); },
         "导出账号数据失败"},
        {"POST", "/v1/auth/change-password", [&] { return text(client.changePassword(s, "t", "a", "b")); },
         "修改密码失败"},
        {"DELETE", "/v1/devices/d1", [&] { return text(client.removeDevice(s, "t", "d1")); }, "移除设备失败"},
        {"DELETE", "/v1/auth/me", [&] { return text(client.deleteAccount(s, "t")); }, "注销账号失败"},
        {"PUT", "/v1/devices/heartbeat", [&] { return text(client.sendHeartbeat(s, "t", device())); },
         "心跳同步失败"},
        {"GET", "/v1/devices", [&] { return text(client.fetchDevices(s, "t")); }, "拉取设备失败"},
    };
    for (const Case& c : cases) {
        // With an empty error body the text is built locally, for example "拉取设备失败（HTTP 403）". The
        // brackets are the full-width ones.
        fake.route(c.method, c.path, FakeAccountService::error(Shape::empty, 403));
        EXPECT_EQ(c.call(), std::string(c.prefix) + "（HTTP 403）") << c.path;
        // The same call again, now with a message in the body. It must appear alone, without
        // prefix or status.
        fake.route(c.method, c.path, FakeAccountService::error(Shape::nestedMessage, 403, "不允许"));
        EXPECT_EQ(c.call(), "不允许") << c.path;
    }
}

// Logout hands no error back, so the test passes if each call returns and the number of requests
// that reached the service is right.
TEST_F(AccountClientTest, LogoutNeverFails) {
    fake.route("POST", "/v1/auth/logout",
               FakeAccountService::error(FakeAccountService::ErrorShape::notJSON, 500));
    client.logout(fake.baseURL(), "t");
    // Nothing listens on this port, and the next address can't be parsed. Neither call reaches the
    // fake service, so its count stays at the one request from the 500 answer.
    client.logout("http://127.0.0.1:" + std::to_string(FakeAccountService::closedPort()), "t");
    client.logout("https://[bad", "t");
    EXPECT_EQ(fake.requests().size(), 1u);

    // A service that takes the request and never answers holds the caller only for the logout's time-out.
    fake.route("POST", "/v1/auth/logout", FakeAccountService::stalled());
    client.logout(fake.baseURL(), "t");
    EXPECT_EQ(fake.requests().size(), 2u);
    // Checks the time-out that was asked for and not the time that passed, so a slow machine can't
    // fail it.
    EXPECT_EQ(http->last().idleTimeout, 8s);
}

// JSON text has to be UTF-8, so a field with other bytes is refused with an encoding error while
// the body is being built.
TEST_F(AccountClientTest, BodiesThatAreNotUTF8AreNotSent) {
    SyncedDeviceRecord broken = device();
    // The byte 0xff occurs nowhere in UTF-8. The password further down ends in 0xc3, which starts
    // a two-byte character that never follows.
    broken.deviceName = "Studio\xff";
    auto heartbeat = client.sendHeartbeat(fake.baseURL(), "t", broken);
    ASSERT_FALSE(heartbeat);
    EXPECT_EQ(heartbeat.error().kind, Kind::encoding);
    auto login = client.login(fake.baseURL(), "a@b.test", "pw\xc3");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, Kind::encoding);
    EXPECT_TRUE(fake.requests().empty());
    // The transport's record is empty too, so the refusal came before any attempt to send, not
    // from a failed connection.
    EXPECT_TRUE(http->requests().empty());
}
