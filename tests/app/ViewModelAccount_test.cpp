// The view model's cloud account against the fake account service on loopback: the link loop starting and
// stopping relay and push, sign-in, sign-out while a heartbeat is out, deletion, the web sign-in callback and
// the management operations' texts. The relay and push side is the recording network.
#include "app/presenters/SidebarModel.hpp"
#include "app/support/FakeUpdateService.hpp"
#include "app/support/ManualScheduler.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/AccountDeviceRecord.hpp"
#include "core/account/AccountSyncClient.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/FakeAccountService.hpp"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QUrlQuery>
#include <algorithm>

namespace zerva {
namespace {

using test::ManualScheduler;
using test::TestViewModel;
using test::waitFor;
using testing::FakeAccountService;

// One value for the login answer and the stored account, so that a request header or a shown text
// can be compared with it.
const char* kToken = "at-secret-1";

// Builds only the inner user object. A login answer places it beside the tokens, and routeProfile
// wraps it for the profile routes. The defaults describe an account with a password and the email
// sign-in.
Json profileJson(const std::string& email, std::vector<std::string> providers = {"email"}) {
    return Json{{"id", "u-1"},           {"email", email},          {"display_name", "Zoe"},
                {"avatar_url", ""},      {"providers", providers},  {"has_password", true},
                {"email_verified", true}, {"created_at", "2025-01-01T00:00:00Z"}};
}

// Carries a pairing token, which the native device record may hold but the copy given to QML must
// not.
Json deviceJson(const std::string& id) {
    return Json{{"deviceID", id},       {"pylonID", "P"},         {"deviceName", "Box"},
                {"platform", "Linux"},  {"candidateHosts", Json::array()}, {"pairingToken", "pt-secret"},
                {"e2eePublicKey", "k"}, {"agents", Json::array()}, {"online", true},
                {"lastSeenAt", "2025-01-01T00:00:00Z"}};
}

class ViewModelAccount : public test::ViewModelTest {
protected:
    // The seams replace the clock, the browser and the save dialog: time moves only through
    // advance(), and opened URLs are collected. The routes cover what a heartbeat and a sign-out
    // ask for; a test changes an answer by routing the same method and path again.
    ViewModelAccount() {
        ZervaViewModel::AccountSeams seams;
        seams.scheduler = scheduler;
        seams.openBrowser = [this](const QUrl& url) { opened.push_back(url); };
        // Keeps the proposed name for the test. An empty exportPath, the initial value, stands for
        // a cancelled dialog.
        seams.pickExportFile = [this](const QString& proposed) {
            proposedName = proposed;
            return exportPath;
        };
        vm().setAccountSeams(seams);
        service.route("PUT", "/v1/devices/heartbeat", FakeAccountService::json(200, "{}"));
        service.route("GET", "/v1/devices",
                      FakeAccountService::json(200, Json{{"devices", {deviceJson("d-1")}}}.dump()));
        service.route("POST", "/v1/auth/logout", FakeAccountService::noContent());
    }
    ZervaViewModel& vm() { return *t.vm; }
    // Reduces the recorded network calls to the cloud link's starts and stops, in order, so that
    // exact comparisons are not upset by other recorded calls.
    std::vector<std::string> cloudCalls() const {
        std::vector<std::string> calls;
        for (const std::string& call : t.network->calls())
            if (call == "startCloud" || call == "stopCloud") calls.push_back(call);
        return calls;
    }
    std::vector<std::string> requestLines() const {
        std::vector<std::string> lines;
        for (const auto& request : service.requests())
            lines.push_back(request.method + " " + request.path);
        return lines;
    }
    // Matches the whole "METHOD /path" line, so "GET /v1/devices" does not count a heartbeat or
    // the deletion of a single device.
    size_t countRequests(const std::string& line) const {
        const auto lines = requestLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // A signed-in account stored as a sign-in would leave it.
    void storeSignedIn(std::vector<std::string> providers = {"email"}, bool hasPassword = true) {
        // The change goes through the store and its result is then handed to the view model, so
        // the saved configuration and the view model's own copy agree. Setting only one would
        // leave later checks of either copy without meaning.
        vm().setConfig(vm().configStore()->update([&](ZervaConfig& config) {
            config.accountSync.serverURL = service.baseURL();
            config.accountSync.email = "zoe@x.test";
            config.accountSync.accessToken = kToken;
            config.accountSync.refreshToken = "rt-secret";
            config.accountSync.providers = providers;
            config.accountSync.hasPassword = hasPassword;
        }));
    }
    // The profile routes answer with the profile under a "user" key, so a bare profileJson would
    // not have the expected shape.
    void routeProfile(const std::string& method, const std::string& path, const Json& profile) {
        service.route(method, path, FakeAccountService::json(200, Json{{"user", profile}}.dump()));
    }

    // The service and the scheduler are declared before the view model, so they are built first
    // and are still there while it is torn down.
    FakeAccountService service;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    TestViewModel t;
    std::vector<QUrl> opened;
    QString proposedName;
    QString exportPath;
};

// Follows one sign-in from the typed input to the second heartbeat interval: normalized request,
// stored account, cloud link, what QML may read, and the timer that keeps the loop going.
TEST_F(ViewModelAccount, SignInStoresTheAccountThenHeartbeatsAndRunsTheLoop) {
    const Json auth = {{"user", profileJson("ab@x.io")}, {"access_token", kToken}, {"refresh_token", "rt"}};
    service.route("POST", "/v1/auth/login", FakeAccountService::json(200, auth.dump()));
    SidebarModel shell(&vm(), std::make_shared<test::FakeUpdateService>(), scheduler);
    EXPECT_TRUE(shell.showLoginGate());
    bool done = false;
    vm().signInAccountSync(QString::fromStdString(service.baseURL()), " Ab@X.io ", "secret1", "", "", false,
                           [&] { done = true; });
    // The flag is set before the call returns, while the request is still out; it is down again
    // once the sign-in has finished.
    EXPECT_TRUE(vm().isAccountSyncBusy());
    ASSERT_TRUE(waitFor([&] { return done; }));
    // Five is the login plus two rounds of a heartbeat and a device list. Counting requests keeps
    // the slice of five below within bounds even if done comes first.
    ASSERT_TRUE(service.waitForRequests(5));

    EXPECT_EQ(Json::parse(service.requests().front().body)["email"], "ab@x.io");
    const std::vector<std::string> lines = requestLines();
    const std::vector<std::string> order(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(order, (std::vector<std::string>{"POST /v1/auth/login", "PUT /v1/devices/heartbeat",
                                               "GET /v1/devices", "PUT /v1/devices/heartbeat",
                                               "GET /v1/devices"}));
    EXPECT_TRUE(vm().isAccountSignedIn());
    EXPECT_FALSE(vm().isAccountSyncBusy());
    EXPECT_FALSE(vm().hasSkippedAccountLogin());
    // Although two heartbeat rounds went out, the cloud link was started just once.
    EXPECT_EQ(cloudCalls(), std::vector<std::string>{"startCloud"});
    EXPECT_EQ(vm().config().accountSync.serverURL, service.baseURL());
    ASSERT_EQ(vm().accountSyncedDevices().size(), 1u);
    // No view reads a pairing token or an account token.
    EXPECT_FALSE(vm().accountSyncedDevicesForQml().front().toMap().contains("pairingToken"));
    EXPECT_FALSE(vm().accountForQml().contains("accessToken"));
    EXPECT_FALSE(vm().accountForQml().contains("refreshToken"));
    const QVariantMap stored = vm().configForQml().value("accountSync").toMap();
    EXPECT_FALSE(stored.contains("accessToken"));
    EXPECT_FALSE(stored.contains("refreshToken"));
    // The shell reads the signed-in state from the configuration: the gate goes away.
    EXPECT_TRUE(shell.cardSignedIn());
    EXPECT_FALSE(shell.showLoginGate());

    // The next heartbeat waits 45 s from the end of the last one.
    ASSERT_TRUE(waitFor([&] { return scheduler->pendingCount() == 1; }));
    // One millisecond short of the interval nothing may be sent and the count stays at 2. The
    // further millisecond below lands exactly on the limit and brings it to 3.
    scheduler->advance(ZervaViewModel::kHeartbeatIntervalMs - 1);
    EXPECT_EQ(countRequests("PUT /v1/devices/heartbeat"), 2u);
    scheduler->advance(1);
    ASSERT_TRUE(waitFor([&] { return countRequests("PUT /v1/devices/heartbeat") == 3; }));
}

// A server that refuses the connection is named in Chinese in the window; the network's own words stay in the
// log.
TEST_F(ViewModelAccount, ARefusedServerIsSaidInChineseAndLoggedAsItWas) {
    // Listening without naming a port makes the system choose a free one. Closing the server again
    // leaves a port number where a connection is refused, without fixing a number that another
    // program might use.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    bool done = false;
    vm().signInAccountSync(QStringLiteral("http://127.0.0.1:%1").arg(port), "ab@x.io", "secret1", "", "", false,
                           [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    // The port appears in the text, so the expected string is built from the same number that was
    // put into the URL.
    EXPECT_EQ(vm().accountSyncError(), QStringLiteral("连接被拒绝：127.0.0.1:%1 上没有服务在运行").arg(port));
    bool logged = false;
    for (const QVariant& entry : vm().logsForQml())
        logged = logged || entry.toMap()["message"].toString().contains("connection refused by 127.0.0.1");
    EXPECT_TRUE(logged) << "the original stays in the log";
}

TEST_F(ViewModelAccount, TheLoopStartsWithASignedInAccountAndStopsWithSignOut) {
    // Starting without an account is not an error: it takes the cloud link down, leaves the loop
    // off and sends nothing.
    vm().startAccountSyncLoop();
    EXPECT_EQ(cloudCalls(), std::vector<std::string>{"stopCloud"});
    EXPECT_FALSE(vm().isAccountLoopRunning());
    EXPECT_TRUE(service.requests().empty());

    storeSignedIn();
    vm().startAccountSyncLoop();
    vm().startAccountSyncLoop(); // still one loop
    ASSERT_TRUE(waitFor([&] { return scheduler->pendingCount() == 1; }));
    // The first loop's cancelled heartbeat schedules nothing.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Two starts must leave one timer. A second pending entry would mean that both loops go on,
    // each sending its own heartbeats.
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    // The stop belongs to the signed-out start at the top. Each of the two later starts adds a
    // startCloud, and the restart does not stop the link in between.
    EXPECT_EQ(cloudCalls(), (std::vector<std::string>{"stopCloud", "startCloud", "startCloud"}));
    EXPECT_TRUE(vm().isAccountLoopRunning());
    // Taken as a base and compared as base + 1, so the test does not depend on whether the
    // cancelled first heartbeat still reached the server.
    const auto heartbeats = countRequests("PUT /v1/devices/heartbeat");
    scheduler->advance(ZervaViewModel::kHeartbeatIntervalMs);
    ASSERT_TRUE(waitFor([&] { return countRequests("PUT /v1/devices/heartbeat") == heartbeats + 1; }));

    bool done = false;
    vm().signOutAccountSync([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(cloudCalls().back(), "stopCloud");
    EXPECT_FALSE(vm().isAccountLoopRunning());
    EXPECT_EQ(countRequests("POST /v1/auth/logout"), 1u);
    // The logout must carry the old token although the configuration is empty by the time this is
    // checked, so the token has to be picked up before the account is cleared.
    EXPECT_EQ(service.lastRequest().header("authorization"), std::string("Bearer ") + kToken);
    const AccountSyncConfig& account = vm().config().accountSync;
    // Sign-out clears the email and both tokens but keeps the server address, which is then
    // offered as the default for the next sign-in.
    EXPECT_EQ(account.serverURL, service.baseURL());
    EXPECT_TRUE(account.email.empty());
    EXPECT_TRUE(account.accessToken.empty());
    EXPECT_TRUE(account.refreshToken.empty());
    EXPECT_EQ(vm().defaultAccountSyncServerURL().toStdString(), service.baseURL());

    // A wake-up left from the stopped loop sends nothing.
    const size_t before = service.requests().size();
    // Two whole intervals pass, so a timer that survived the sign-out would be due and its request
    // would raise the count.
    scheduler->advance(ZervaViewModel::kHeartbeatIntervalMs * 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(service.requests().size(), before);
}

TEST_F(ViewModelAccount, AHeartbeatThatOutlivesSignOutChangesNothing) {
    storeSignedIn();
    FakeAccountService::Answer slow = FakeAccountService::json(200, "{}");
    // Holds the heartbeat's answer back long enough for the sign-out to start while the request is
    // still open.
    slow.delay = std::chrono::milliseconds(400);
    service.route("PUT", "/v1/devices/heartbeat", slow);
    bool heartbeatDone = false;
    vm().sendAccountDeviceHeartbeat([&] { heartbeatDone = true; });
    // The sign-out may begin only once the heartbeat has reached the server; otherwise the order
    // of the two would be left to chance.
    ASSERT_TRUE(service.waitForRequests(1));
    bool signedOut = false;
    vm().signOutAccountSync([&] { signedOut = true; });
    ASSERT_TRUE(waitFor([&] { return heartbeatDone && signedOut; }));
    // The outlived heartbeat still goes on to ask for the device list. Waiting for that request
    // gives the late path time to run before the checks that it left no trace.
    ASSERT_TRUE(waitFor([&] { return countRequests("GET /v1/devices") == 1; }));
    QCoreApplication::processEvents();

    EXPECT_TRUE(vm().accountSyncedDevices().empty());
    EXPECT_TRUE(vm().accountSyncError().isEmpty());
    EXPECT_FALSE(vm().isAccountSignedIn());
    // A successful heartbeat normally sets this time, so a value here would show that the late
    // answer was applied. The view model's copy and the store are both checked, as a stale write
    // could land in either.
    EXPECT_FALSE(vm().config().accountSync.lastSyncedAt.has_value());
    EXPECT_FALSE(vm().configStore()->current().accountSync.lastSyncedAt.has_value());
}

// The first heartbeat succeeds to give the view model a device and a sync time; only then can the
// refused one show that it leaves both alone.
TEST_F(ViewModelAccount, AHeartbeatRefusedKeepsTheDevicesAndReportsTheStatus) {
    storeSignedIn();
    bool done = false;
    vm().sendAccountDeviceHeartbeat([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_EQ(vm().accountSyncedDevices().size(), 1u);
    const auto synced = vm().config().accountSync.lastSyncedAt;
    ASSERT_TRUE(synced.has_value());

    // The refusal has no body and so no message to show, which is why the text below is built from
    // the status code, 401.
    service.route("PUT", "/v1/devices/heartbeat", FakeAccountService::error(FakeAccountService::ErrorShape::empty, 401));
    done = false;
    vm().sendAccountDeviceHeartbeat([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(vm().accountSyncError(), QStringLiteral("心跳同步失败（HTTP 401）"));
    EXPECT_EQ(vm().accountSyncedDevices().size(), 1u);
    // Compared with the value from the first round, since the time means the last successful sync
    // and not the last attempt.
    EXPECT_EQ(vm().config().accountSync.lastSyncedAt, synced);
}

// The same deletion is tried twice, first refused and then accepted, so the link must survive the
// first answer and go down with the second.
TEST_F(ViewModelAccount, DeletionTakesTheLinkDownWithoutALogoutAndARefusalKeepsItUp) {
    storeSignedIn();
    vm().startAccountSyncLoop();
    ASSERT_TRUE(waitFor([&] { return !vm().accountSyncedDevices().empty(); }));

    service.route("DELETE", "/v1/auth/me", FakeAccountService::error(FakeAccountService::ErrorShape::nestedMessage, 500, "稍后再试"));
    std::optional<bool> result;
    vm().deleteAccountSync([&](bool ok) { result = ok; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    // A message sent by the server is shown word for word, unlike the refusal with an empty body,
    // which shows the status.
    EXPECT_EQ(vm().accountSyncError(), QStringLiteral("稍后再试"));
    EXPECT_TRUE(vm().isAccountSignedIn());
    EXPECT_TRUE(vm().isAccountLoopRunning());

    service.route("DELETE", "/v1/auth/me", FakeAccountService::noContent());
    // Needed before the second try: with the old value still in place the wait would end at once
    // and the first result would be read again.
    result.reset();
    vm().deleteAccountSync([&](bool ok) { result = ok; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_FALSE(vm().isAccountSignedIn());
    EXPECT_FALSE(vm().isAccountLoopRunning());
    EXPECT_TRUE(vm().accountSyncedDevices().empty());
    EXPECT_EQ(cloudCalls().back(), "stopCloud");
    EXPECT_EQ(vm().config().accountSync.serverURL, service.baseURL());
    // The account is cleared locally without a logout request, and as with a sign-out the server
    // address stays.
    EXPECT_EQ(countRequests("POST /v1/auth/logout"), 0u);
    EXPECT_FALSE(vm().hasSkippedAccountLogin());
}

// Bad input has to be caught before the busy flag is set or a request is made, with done still
// called so that the caller can go on.
TEST_F(ViewModelAccount, InputChecksSendNothingAndSetNoBusyFlag) {
    const QString server = QString::fromStdString(service.baseURL());
    struct Case {
        // Common form for operations with different callbacks: where an operation reports a bool,
        // the case wraps done and drops the value.
        std::function<void(ZervaViewModel&, std::function<void()>)> run;
        QString error;
    };
    // Each input misses one rule: " " is empty once trimmed, "ab" has no @, "12345" has five
    // characters where six are required, a code of two spaces counts as missing, and ftp is not an
    // accepted scheme.
    const Case cases[] = {
        {[&](ZervaViewModel& m, auto done) { m.signInAccountSync(server, " ", "pw", "", "", false, done); },
         "请填写邮箱和密码"},
        {[&](ZervaViewModel& m, auto done) { m.signInAccountSync(server, "a@b", "", "", "", true, done); },
         "请填写邮箱和密码"},
        {[&](ZervaViewModel& m, auto done) { m.sendAccountEmailOTP(server, "ab", "register", [done](bool) { done(); }); },
         "请先填写有效邮箱"},
        {[&](ZervaViewModel& m, auto done) {
             m.resetAccountPassword(server, "a@b", "123456", "12345", [done](bool) { done(); });
         },
         "请填写邮箱、验证码和至少 6 位新密码"},
        {[&](ZervaViewModel& m, auto done) {
             m.resetAccountPassword(server, "a@b", "  ", "123456", [done](bool) { done(); });
         },
         "请填写邮箱、验证码和至少 6 位新密码"},
        {[&](ZervaViewModel& m, auto done) { m.signInAccountWithGoogle("ftp://x.test", done); }, "同步服务地址格式无效"},
    };
    for (const Case& c : cases) {
        // Clears the text of the case before; several cases expect the same message, and a
        // leftover would let one pass without setting it.
        vm().setAccountSyncError({});
        bool done = false;
        c.run(vm(), [&] { done = true; });
        // No events are processed between the call and this check, so done must run before the
        // operation returns.
        EXPECT_TRUE(done);
        EXPECT_EQ(vm().accountSyncError(), c.error);
        EXPECT_FALSE(vm().isAccountSyncBusy());
    }
    // The Google case has to fail on the address alone, before the browser is asked to open
    // anything.
    EXPECT_TRUE(opened.empty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(service.requests().empty());
}

// Walks one browser sign-in past callbacks that must be turned away, then accepts the right one
// exactly once. Each refusal has to leave the pending sign-in as it was.
TEST_F(ViewModelAccount, TheWebCallbackCountsOnlyWithTheStateOfThePendingSignIn) {
    const QUrl stray(QStringLiteral("zerva://auth/callback?access_token=a&refresh_token=r&state=x"));
    EXPECT_FALSE(vm().offerWebSignInCallback(stray)); // nothing pending

    bool done = false;
    // The trailing slash is deliberate input: the start path below must not get a double slash,
    // while the stored server address keeps the slash as it was given.
    vm().signInAccountWithGoogle(QString::fromStdString(service.baseURL() + "/"), [&] { done = true; });
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(vm().isWebSignInPending());
    EXPECT_TRUE(vm().isAccountSyncBusy());
    const QUrl start = opened.front();
    EXPECT_EQ(start.path(), QStringLiteral("/v1/auth/google/start"));
    const QUrlQuery query(start);
    EXPECT_EQ(query.queryItemValue("platform"), QStringLiteral("linux"));
    // The redirect address contains "://", which may be percent-encoded inside a query, so it is
    // compared in decoded form.
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), QStringLiteral("zerva://auth/callback"));
    const QString state = query.queryItemValue("state");
    // The state is what ties a callback to this sign-in, so it needs enough length not to be hit
    // by chance or by guessing.
    EXPECT_GE(state.size(), 32);

    const QString tokens = QStringLiteral("zerva://auth/callback?access_token=at-g&refresh_token=rt-g&email=g@x.test");
    EXPECT_FALSE(vm().offerWebSignInCallback(QUrl(tokens)));                        // no state
    // One extra character after the right state must be enough to refuse it; a comparison by
    // prefix would let this through.
    EXPECT_FALSE(vm().offerWebSignInCallback(QUrl(tokens + "&state=" + state + "0"))); // another state
    EXPECT_FALSE(vm().offerWebSignInCallback(QUrl("zerva://other?state=" + state)));  // not the callback
    // The turned-away callbacks must not use up the pending sign-in, or the genuine one below
    // would no longer be accepted.
    EXPECT_TRUE(vm().isWebSignInPending());
    EXPECT_FALSE(vm().isAccountSignedIn());

    // Set before the valid callback is offered, because accepting it makes the view model fetch
    // the profile with the new token.
    routeProfile("GET", "/v1/auth/me", profileJson("g@x.test"));
    EXPECT_TRUE(vm().offerWebSignInCallback(QUrl(tokens + "&state=" + state)));
    // Accepting a callback ends the pending state, so the identical URL finds nothing to match the
    // second time.
    EXPECT_FALSE(vm().offerWebSignInCallback(QUrl(tokens + "&state=" + state))); // only once
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(vm().isAccountSignedIn());
    EXPECT_EQ(vm().config().accountSync.accessToken, "at-g");
    EXPECT_EQ(vm().config().accountSync.serverURL, service.baseURL() + "/");
    // The user id is not in the callback URL; it comes from the fetched profile.
    EXPECT_EQ(vm().config().accountSync.userID, "u-1");
    EXPECT_FALSE(vm().isAccountSyncBusy());
    const auto lines = requestLines();
    ASSERT_GE(lines.size(), 2u);
    // The profile is fetched before the first heartbeat goes out.
    EXPECT_EQ(lines[0], "GET /v1/auth/me");
    EXPECT_EQ(lines[1], "PUT /v1/devices/heartbeat");
}

TEST_F(ViewModelAccount, WebCallbackOutcomes) {
    // A code with its own text comes first, then one that is appended to a general text, then a
    // callback that has an access token but no refresh token and so cannot sign in.
    const struct {
        const char* query;
        const char* error;
    } cases[] = {
        {"error=google_not_configured", "服务端尚未配置 Google OAuth 凭证"},
        {"error=access_denied", "Google 登录失败：access_denied"},
        {"access_token=only", "Google 登录未返回有效令牌"},
    };
    for (const auto& c : cases) {
        bool done = false;
        vm().signInAccountWithGoogle(QString::fromStdString(service.baseURL()), [&] { done = true; });
        // Each round starts a new sign-in and opens another URL, so the state has to be read from
        // the latest one.
        const QString state = QUrlQuery(opened.back()).queryItemValue("state");
        // True means that the callback belonged to the pending sign-in, not that the sign-in
        // worked; the failure shows in the error text. The outcome is settled without a request,
        // so done has run by the time this returns.
        EXPECT_TRUE(vm().offerWebSignInCallback(
            QUrl(QStringLiteral("zerva://auth/callback?") + c.query + "&state=" + state)));
        EXPECT_TRUE(done);
        EXPECT_EQ(vm().accountSyncError(), QString::fromUtf8(c.error)) << c.query;
        EXPECT_FALSE(vm().isAccountSyncBusy());
        EXPECT_FALSE(vm().isAccountSignedIn());
    }
    // Given up: silent, and a later callback is dropped.
    bool done = false;
    vm().signInAccountWithGoogle(QString::fromStdString(service.baseURL()), [&] { done = true; });
    const QString state = QUrlQuery(opened.back()).queryItemValue("state");
    // Cancelling calls done and lowers the busy flag at once. The state read above is still the
    // right one, so the refusal below is due to the cancelled sign-in alone.
    vm().cancelWebSignIn();
    EXPECT_TRUE(done);
    EXPECT_FALSE(vm().isAccountSyncBusy());
    EXPECT_FALSE(vm().offerWebSignInCallback(
        QUrl("zerva://auth/callback?access_token=a&refresh_token=r&state=" + state)));
    // Never answered: given up after the limit.
    done = false;
    vm().signInAccountWithGoogle(QString::fromStdString(service.baseURL()), [&] { done = true; });
    // The limit passes on the manual clock, so done runs inside advance() and no real waiting is
    // involved.
    scheduler->advance(ZervaViewModel::kWebSignInLimitMs);
    EXPECT_TRUE(done);
    EXPECT_FALSE(vm().isWebSignInPending());
}

TEST_F(ViewModelAccount, OperationsWhileSignedOutDoNothing) {
    int finished = 0;
    const auto one = [&] { ++finished; };
    // Operations that report a result must say false when there is no account, and must still call
    // back, so each call adds to the same counter.
    const auto flag = [&](bool ok) {
        EXPECT_FALSE(ok);
        ++finished;
    };
    vm().refreshAccountProfile(one);
    vm().refreshAccountSessions(one);
    vm().refreshAccountSecurityEvents(one);
    vm().revokeAccountSession("s", flag);
    vm().revokeOtherAccountSessions(one);
    vm().updateAccountProfile(QString("n"), std::nullopt, flag);
    vm().changeAccountEmail("a@b", "p", "1", flag);
    vm().unlinkAccountProvider("apple", flag);
    vm().changeAccountPassword("a", "b", flag);
    vm().removeSyncedDevice("d", one);
    vm().exportAccountDataWithSavePanel(one);
    vm().deleteAccountSync(flag);
    vm().sendAccountDeviceHeartbeat(one);
    // Seven calls through one and six through flag make 13. The count is read before any events
    // run, so every callback has to come within its own call.
    EXPECT_EQ(finished, 13);
    EXPECT_FALSE(vm().isAccountSyncBusy());
    // Signing out without an account still stops the cloud link and calls back, but sends no
    // logout, as the empty request list below confirms.
    vm().signOutAccountSync(one);
    EXPECT_EQ(finished, 14);
    EXPECT_EQ(cloudCalls(), std::vector<std::string>{"stopCloud"});
    QCoreApplication::processEvents();
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ViewModelAccount, SessionOperationsAndTheirNotices) {
    storeSignedIn();
    // Only the current flag and the id differ between the sessions, so the test can tell this
    // computer's own session from another.
    const auto session = [](const char* id, bool current) {
        return Json{{"id", id},          {"is_current", current}, {"device_label", "MacBook"},
                    {"client_ip", "1.2.3.4"}, {"user_agent", "ua"},  {"created_at", "2025-01-01T00:00:00Z"},
                    {"last_used_at", "2025-01-01T00:00:00Z"}, {"expires_at", "2025-02-01T00:00:00Z"}};
    };
    service.route("GET", "/v1/auth/sessions",
                  FakeAccountService::json(200, Json{{"sessions", {session("s-me", true), session("s-2", false)}}}.dump()));
    bool done = false;
    vm().refreshAccountSessions([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_EQ(vm().accountSessions().size(), 2u);

    service.route("DELETE", "/v1/auth/sessions/s-2", FakeAccountService::json(200, R"({"revoked_current":false})"));
    std::optional<bool> ok;
    vm().revokeAccountSession("s-2", [&](bool r) { ok = r; });
    ASSERT_TRUE(waitFor([&] { return ok.has_value(); }));
    EXPECT_TRUE(*ok);
    EXPECT_EQ(vm().accountStatusNotice(), QStringLiteral("已下线该设备会话"));
    ASSERT_EQ(vm().accountSessions().size(), 1u);
    // Still the one fetch from above: after a revocation the session is taken out of the local
    // list instead of loading the list again.
    EXPECT_EQ(countRequests("GET /v1/auth/sessions"), 1u);

    // A count of 0 has its own sentence, as nobody was signed out; any such number as 3 is put
    // into the text.
    for (const auto& [count, notice] : {std::pair{0, "当前没有其他在线设备"}, std::pair{3, "已下线其他 3 台设备"}}) {
        service.route("POST", "/v1/auth/sessions/revoke-others",
                      FakeAccountService::json(200, Json{{"revoked_count", count}}.dump()));
        done = false;
        vm().revokeOtherAccountSessions([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(vm().accountStatusNotice(), QString::fromUtf8(notice));
    }

    // Ending this computer's own session signs it out.
    service.route("DELETE", "/v1/auth/sessions/s-me", FakeAccountService::json(200, R"({"revoked_current":true})"));
    ok.reset();
    // Here the server answers that the current session was ended, so the result is the state after
    // a sign-out: no account, no sessions, cloud link stopped and the earlier notice gone.
    vm().revokeAccountSession("s-me", [&](bool r) { ok = r; });
    ASSERT_TRUE(waitFor([&] { return ok.has_value(); }));
    EXPECT_TRUE(*ok);
    EXPECT_FALSE(vm().isAccountSignedIn());
    EXPECT_TRUE(vm().accountSessions().empty());
    EXPECT_TRUE(vm().accountStatusNotice().isEmpty());
    EXPECT_EQ(cloudCalls().back(), "stopCloud");
}

TEST_F(ViewModelAccount, ProfileOperationsAndTheirTexts) {
    storeSignedIn({"apple"}, false);
    // Runs one operation to its end and returns its result. The wait uses EXPECT because ASSERT
    // cannot be used in a lambda that returns a value, and a result that never came counts as
    // false.
    const auto runBool = [&](auto start) {
        std::optional<bool> ok;
        start([&](bool r) { ok = r; });
        EXPECT_TRUE(waitFor([&] { return ok.has_value(); }));
        return ok.value_or(false);
    };

    // The answer is the same for each request below, whichever provider is named, and lists google
    // as the one still linked.
    routeProfile("POST", "/v1/auth/unlink-provider", profileJson("zoe@x.test", {"google"}));
    // Apple has a text of its own, while "weibo" gets the same one as Google, so the name in the
    // notice is not simply the id passed in.
    for (const auto& row : {std::pair{"apple", "已解绑 Apple 登录"}, std::pair{"google", "已解绑 Google 登录"},
                            std::pair{"weibo", "已解绑 Google 登录"}}) {
        EXPECT_TRUE(runBool([&](auto done) { vm().unlinkAccountProvider(row.first, done); }));
        EXPECT_EQ(vm().accountStatusNotice(), QString::fromUtf8(row.second));
    }
    // The stored list is taken from the server's profile and not worked out locally: google stays
    // although its unlinking was just requested.
    EXPECT_EQ(vm().config().accountSync.providers, std::vector<std::string>{"google"});

    // Back to an account without a password, so that the next step is the setting of a first one.
    vm().setConfig(vm().configStore()->update([](ZervaConfig& c) {
        c.accountSync.providers = {"apple"};
        c.accountSync.hasPassword = false;
    }));
    service.route("POST", "/v1/auth/change-password", FakeAccountService::json(200, "{}"));
    // The old password may be empty here because the account has none yet.
    EXPECT_TRUE(runBool([&](auto done) { vm().changeAccountPassword("", "newpass1", done); }));
    EXPECT_EQ(vm().accountStatusNotice(), QStringLiteral("登录密码已更新"));
    // The server answered only "{}", so these changes are made locally: "email" goes in front of
    // the existing "apple" and the password flag is set.
    EXPECT_EQ(vm().config().accountSync.providers, (std::vector<std::string>{"email", "apple"}));
    EXPECT_TRUE(vm().config().accountSync.hasPassword);

    routeProfile("PATCH", "/v1/auth/me", profileJson("zoe@x.test"));
    // No value means leave the name alone, while an empty string means clear the picture. The body
    // must therefore hold avatar_url and no display name at all.
    EXPECT_TRUE(runBool([&](auto done) { vm().updateAccountProfile(std::nullopt, QString(""), done); }));
    EXPECT_EQ(Json::parse(service.lastRequest().body), (Json{{"avatar_url", ""}}));
    EXPECT_EQ(vm().accountStatusNotice(), QStringLiteral("个人资料已更新"));

    routeProfile("POST", "/v1/auth/change-email", profileJson("new@x.test"));
    EXPECT_TRUE(runBool([&](auto done) { vm().changeAccountEmail(" New@X.test ", "pw", "123456", done); }));
    EXPECT_EQ(Json::parse(service.lastRequest().body)["new_email"], "new@x.test");
    EXPECT_EQ(vm().accountStatusNotice(), QStringLiteral("绑定邮箱已更新为 new@x.test"));
    EXPECT_EQ(vm().config().accountSync.email, "new@x.test");

    service.route("POST", "/v1/auth/change-password",
                  FakeAccountService::error(FakeAccountService::ErrorShape::nestedMessage, 400, "当前密码不正确"));
    EXPECT_FALSE(runBool([&](auto done) { vm().changeAccountPassword("bad", "newpass2", done); }));
    EXPECT_EQ(vm().accountSyncError(), QStringLiteral("当前密码不正确"));
    EXPECT_FALSE(vm().isAccountSyncBusy());
    // Neither token ever reaches a text the views show.
    EXPECT_FALSE(vm().accountSyncError().contains(kToken));
}

TEST_F(ViewModelAccount, DevicesAndExport) {
    storeSignedIn();
    bool done = false;
    vm().sendAccountDeviceHeartbeat([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_EQ(vm().accountSyncedDevices().size(), 1u);

    // The first removal is refused, and the device must stay in the local list; it leaves the list
    // only when the server has accepted the removal.
    service.route("DELETE", "/v1/devices/d-1", FakeAccountService::error(FakeAccountService::ErrorShape::nestedMessage, 404, "设备不存在"));
    done = false;
    vm().removeSyncedDevice("d-1", [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(vm().accountSyncError(), QStringLiteral("设备不存在"));
    EXPECT_EQ(vm().accountSyncedDevices().size(), 1u);
    service.route("DELETE", "/v1/devices/d-1", FakeAccountService::noContent());
    done = false;
    vm().removeSyncedDevice("d-1", [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(vm().accountSyncedDevices().empty());

    service.route("GET", "/v1/auth/export", FakeAccountService::json(200, R"({"b":1,"a":2})"));
    exportPath = QString::fromStdString((home.path() / "out.json").string());
    done = false;
    vm().exportAccountDataWithSavePanel([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(proposedName.startsWith("pylon-account-export-"));
    EXPECT_EQ(vm().accountStatusNotice(), QStringLiteral("已导出账号数据到 out.json"));
    QFile written(exportPath);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Parsed before comparing, so the order of keys and the layout of the file do not matter.
    EXPECT_EQ(Json::parse(written.readAll().toStdString()), (Json{{"a", 2}, {"b", 1}}));
    // The export holds personal data, so neither the group nor others may have read permission:
    // the mask must leave no bit set.
    EXPECT_EQ(written.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

    exportPath.clear(); // cancelled
    // The successful export left a notice; without clearing it the check that a cancelled one
    // stays silent could not pass.
    vm().setAccountStatusNotice({});
    done = false;
    vm().exportAccountDataWithSavePanel([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(vm().accountStatusNotice().isEmpty());
    EXPECT_FALSE(vm().isAccountSyncBusy());

    // Every part is padded with zeros: 2 January 2025 at 3:04 becomes 20250102-0304.
    EXPECT_EQ(ZervaViewModel::exportFileName(QDateTime(QDate(2025, 1, 2), QTime(3, 4))),
              QStringLiteral("pylon-account-export-20250102-0304.json"));
}

TEST(AccountDeviceRecord, CandidateHostsAndAgents) {
    NATTraversalStatus nat = NATTraversalStatus::idle(18787, Dates::now());
    // With no network address to offer, the loopback address is the only candidate.
    EXPECT_EQ(accountCandidateHosts(nat, {}, 18787), std::vector<std::string>{"http://127.0.0.1:18787"});
    const std::vector<NetworkAddressInfo> lan = {{"eth0", "192.168.1.5", false}, {"wg0", "10.0.0.2", false}};
    // Once there are LAN addresses, each gives one URL with the port, in the order of the list,
    // and loopback is left out.
    EXPECT_EQ(accountCandidateHosts(nat, lan, 18787),
              (std::vector<std::string>{"http://192.168.1.5:18787", "http://10.0.0.2:18787"}));

    ZervaConfig config;
    config.enableBuiltInAgentAndChatUI = true;
    ASSERT_GE(config.agents.size(), 2u);
    config.agents.resize(2);
    config.agents[0].enabled = true;
    config.agents[1].enabled = false;
    RemoteTargetProfile ssh, local;
    ssh.id = "t-ssh";
    ssh.label = "Build box";
    ssh.transport = RemoteTargetProfile::TransportKind::ssh;
    local.id = "t-local";
    local.transport = RemoteTargetProfile::TransportKind::local;
    // The local target comes first on purpose of the check below: it must add no entry of its own,
    // so the ssh target has to follow the agent directly.
    config.agents[0].remoteTargets = {local, ssh};
    const SyncedDeviceRecord record = accountDeviceRecord(config, nat, lan, Dates::now());
    EXPECT_EQ(record.pylonID, config.pylonID);
    // The device id is the pylon id in lower case, while pylonID itself is passed on unchanged.
    EXPECT_EQ(QString::fromStdString(record.deviceID), QString::fromStdString(config.pylonID).toLower());
    EXPECT_EQ(record.platform, "Linux");
    EXPECT_EQ(record.e2eePublicKey, config.e2eePublicKeyBase64());
    // Two entries come from one agent: the enabled one itself with an empty target id, then the
    // same list's entry for its ssh target. The disabled agent and the local target add none.
    ASSERT_EQ(record.agents.size(), 2u);
    EXPECT_EQ(record.agents[0].id, config.agents[0].id);
    EXPECT_EQ(record.agents[0].remoteTargetID, "");
    EXPECT_EQ(record.agents[1].remoteTargetID, "t-ssh");
    EXPECT_EQ(record.agents[1].remoteTargetName, "Build box");
}

} // namespace
} // namespace zerva
