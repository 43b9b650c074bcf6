/*
 * Tests how the link carries account answers into the config store, reading the result back from
 * the file on disk. The fake service gets an answer, the link makes its call, and the stored
 * record shows what was merged, kept or cleared. Three tests begin with the fixture's sign-in,
 * while the full run registers and follows one session to its end. The link and the clients take
 * their time from one clock that advances a minute per reading, so a later sync time compares
 * greater.
 */
#include "core/account/AccountClientFixture.hpp"
#include "core/account/AccountSyncLink.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <atomic>

using namespace zerva;
using namespace zerva::testing;
using Kind = AccountSyncClient::SyncError::Kind;

namespace {

// The four secrets are long and distinctive, so a plain substring search finds a leak without
// matching ordinary log text by chance.
const std::string kAccess = "at-9f8e7d6c5b4a39281706";
const std::string kRefresh = "rt-0a1b2c3d4e5f60718293";
const std::string kPassword = "pw-Correct-Horse-41";
const std::string kPairing = "pair-5e4d3c2b1a09";

Timestamp at(const char* iso) {
    return *Dates::parseInternetDateTime(iso);
}

// Profile and e-mail change answers wrap the user object under "user"; the sign-in answers take
// out that inner object and put it beside the tokens.
std::string profileAnswer(const std::string& name, const Json& providers) {
    return Json{{"user",
                 {{"id", "u1"},
                  {"email", "a@b.test"},
                  {"display_name", name},
                  {"providers", providers},
                  {"email_verified", true},
                  {"created_at", "2025-01-01T00:00:00Z"}}}}
        .dump();
}

// The values are positional and must follow the record's field order. The optional public key is
// set, so comparing the uploaded and returned records covers it as well.
SyncedDeviceRecord device() {
    return SyncedDeviceRecord{"abc",    "ABC",  "Studio", "Linux", {"http://10.0.0.2:18787"},
                              kPairing, "a2V5", {},       true,    at("2026-01-01T00:00:00Z")};
}

class AccountLinkTest : public ::testing::Test {
protected:
    // Parses the file anew at each call, so a change that never got past memory is noticed.
    // Without an accountSync key the empty object decodes to a signed-out record.
    AccountSyncConfig onDisk() {
        Json file = Json::parse(readText(store->configURL()));
        return file.value("accountSync", Json::object()).get<AccountSyncConfig>();
    }
    void signIn() {
        fake.route(
            "POST", "/v1/auth/login",
            FakeAccountService::json(200, Json{{"access_token", kAccess},
                                               {"refresh_token", kRefresh},
                                               {"user", Json::parse(profileAnswer("Ann", {"apple"}))["user"]}}
                                              .dump()));
        // A failed assertion leaves just this helper, and the calling test goes on.
        ASSERT_TRUE(link.login(fake.baseURL(), "a@b.test", kPassword));
        // Drops the login request, so a test counts only its own.
        fake.clearRequests();
    }

    TempDir dir;
    std::shared_ptr<ConfigStore> store = std::make_shared<ConfigStore>(dir.path());
    FakeAccountService fake;
    // Must stay above clock and link, as members are initialised in declaration order and the link
    // may read the time through both.
    std::atomic<int> ticks{0};
    // The first reading is 05:06:07, the next 05:07:07. Copies of the function share the counter
    // through the captured this.
    std::function<Timestamp()> clock = [this] {
        return at("2026-03-04T05:06:07Z") + std::chrono::minutes(ticks++);
    };
    AccountSyncLink link{store, AccountSyncClient(makeCurlHttpClient(), clock), clock};
};

} // namespace

