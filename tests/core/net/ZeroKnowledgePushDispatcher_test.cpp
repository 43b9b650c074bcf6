// The push dispatcher against the fake cloud push service on loopback (tests/fixtures/push_service.py):
// registrations kept and uploaded, targets fetched and cached on a fake clock, alerts sealed per phone
// with the right key and posted, and every notify answer turned into its result.
#include "core/adapters/DriverTestSupport.hpp"
#include "core/net/E2EERelayCrypto.hpp"
#include "core/net/PairedDeviceKeyStore.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::TempHome;

// The fake service is started with this token; tests compare the Authorization header with it and
// search the log lines for it.
constexpr const char* kToken = "cloud-token-secret-9f3a";

// The two halves of one phone's identity: publicKey is what gets registered or listed by the
// cloud, key is what opens the envelopes sealed for it.
struct Phone {
    E2EEPrivateKey key;
    std::string publicKey;

    static Phone make() {
        E2EEResult<E2EEPrivateKey> key =
            E2EERelayCrypto::privateKey(E2EERelayCrypto::generatePrivateKeyBase64());
        return {key.value(), key.value().publicKeyBase64()};
    }
};

// Each test gets its own data folder, fake service and dispatcher. Tests steer the service with
// control(), read what it received with state(), and move time by changing elapsed, so no test
// waits for the cache to age.
class PushDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<ConfigStore>(home.dataRoot());
        config = store->current();
        server = std::make_unique<FixtureServer>("push_service.py", kToken, home.path() / "push.jsonl");
        ZeroKnowledgePushDispatcher::Options options;
        // The dispatcher sees a fixed starting point plus elapsed, so its time stands still until
        // a test moves it.
        options.clock = [this] { return std::chrono::steady_clock::time_point{} + elapsed.load(); };
        push = std::make_unique<ZeroKnowledgePushDispatcher>(store, options);
        push->setOnLog([this](const PylonLogEntry& entry) {
            // Alerts can be sent on the dispatcher's worker, so a log entry may arrive while the
            // test thread reads the list; both sides take logMutex.
            std::lock_guard lock(logMutex);
            logs.push_back(entry);
        });
    }

    // A failed ASSERT in this helper or in signIn leaves only the helper; the calling test runs
    // on, already marked as failed.
    void control(const Json& settings) {
        HttpRequest request;
        request.method = "POST";
        request.url = server->url() + "/_control";
        request.body = settings.dump();
        ASSERT_EQ(makeCurlHttpClient()->send(request).response.status, 200);
    }
    // Asks the server anew on each call, so a test that checks several fields of one moment should
    // keep the returned object.
    Json state() {
        HttpRequest request;
        request.url = server->url() + "/_state";
        return Json::parse(makeCurlHttpClient()->send(request).response.body);
    }
    int64_t fetches() { return state()["target_fetches"].get<int64_t>(); }
    void signIn() {
        // The extra slashes, spaces and newline are deliberate: the requests must still carry
        // exactly kToken, so configure has to trim what it is given.
        push->configure(server->url() + "//", "  " + std::string(kToken) + "\n");
        // configure hands the upload of kept registrations and the first target fetch to the
        // worker; without this wait, counts read afterwards could come too early.
        ASSERT_TRUE(push->waitUntilIdleForTesting(20s));
    }
    std::vector<std::string> logMessages() {
        std::lock_guard lock(logMutex);
        std::vector<std::string> out;
        for (const auto& entry : logs)
            out.push_back(entry.message);
        return out;
    }

    // The body holds text that occurs nowhere else, so finding it in a log line proves a leak. The
    // remaining fields are all filled, which makes the comparison after decryption cover each of
    // them.
    ZeroKnowledgePushAlert approvalAlert() const {
        ZeroKnowledgePushAlert alert;
        alert.category = ZeroKnowledgePushAlert::Category::approval;
        alert.title = "Claude 请求执行 Bash";
        alert.subtitle = "repo";
        alert.body = "rm -rf build private-body-text";
        alert.pylonID = Text::asciiLower(config.pylonID);
        alert.machineName = config.machineName;
        alert.agentID = "claude";
        alert.sessionID = "s-1";
        alert.requestID = "req-1";
        alert.createdAt = "2026-01-31T08:00:00Z";
        return alert;
    }

    TempHome home;
    std::shared_ptr<ConfigStore> store;
    // A copy taken in SetUp; later store->update calls do not show up in it.
    ZervaConfig config;
    std::unique_ptr<FixtureServer> server;
    // Atomic because tests change it while the dispatcher may read the clock from its worker.
    std::atomic<std::chrono::steady_clock::duration> elapsed{std::chrono::hours(1)};
    std::unique_ptr<ZeroKnowledgePushDispatcher> push;
    std::mutex logMutex;
    std::vector<PylonLogEntry> logs; // guarded by logMutex
};

