// The account client and its operations against the gateway's own account routes (the real local store
// behind the loopback server), so the two sides are seen to speak the same wire forms.
#include "core/account/AccountSyncLink.hpp"
#include "core/account/AccountSyncStore.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/HttpClient.hpp"
#include "support/FakeAccountService.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using namespace zerva::testing;

namespace {

// Runs the client link against the gateway's account store over loopback HTTP and walks one
// account through registration, a refused login, sign-in, heartbeats, device removal and logout.
// The store answers through the handler mounted on the server, while the link keeps its session in
// a config store in a second temporary directory. The steps build on each other: logins need the
// registered account, and the token saved before the last sign-out is what later shows that logout
// reached the server. The record built here is uploaded by both heartbeats.
SyncedDeviceRecord thisGateway() {
    SyncedDeviceRecord device;
    device.deviceID = "gw-1";
    device.pylonID = "GW-1";
    device.deviceName = "Studio";
    device.platform = "Linux";
    device.candidateHosts = {"http://127.0.0.1:18787"};
    device.pairingToken = "pair-token-7c1e";
    device.online = true;
    device.lastSeenAt = Dates::now();
    return device;
}

} // namespace

TEST(AccountClientAgainstLocalStore, RegisterSignInHeartbeatRemoveAndSignOut) {
    TempDir gatewayRoot, desktopRoot;
    AccountSyncStore accounts(gatewayRoot.path());
    FakeAccountService server;
    // The handler holds accounts by reference, so accounts must be declared before server and
    // thereby destroyed after it.
    server.mount([&](const HTTPRequestData& request) { return accounts.handleHTTP(request); });
    auto config = std::make_shared<ConfigStore>(desktopRoot.path());
    AccountSyncLink link(config, AccountSyncClient(makeCurlHttpClient()));
    const std::string url = server.baseURL();

    // Blanks and capitals in the typed address are gone from the answer, and the later logins use
    // that normalised form.
    auto registered = link.registerAccount(url, " Ann@Example.test ", "secret-41", "Ann", "");
    ASSERT_TRUE(registered) << registered.error().description();
    EXPECT_EQ(registered->email, "ann@example.test");
    EXPECT_EQ(registered->displayName, "Ann");
    EXPECT_TRUE(config->current().accountSync.isSignedIn());

    link.signOut();
    EXPECT_FALSE(config->current().accountSync.isSignedIn());
    EXPECT_EQ(config->current().accountSync.serverURL, url) << "sign-out keeps the server";

    auto refused = link.login(url, "ann@example.test", "wrong-password");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "账号不存在或密码错误");
    auto signedIn = link.login(url, "ann@example.test", "secret-41");
    ASSERT_TRUE(signedIn) << signedIn.error().description();
    // Copied now because sign-out blanks the stored token, and the last request needs the old one.
    const std::string token = config->current().accountSync.accessToken;
    EXPECT_EQ(token.rfind("pylon_at_", 0), 0u);

    auto devices = link.heartbeat(thisGateway());
    ASSERT_TRUE(devices) << devices.error().description();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().deviceID, "gw-1");
    EXPECT_EQ(devices->front().pairingToken, "pair-token-7c1e");
    EXPECT_TRUE(devices->front().online);
    EXPECT_TRUE(config->current().accountSync.lastSyncedAt.has_value());

    AccountSyncClient client(makeCurlHttpClient());
    auto removed = client.removeDevice(url, token, "gw-1");
    ASSERT_TRUE(removed) << removed.error().description();
    // Removing the device leaves the session alone, so the same sign-in can upload the record
    // again.
    auto afterRemoval = link.heartbeat(thisGateway());
    ASSERT_TRUE(afterRemoval);
    EXPECT_EQ(afterRemoval->size(), 1u) << "the next heartbeat lists the gateway again";

    link.signOut();
    EXPECT_FALSE(config->current().accountSync.isSignedIn());
    // The client is called directly with the old token, since the link would refuse locally once
    // signed out and prove nothing about the server.
    auto afterLogout = client.removeDevice(url, token, "gw-1");
    EXPECT_FALSE(afterLogout) << "the server ended the token at logout";
}