// Output capture starts before the first call and is collected after the last one, so whatever the
// run printed in between is searched for the four secrets. The stages share one session, and each
// relies on the state the one before it stored.
TEST_F(AccountLinkTest, FullRunLeavesTheStateInConfigAndNoSecretInAnyLog) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<std::string> texts; // every text the run produced for people to read

    fake.route(
        "POST", "/v1/auth/register",
        FakeAccountService::json(200, Json{{"access_token", kAccess},
                                           {"refresh_token", kRefresh},
                                           {"expires_at", "2026-04-01T00:00:00Z"},
                                           {"user", Json::parse(profileAnswer("Ann", {"apple"}))["user"]}}
                                          .dump()));
    auto registered = link.registerAccount(fake.baseURL(), "a@b.test", kPassword, "Ann", "123456");
    ASSERT_TRUE(registered);
    AccountSyncConfig stored = onDisk();
    EXPECT_TRUE(stored.isSignedIn());
    EXPECT_EQ(stored.serverURL, fake.baseURL());
    EXPECT_EQ(stored.userID, "u1");
    EXPECT_EQ(stored.displayName, "Ann");
    EXPECT_EQ(stored.accessToken, kAccess);
    EXPECT_EQ(stored.refreshToken, kRefresh);
    EXPECT_EQ(stored.createdAt, at("2025-01-01T00:00:00Z"));
    // Kept as the reference: the profile refresh must leave this time alone, and the heartbeat
    // must move it forward.
    const auto signedInAt = stored.lastSyncedAt;
    ASSERT_TRUE(signedInAt);

    fake.route("GET", "/v1/auth/me", FakeAccountService::json(200, profileAnswer("Ann B", {"apple"})));
    // The answer holds a user but no tokens, so it has to be merged into the stored record;
    // replacing the record would lose the session.
    ASSERT_TRUE(link.refreshProfile());
    stored = onDisk();
    EXPECT_EQ(stored.displayName, "Ann B");
    EXPECT_EQ(stored.accessToken, kAccess);
    EXPECT_EQ(stored.lastSyncedAt, signedInAt);

    fake.route("POST", "/v1/auth/change-password", FakeAccountService::noContent());
    // The service answers 204 without a body, so the link updates the record itself. Setting a
    // first password puts "email" in front of "apple" and turns hasPassword on; the second change
    // must not add "email" again.
    ASSERT_TRUE(link.changePassword("", "new-secret"));
    EXPECT_EQ(onDisk().providers, (std::vector<std::string>{"email", "apple"}));
    EXPECT_TRUE(onDisk().hasPassword);
    ASSERT_TRUE(link.changePassword("new-secret", "newer-secret"));
    EXPECT_EQ(onDisk().providers, (std::vector<std::string>{"email", "apple"}));

    fake.route("PUT", "/v1/devices/heartbeat", FakeAccountService::noContent());
    fake.route("GET", "/v1/devices", FakeAccountService::json(200, Json{{"devices", {device()}}}.dump()));
    auto devices = link.heartbeat(device());
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, std::vector<SyncedDeviceRecord>{device()});
    EXPECT_GT(*onDisk().lastSyncedAt, *signedInAt);
    // A heartbeat uploads with PUT and then fetches the list with GET, so the upload is the second
    // to last request.
    EXPECT_EQ(Json::parse(fake.requests()[fake.requests().size() - 2].body), Json(device()));

    const AccountSyncClient client(makeCurlHttpClient(), clock);
    fake.route("GET", "/v1/auth/sessions", FakeAccountService::json(200, R"({"sessions":[]})"));
    fake.route("GET", "/v1/auth/security-events", FakeAccountService::json(200, R"({"events":[]})"));
    fake.route("GET", "/v1/auth/export", FakeAccountService::json(200, R"({"user":{"id":"u1"}})"));
    // These calls bypass the link and leave the stored record alone, but what they log is part of
    // the search below.
    EXPECT_TRUE(client.fetchSessions(stored.serverURL, stored.accessToken));
    EXPECT_TRUE(client.fetchSecurityEvents(stored.serverURL, stored.accessToken));
    EXPECT_TRUE(client.exportAccountData(stored.serverURL, stored.accessToken));
    // Failures whose texts reach people: a refusal, a transport failure.
    fake.route("DELETE", "/v1/devices/abc",
               FakeAccountService::error(FakeAccountService::ErrorShape::empty, 403));
    texts.push_back(client.removeDevice(stored.serverURL, stored.accessToken, "abc").error().description());
    const std::string closed = "http://127.0.0.1:" + std::to_string(FakeAccountService::closedPort());
    texts.push_back(client.fetchDevices(closed, stored.accessToken).error().description());
    texts.push_back(client.login(closed, "a@b.test", kPassword).error().description());

    // Ending this gateway's own session signs it out: the service is told, the server address stays.
    fake.route("DELETE", "/v1/auth/sessions/own",
               FakeAccountService::json(200, R"({"revoked_current":true})"));
    fake.route("POST", "/v1/auth/logout", FakeAccountService::noContent());
    // True means that the revoked session was this one. The link then logs out with the old token
    // before clearing it, as the bearer header of the last request shows.
    auto own = link.revokeSession("own");
    ASSERT_TRUE(own);
    EXPECT_TRUE(*own);
    EXPECT_EQ(fake.lastRequest().target, "/v1/auth/logout");
    EXPECT_EQ(fake.lastRequest().header("authorization"), "Bearer " + kAccess);
    stored = onDisk();
    EXPECT_FALSE(stored.isSignedIn());
    // Applying signedOutRecord to a record that is already signed out changes nothing, so equality
    // here means that the stored record has been fully reduced.
    EXPECT_EQ(stored, AccountSyncLink::signedOutRecord(stored));
    EXPECT_EQ(stored.serverURL, fake.baseURL());
    EXPECT_EQ(stored.accessToken, "");
    EXPECT_EQ(stored.refreshToken, "");

    // Signed out: nothing is sent.
    const size_t sent = fake.requests().size();
    EXPECT_EQ(link.refreshProfile().error().kind, Kind::notSignedIn);
    EXPECT_EQ(link.heartbeat(device()).error().kind, Kind::notSignedIn);
    EXPECT_EQ(link.deleteAccount().error().kind, Kind::notSignedIn);
    link.signOut();
    EXPECT_EQ(fake.requests().size(), sent);

    texts.push_back(::testing::internal::GetCapturedStdout());
    texts.push_back(::testing::internal::GetCapturedStderr());
    for (const std::string& line : fake.logLines())
        texts.push_back(line);
    // Three failure texts and the two captured streams make five, so the loop below can't pass for
    // lack of anything to search.
    ASSERT_GE(texts.size(), 5u);
    for (const std::string& text : texts)
        for (const std::string& secret : {kAccess, kRefresh, kPassword, kPairing})
            EXPECT_FALSE(Text::contains(text, secret)) << text;
}