TEST_F(PushDispatcherTest, ATokenWithoutAServerURLIsNotConfiguredAndSentNowhere) {
    // A URL of blanks counts as missing just like an empty one. The token alone must not make the
    // dispatcher configured, even when a fresh target list is asked for.
    for (const char* url : {"", "  \n"}) {
        push->configure(url, kToken);
        EXPECT_FALSE(push->isCloudConfigured()) << '"' << url << '"';
        EXPECT_EQ(push->dispatchDetailed(approvalAlert(), true).detail, "Zerva 尚未登录云账号");
        EXPECT_TRUE(push->refreshTargets(true).empty());
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(PushDispatcherTest, NothingIsSentBeforeConfigureAndARegistrationWaitsForIt) {
    EXPECT_FALSE(push->isCloudConfigured());
    auto result = push->dispatchDetailed(approvalAlert(), true);
    EXPECT_EQ(std::tie(result.ok, result.delivered, result.detail),
              std::make_tuple(false, int64_t{0}, std::string("Zerva 尚未登录云账号")));
    EXPECT_EQ(push->sendTestPush().detail, "Zerva 尚未登录云账号");
    EXPECT_TRUE(push->refreshTargets(true).empty());

    const Phone phone = Phone::make();
    auto first =
        push->registerPairedDevicePushToken("Phone-A", "", "old-apns", "", false, phone.publicKey, false);
    // ok is false since nothing reached the cloud, though the detail says the identity was kept
    // for later.
    EXPECT_EQ(std::tie(first.ok, first.detail),
              std::make_tuple(false, std::string("Zerva 尚未登录云账号，已暂存设备推送身份")));
    // The same phone again, differing only in case and spaces: one identity, the newer.
    push->registerPairedDevicePushToken(" phone-a ", "iOS", " apns-2 ", "la-1", true, " " + phone.publicKey,
                                        true);
    // The arguments are checked before the sign-in state: both calls get the missing-field answer,
    // not the signed-out one, and a key of blanks counts as missing.
    EXPECT_EQ(push->registerPairedDevicePushToken("", "iOS", "", "", false, phone.publicKey, false).detail,
              "缺少 device_id 或 e2ee_pub_key");
    EXPECT_EQ(push->registerPairedDevicePushToken("b", "iOS", "", "", false, "  ", false).detail,
              "缺少 device_id 或 e2ee_pub_key");
    EXPECT_TRUE(server->requests().empty()) << "no request before credentials";

    signIn();
    EXPECT_TRUE(push->isCloudConfigured());
    const Json uploads = state()["uploads"];
    // Four calls were made, but the two refused ones leave nothing behind and the two for phone-a
    // merge into one upload.
    ASSERT_EQ(uploads.size(), 1u);
    // The values are the second call's, trimmed, with the device id also lowercased: " phone-a "
    // becomes "phone-a" and " apns-2 " becomes "apns-2". Nothing of "old-apns" survives.
    EXPECT_EQ(uploads[0], (Json{{"device_id", "phone-a"},
                                {"platform", "iOS"},
                                {"apns_token", "apns-2"},
                                {"live_activity_token", "la-1"},
                                {"clear_live_activity_token", true},
                                {"e2ee_pub_key", phone.publicKey},
                                {"sandbox", true}}));
    // Uploaded, then the targets fetched twice: after the upload and after the re-sends.
    EXPECT_EQ(fetches(), 2);
    for (const Json& r : server->requests()) {
        const std::string path = r["path"];
        // Passes over paths outside the service's API, such as the fixture's own /_state calls,
        // which carry no Authorization header.
        if (path.rfind("/v1/", 0) != 0) continue;
        EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kToken) << path;
        if (r["method"] == "POST") {
            EXPECT_EQ(r["headers"]["content-type"], "application/json") << path;
        }
    }
    // The whole list is compared, so this also shows that keeping or refusing a registration while
    // signed out logs nothing.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"已代配对设备注册 APNs 推送令牌（APNs 就绪）"});

    // stop() forgets the token: dispatches answer as signed out again, registrations are only kept.
    push->stop();
    EXPECT_FALSE(push->isCloudConfigured());
    EXPECT_EQ(push->dispatchDetailed(approvalAlert(), false).detail, "Zerva 尚未登录云账号");
}

TEST_F(PushDispatcherTest, RegistrationAnswersWhenSignedIn) {
    signIn();
    const Phone phone = Phone::make();
    // When signed in, the call answers with the outcome of the upload itself, so no wait for the
    // worker is needed. The wording depends on the APNs token: "tok" gives the registered text, an
    // empty one the text about the key alone.
    auto ready = push->registerPairedDevicePushToken("p1", "iOS", "tok", "", false, phone.publicKey, false);
    EXPECT_EQ(std::tie(ready.ok, ready.detail), std::make_tuple(true, std::string("已注册到云端 APNs")));
    auto keyOnly = push->registerPairedDevicePushToken("p2", "iOS", "", "", false, phone.publicKey, false);
    EXPECT_EQ(std::tie(keyOnly.ok, keyOnly.detail), std::make_tuple(true, std::string("已同步加密公钥")));
    EXPECT_EQ(logMessages().back(), "已代配对设备注册 APNs 推送令牌（仅公钥）");

    // 300 characters are sent back to show the cut: the detail quotes only the first 200 of the
    // server's answer after the status.
    control({{"upload_status", 403}, {"upload_answer", std::string(300, 'x')}});
    auto refused = push->registerPairedDevicePushToken("p3", "iOS", "", "", false, phone.publicKey, false);
    EXPECT_EQ(std::tie(refused.ok, refused.detail),
              std::make_tuple(false, "云端返回 HTTP 403：" + std::string(200, 'x')));
}

TEST_F(PushDispatcherTest, AKeyTheDiskRefusesIsAnsweredAsAFailure) {
    signIn();
    // A second home, so that spoiling its data root leaves the ConfigStore of the fixture
    // untouched.
    TempHome keysHome;
    // A file where the data root belongs: the key file cannot be written.
    std::filesystem::remove_all(keysHome.dataRoot());
    testing::writeText(keysHome.dataRoot(), "not a folder");
    push->setPairedDeviceKeyStore(std::make_shared<PairedDeviceKeyStore>(keysHome.dataRoot()));
    auto refused =
        push->registerPairedDevicePushToken("p1", "iOS", "tok", "", false, Phone::make().publicKey, false);
    // The cloud would accept this registration, but a key that could not be stored makes the whole
    // answer a failure, and keyUnsaved tells it apart from a refused upload.
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.keyUnsaved);
    // Compares only the start of the text; what follows is the error's own wording, which can
    // differ between systems.
    EXPECT_EQ(refused.detail.rfind("设备公钥未能写入磁盘：", 0), 0u) << refused.detail;
    // A key of another form is not paired, and the registration still stands.
    auto unpaired = push->registerPairedDevicePushToken("p2", "iOS", "tok", "", false, "not-a-key", false);
    EXPECT_TRUE(unpaired.ok) << unpaired.detail;
    // The key store is still the one that cannot write, so this flag stays false only because
    // "not-a-key" is not put there at all.
    EXPECT_FALSE(unpaired.keyUnsaved);
}

TEST_F(PushDispatcherTest, SealsForEveryTargetWithAKeyPreferringTheLocallyRegisteredOne) {
    // One pair for each way a key can be known: a only from the cloud, b registered here, bCloud
    // the differing key the cloud lists for B, and c for the phone the cloud lists without a key.
    const Phone a = Phone::make(), b = Phone::make(), bCloud = Phone::make(), c = Phone::make();
    TempHome keysHome;
    auto pairedKeys = std::make_shared<PairedDeviceKeyStore>(keysHome.dataRoot());
    push->setPairedDeviceKeyStore(pairedKeys);
    // b registered here over the authenticated route; the cloud lists another key for it.
    push->registerPairedDevicePushToken("B", "iOS", "t", "", false, b.publicKey, false);
    control({{"targets",
              {{{"device_id", "A"}, {"platform", "iOS"}, {"e2ee_pub_key", a.publicKey}},
               {{"device_id", "B"}, {"platform", "iOS"}, {"e2ee_pub_key", bCloud.publicKey}},
               {{"device_id", "C"}, {"platform", "iOS"}, {"e2ee_pub_key", ""}}}}});
    // Comes after control() because signing in fetches the target list, and the dispatch below
    // uses that cached list.
    signIn();

    const ZeroKnowledgePushAlert alert = approvalAlert();
    auto result = push->dispatchDetailed(alert, false);
    EXPECT_EQ(std::tie(result.ok, result.delivered, result.detail),
              std::make_tuple(true, int64_t{2}, std::string("已向 2 台设备投递 APNs 通知")));
    const Json notifies = state()["notifies"];
    ASSERT_EQ(notifies.size(), 1u);
    const Json& body = notifies[0];
    const std::string gatewayID = Text::asciiLower(config.pylonID);
    EXPECT_EQ(body["pylon_id"], gatewayID);
    EXPECT_EQ(body["category"], "PYLON_APPROVAL");
    EXPECT_EQ(body["fallback_title"], alert.title);
    EXPECT_EQ(body["fallback_body"], "有一项高风险操作等待你审批");
    EXPECT_EQ(body["live_activity_state"]["requestID"], "req-1");
    // A and B only; C has no key from either side yet and is skipped without failing the dispatch.
    // The envelopes are filed under the device id as the cloud spells it.
    ASSERT_EQ(body["encrypted_envelopes"].size(), 2u);

    // A phone opens an envelope with its own private key and the gateway's public key, here
    // derived from the private key in the configuration.
    const std::string gatewayPub = E2EERelayCrypto::publicKeyBase64(config.e2eePrivateKeyBase64);
    // Checks the routing fields and returns the plain text, or nullopt when the key does not fit.
    // It uses EXPECT because gtest's ASSERT macros need a function that returns void.
    auto openFor = [&](const char* device, const Phone& phone) -> std::optional<std::string> {
        const E2EEEnvelope envelope = E2EEEnvelope::fromJson(body["encrypted_envelopes"][device]);
        EXPECT_EQ(envelope.channelID, "apns");
        EXPECT_EQ(envelope.senderDeviceID, gatewayID);
        EXPECT_EQ(envelope.pylonID, gatewayID);
        auto opened = E2EERelayCrypto::open(envelope, phone.key, gatewayPub);
        if (!opened) return std::nullopt;
        return opened.value();
    };
    auto forA = openFor("A", a);
    ASSERT_TRUE(forA);
    // The sealed text is the alert's JSON itself, so it must decode to an equal alert.
    EXPECT_EQ(ZeroKnowledgePushAlert::fromJson(Json::parse(*forA)), alert);
    EXPECT_TRUE(openFor("B", b)) << "sealed with the key registered here";
    EXPECT_FALSE(openFor("B", bCloud)) << "never with the cloud's other key";

    // A phone whose cloud key is empty but which registered here is reached too.
    push->registerPairedDevicePushToken("c", "iOS", "", "", false, c.publicKey, false);
    // Registered as "c" but listed by the cloud as "C": the key is found regardless of case, and
    // the count rises from 2 to 3.
    EXPECT_EQ(push->dispatchDetailed(alert, true).delivered, 3);

    // The alert's body never reaches a log line, nor the token or a key.
    for (const std::string& line : logMessages())
        for (const std::string& secret :
             {alert.body, std::string(kToken), a.publicKey, b.publicKey, config.e2eePrivateKeyBase64})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(PushDispatcherTest, NotifyAnswersBecomeResults) {
    const Phone a = Phone::make();
    control({{"targets", {{{"device_id", "A"}, {"platform", "iOS"}, {"e2ee_pub_key", a.publicKey}}}}});
    signIn();
    struct Case {
        int status;
        std::string answer;
        bool ok;
        int64_t delivered;
        std::string detail;
    };
    // A failed count shows in the detail only when nothing was delivered: 1 delivered and 4 failed
    // is still a success. Counts sent as strings, an array or an empty answer all read as no
    // counts. The 502 row promises 3 deliveries, but the status decides first and delivered stays
    // 0.
    const std::vector<Case> cases = {
        {200, R"({"delivered":0,"failed":2})", false, 0, "APNs 投递失败（2 台）"},
        {200, R"({"delivered":3})", true, 3, "已向 3 台设备投递 APNs 通知"},
        {200, "", false, 0, "云端未找到匹配 APNs 令牌"},
        {200, R"({"delivered":"3","failed":"2"})", false, 0, "云端未找到匹配 APNs 令牌"},
        {200, "[1]", false, 0, "云端未找到匹配 APNs 令牌"},
        {200, R"({"delivered":1,"failed":4})", true, 1, "已向 1 台设备投递 APNs 通知"},
        {502, R"({"delivered":3})", false, 0, "云端返回 HTTP 502"},
    };
    for (const Case& c : cases) {
        // Status and answer are both set for every row, so no row depends on what the one before
        // it left.
        control({{"notify_status", c.status}, {"notify_raw", c.answer}});
        // Uses the target list cached at sign-in, so only the notify answer varies.
        auto result = push->dispatchDetailed(approvalAlert(), false);
        EXPECT_EQ(std::tie(result.ok, result.delivered, result.detail), std::tie(c.ok, c.delivered, c.detail))
            << c.answer;
    }
}

TEST_F(PushDispatcherTest, TargetsAreCachedForTwoMinutesAndTheTestPushAlwaysFetches) {
    const Phone a = Phone::make();
    control({{"targets", {{{"device_id", "A"}, {"platform", "iOS"}, {"e2ee_pub_key", a.publicKey}}}}});
    signIn();
    ASSERT_EQ(fetches(), 1); // configure's forced refresh
    EXPECT_TRUE(push->dispatch(approvalAlert()));
    // 119 s and then 121 s after the fetch lie on either side of the limit. The dispatch at 119 s
    // does not extend the cache's life; age counts from the last fetch, not the last use.
    elapsed = elapsed.load() + 119s;
    EXPECT_TRUE(push->dispatch(approvalAlert()));
    EXPECT_EQ(fetches(), 1) << "within 120 s the cache serves";
    elapsed = elapsed.load() + 2s;
    EXPECT_TRUE(push->dispatch(approvalAlert()));
    EXPECT_EQ(fetches(), 2) << "after 120 s the list is fetched again";

    // The list was fetched at this very clock time, so the extra fetch cannot come from an expired
    // cache.
    auto test = push->sendTestPush();
    EXPECT_TRUE(test.ok) << test.detail;
    EXPECT_EQ(fetches(), 3) << "the test push always fetches";
    const Json lastNotify = state()["notifies"].back();
    EXPECT_EQ(lastNotify["category"], "PYLON_COMPLETED");
    EXPECT_EQ(lastNotify["fallback_title"], "PYLON 远程推送已就绪");

    // A failed fetch keeps the cache; another token empties it, so the next dispatch fetches.
    elapsed = elapsed.load() + 600s;
    control({{"targets_status", 500}});
    EXPECT_TRUE(push->dispatch(approvalAlert())) << "the stale cache still serves after a failed fetch";
    // The failed attempt is counted too, which shows that the cache was used only after a fetch
    // had been tried.
    EXPECT_EQ(fetches(), 4);
    // Another token (which this cloud refuses) empties the cache: the stale list is not used again.
    control({{"targets_status", 200}});
    // The service answers 200 again by now, so it is the token that gets refused, not a leftover
    // 500.
    push->configure(server->url(), "other-token");
    ASSERT_TRUE(push->waitUntilIdleForTesting(20s));
    // With the cache emptied and the fetch refused, the answer is the same as for a cloud that
    // lists no phones.
    EXPECT_EQ(push->dispatchDetailed(approvalAlert(), false).detail, "云端尚无已注册的 iOS 推送设备");
    EXPECT_EQ(state()["refused"], 2) << "configure's refresh and the dispatch's";
}

TEST_F(PushDispatcherTest, AnUndecodableTargetListLeavesTheCachedOneInUse) {
    const Phone a = Phone::make();
    control({{"targets", {{{"device_id", "A"}, {"platform", "iOS"}, {"e2ee_pub_key", a.publicKey}}}}});
    signIn();
    ASSERT_TRUE(push->dispatch(approvalAlert()));
    // A target without its key makes the whole list unreadable: as after any failed fetch, the cached
    // list is used, unchanged, and nothing is logged.
    control({{"targets_raw", R"({"targets":[{"device_id":"A","platform":"iOS"}]})"}});
    const size_t logged = logMessages().size();
    auto result = push->dispatchDetailed(approvalAlert(), true);
    EXPECT_TRUE(result.ok) << result.detail;
    // One notify from the first dispatch and one from this one, so the cached list led to a real
    // post.
    ASSERT_EQ(state()["notifies"].size(), 2u);
    EXPECT_EQ(state()["notifies"].back()["encrypted_envelopes"].size(), 1u) << "the cached phone";
    EXPECT_EQ(logMessages().size(), logged);

    // Switches the raw answer off. Unlike an unreadable list, an empty but valid one replaces the
    // cache, so no phone is left to reach.
    control({{"targets_raw", nullptr}, {"targets", Json::array()}});
    EXPECT_EQ(push->dispatchDetailed(approvalAlert(), true).detail, "云端尚无已注册的 iOS 推送设备");
    // A phone is listed but has a key neither from the cloud nor from a registration here, which
    // gets a different answer from an empty list.
    control({{"targets", {{{"device_id", "Z"}, {"platform", "iOS"}, {"e2ee_pub_key", ""}}}}});
    EXPECT_EQ(push->dispatchDetailed(approvalAlert(), true).detail, "没有匹配公钥的可推送设备");
    // Puts a reachable phone back first, so that the next dispatch gets as far as the gateway's
    // own key.
    control({{"targets", {{{"device_id", "A"}, {"platform", "iOS"}, {"e2ee_pub_key", a.publicKey}}}}});
    // The dispatcher takes the key from the store when it dispatches, so the change acts on the
    // running instance.
    store->update([](ZervaConfig& c) { c.e2eePrivateKeyBase64 = "bm90IGEga2V5"; });
    EXPECT_EQ(push->dispatchDetailed(approvalAlert(), true).detail, "本机 E2EE 密钥异常");
}

TEST_F(PushDispatcherTest, DispatchAsyncSendsOnTheWorkerAndTheDestructorCancels) {
    const Phone a = Phone::make();
    control({{"targets", {{{"device_id", "A"}, {"platform", "iOS"}, {"e2ee_pub_key", a.publicKey}}}}});
    signIn();
    push->dispatchAsync(approvalAlert());
    // dispatchAsync returns no result; reading the state without this wait could come before the
    // post.
    ASSERT_TRUE(push->waitUntilIdleForTesting(20s));
    EXPECT_EQ(state()["notifies"].size(), 1u);
    // A dispatcher going away with queued work neither hangs nor sends after it is gone.
    for (int i = 0; i < 20; ++i)
        push->dispatchAsync(approvalAlert());
    push.reset();
    // One notify was sent before the loop, so at most two of the twenty queued alerts may have
    // gone out. The bound leaves room for work already under way when the destructor ran.
    EXPECT_LE(state()["notifies"].size(), 3u);
}

} // namespace
} // namespace zerva