TEST_F(AccountLinkTest, FailuresChangeNothingStored) {
    signIn();
    const AccountSyncConfig before = onDisk();

    fake.route("PUT", "/v1/devices/heartbeat",
               FakeAccountService::error(FakeAccountService::ErrorShape::empty, 500));
    auto failed = link.heartbeat(device());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description(), "心跳同步失败（HTTP 500）");
    fake.route("DELETE", "/v1/auth/me",
               FakeAccountService::error(FakeAccountService::ErrorShape::empty, 409));
    EXPECT_FALSE(link.deleteAccount());
    // The fields stand at the top level and not under "user", so this 200 answer can't be read as
    // a profile and counts as a failure.
    fake.route("GET", "/v1/auth/me", FakeAccountService::json(200, R"({"id":"u1","email":"a@b.test"})"));
    EXPECT_FALSE(link.refreshProfile());
    // One comparison covers all three failures, including tokens, profile and sync time.
    EXPECT_EQ(onDisk(), before);

    // An upload that goes through with a list that does not: an empty list, and the sync time moves.
    fake.route("PUT", "/v1/devices/heartbeat", FakeAccountService::noContent());
    fake.route("GET", "/v1/devices", FakeAccountService::json(200, "{}"));
    auto devices = link.heartbeat(device());
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
    EXPECT_GT(*onDisk().lastSyncedAt, *before.lastSyncedAt);

    // Deletion signs out without a logout request.
    fake.route("DELETE", "/v1/auth/me", FakeAccountService::noContent());
    // Clears the heartbeat traffic, so the single request counted below is the deletion itself.
    fake.clearRequests();
    ASSERT_TRUE(link.deleteAccount());
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(onDisk().isSignedIn());
    EXPECT_EQ(onDisk().serverURL, fake.baseURL());
}

TEST_F(AccountLinkTest, AnswersOutlivedBySignOutAreDropped) {
    signIn();
    // The profile answer arrives after the account signed out meanwhile: it must not come back.
    fake.mount([this](const HTTPRequestData&) -> std::optional<HTTPResponseKind> {
        // Runs while refreshProfile is waiting for its answer, which puts the sign-out between
        // sending the request and storing the result.
        store->update([](ZervaConfig& config) {
            config.accountSync = AccountSyncLink::signedOutRecord(config.accountSync);
        });
        std::string body = profileAnswer("Late", {"email"});
        return HTTPResponseKind::buffered(200, "OK", {{"Content-Length", std::to_string(body.size())}}, body);
    });
    // The call still succeeds, because the answer was valid; it is just not stored.
    ASSERT_TRUE(link.refreshProfile());
    EXPECT_EQ(onDisk(), AccountSyncLink::signedOutRecord(onDisk()));
    // "Late" would stand here if the answer had been merged into the signed-out record.
    EXPECT_EQ(onDisk().displayName, "");
}

TEST_F(AccountLinkTest, ChangeEmailSendsTheAddressTrimmedInLowerCase) {
    signIn();
    fake.route("POST", "/v1/auth/change-email",
               FakeAccountService::json(200, profileAnswer("Ann", {"email"})));
    ASSERT_TRUE(link.changeEmail("  New@B.Test\n", "pw", ""));
    EXPECT_EQ(Json::parse(fake.lastRequest().body)["new_email"], "new@b.test");
    // The stored list was "apple" after sign-in, so this shows that the answer's profile was taken
    // over, while the tokens it doesn't carry stay.
    EXPECT_EQ(onDisk().providers, std::vector<std::string>{"email"});
    EXPECT_EQ(onDisk().accessToken, kAccess);
}
