// The sign-in gate and the account sheet's four tabs over the real view model and the fake account service:
// a sign-in through the gate's fields, the tabs' contents and confirmations, no token in any text shown,
// and screenshots of each screen (gallery/zerva_account_*.png beside the test program) for review.
#include "app/presenters/SidebarModel.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/viewmodel/PairingQRImageProvider.hpp"
#include "app/support/FakeUpdateService.hpp"
#include "app/support/ManualScheduler.hpp"
#include "app/support/QmlScene.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/FakeAccountService.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QBuffer>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QSignalSpy>
#include <cmath>
#include <functional>

namespace zerva {
namespace {

using test::QmlScene;
using test::TestViewModel;
using test::waitFor;
using testing::FakeAccountService;

// The Loader stays inactive until vm is set, so LoginGate is built only once it has a view model;
// tests create the scene first and assign vm afterwards. The dismissed property records the gate's
// signal, so a test can poll it. ZervaPaper.dark is written from a change handler, not bound, so
// it changes only when darkMode really changes.
const char* kGateScene = R"(
Item {
    id: host
    width: 640
    height: 720
    property var vm: null
    property bool dismissed: false
    property bool darkMode: false
    onDarkModeChanged: ZervaPaper.dark = darkMode
    Loader {
        anchors.fill: parent
        active: host.vm !== null
        sourceComponent: Component { LoginGate { vm: host.vm; dark: host.darkMode; isSheet: false; onDismissed: host.dismissed = true } }
    }
})";

// Works as the gate's host does, but around AccountManageSheet. Since setting vm is what builds
// the sheet, a test that wants the signed-in sheet calls signIn() before it assigns vm.
const char* kSheetScene = R"(
Item {
    id: host
    width: 780
    height: 600
    property var vm: null
    property bool dismissed: false
    property bool darkMode: false
    onDarkModeChanged: ZervaPaper.dark = darkMode
    Loader {
        anchors.fill: parent
        active: host.vm !== null
        sourceComponent: Component { AccountManageSheet { vm: host.vm; dark: host.darkMode; onDismissed: host.dismissed = true } }
    }
})";

// Every text the tree shows.
void collectTexts(QQuickItem* item, QStringList& texts) {
    // Going by the property and not by type takes in labels, buttons and input fields alike;
    // property() gives an invalid QVariant for an item that has no text.
    const QVariant text = item->property("text");
    // isVisible() is also false when an ancestor is hidden, so text on a closed tab or dialog is
    // left out although the walk still passes through it.
    if (text.isValid() && item->isVisible()) texts << text.toString();
    for (QQuickItem* child : item->childItems())
        collectTexts(child, texts);
}

// The constructor gives the fake service its answers but points no client at it. A test connects
// the two either with signIn(), which writes the service's address into the config, or by setting
// the gate's serverInput. GoogleTest builds a new fixture for each test, so a route replaced in
// one test does not reach the next.
class AccountScreens : public test::ViewModelTest {
protected:
    AccountScreens() {
        // The seams must be in place before a test starts a web sign-in: the address then lands in
        // opened and no real browser starts. The same scheduler later goes to AccountWindow's
        // SidebarModel, and no test here advances it.
        ZervaViewModel::AccountSeams seams;
        seams.scheduler = scheduler;
        seams.openBrowser = [this](const QUrl& url) { opened.push_back(url); };
        t.vm->setAccountSeams(seams);
        // QImage::save() does not create directories, so the gallery has to exist before the first
        // screenshot. mkpath(".") creates the directory that out itself names and succeeds if it
        // is already there.
        out = QDir(QDir(QCoreApplication::applicationDirPath()).filePath("gallery"));
        out.mkpath(".");
        // Both the login and the profile route return this account. Apple is linked beside a
        // password because the security tab test needs an Apple row it can offer to unlink. The id
        // matters as well: signIn() does not write it, so its appearance in the config shows that
        // a profile answer was taken over.
        const Json user = {{"id", "u-7f3a"},          {"email", "zoe@zerva.test"}, {"display_name", "Zoe"},
                           {"avatar_url", ""},        {"providers", {"email", "apple"}},
                           {"has_password", true},    {"email_verified", true},
                           {"created_at", "2025-04-02T08:00:00Z"}};
        service.route("GET", "/v1/auth/me", FakeAccountService::json(200, Json{{"user", user}}.dump()));
        // These tokens are the strings signIn() writes too, and expectNoSecretShown() searches for
        // them, so a changed value has to be changed in all three places.
        service.route("POST", "/v1/auth/login",
                      FakeAccountService::json(200, Json{{"user", user}, {"access_token", "at-secret-9"},
                                                         {"refresh_token", "rt-secret-9"}}.dump()));
        // Sessions differ only in id, label and is_current, the parts the devices tab is tested
        // on.
        const auto session = [](const char* id, const char* label, bool current) {
            return Json{{"id", id},           {"is_current", current}, {"device_label", label},
                        {"client_ip", "10.0.0.8"}, {"user_agent", "ua"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"last_used_at", "2026-01-01T00:00:00Z"},
                        {"expires_at", "2027-01-01T00:00:00Z"}};
        };
        // One current session and two others give the numbers the devices tab must show: 3
        // sessions in the heading and 2 on the button that signs out the others. Adding a session
        // here changes both expected texts.
        service.route("GET", "/v1/auth/sessions",
                      FakeAccountService::json(200, Json{{"sessions", {session("s-1", "MacBook Pro", true),
                                                                      session("s-2", "iPhone 15", false),
                                                                      session("s-3", "iPad", false)}}}
                                                        .dump()));
        // The sheet test waits until two events have arrived and expects （2） in the heading. One
        // event succeeded with an address and the other failed with an empty one, so rows of both
        // kinds are built.
        service.route("GET", "/v1/auth/security-events",
                      FakeAccountService::json(200, Json{{"events",
                                                          {{{"id", "e1"}, {"ts", "2026-01-02T03:04:05Z"},
                                                            {"action", "auth.login"}, {"target", ""},
                                                            {"ip", "1.2.3.4"}, {"status", "ok"}},
                                                           {{"id", "e2"}, {"ts", "2026-01-03T03:04:05Z"},
                                                            {"action", "auth.login"}, {"target", ""},
                                                            {"ip", ""}, {"status", "failed"}}}}}
                                                        .dump()));
        // An empty object is enough of an answer here: signIn() only waits for the heartbeat's
        // completion callback and reads nothing from the body.
        service.route("PUT", "/v1/devices/heartbeat", FakeAccountService::json(200, "{}"));
        // The pairing token and the public key are here so that the devices tab has something it
        // must not show in full. The key's first six and last four characters form the fingerprint
        // the tab test expects, MCowBQ…dHM=.
        const Json device = {{"deviceID", "d-1"},   {"pylonID", "D-1"},   {"deviceName", "workstation"},
                             {"platform", "Linux"}, {"candidateHosts", {"http://10.0.0.8:18787"}},
                             {"pairingToken", "pt-secret-9"},
                             {"e2eePublicKey", "MCbfFBRYD3XtBeUCr1WiycT1LWtleS1mb3ItdGVzdHM="},
                             {"agents", Json::array()}, {"online", true}, {"lastSeenAt", "2026-01-01T00:00:00Z"}};
        service.route("GET", "/v1/devices", FakeAccountService::json(200, Json{{"devices", {device}}}.dump()));
    }
    // Writes a signed-in account straight into the config and sends no login request. The result
    // of the store's update goes on to setConfig(), so the stored config and the view model's
    // agree. A failed ASSERT in here leaves only this helper; the calling test runs on.
    void signIn() {
        t.vm->setConfig(t.vm->configStore()->update([&](ZervaConfig& config) {
            config.accountSync.serverURL = service.baseURL();
            config.accountSync.email = "zoe@zerva.test";
            config.accountSync.displayName = "Zoe";
            config.accountSync.accessToken = "at-secret-9";
            config.accountSync.refreshToken = "rt-secret-9";
        }));
        bool done = false;
        // The heartbeat goes to the service at the address just written, so waiting for its
        // callback also proves that the view model uses the new account settings before the test
        // goes on.
        t.vm->sendAccountDeviceHeartbeat([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    // Pending events run first, so that changes made just before the call are in the picture. The
    // name fills the gap in the file name: "gate_login" is saved as zerva_account_gate_login.png,
    // and a name used twice overwrites the earlier picture.
    void save(QmlScene& scene, const char* name) {
        QCoreApplication::processEvents();
        const QImage image = scene.grab();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(out.filePath(QString("zerva_account_%1.png").arg(name))));
    }
    // Covers only what is visible at the moment of the call, so it has to be called again after
    // another tab is opened. A secret inside a longer text counts as shown, since contains() looks
    // for a part. For the key a 24-character beginning is searched, which the fingerprint with its
    // first six characters does not match.
    void expectNoSecretShown(QmlScene& scene) {
        QStringList texts;
        collectTexts(scene.root(), texts);
        for (const QString& text : texts)
            for (const char* secret : {"at-secret-9", "rt-secret-9", "pt-secret-9", "MCbfFBRYD3XtBeUCr1WiycT1"})
                EXPECT_FALSE(text.contains(secret)) << text.toStdString();
    }

    // Declared before t and therefore destroyed after it, so the service is still there while the
    // view model is torn down.
    FakeAccountService service;
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    TestViewModel t;
    QDir out;
    // Addresses the view model asked to open in a browser, in order; the web sign-in test expects
    // exactly one.
    std::vector<QUrl> opened;
};

TEST_F(AccountScreens, TheGateSignsInThroughItsFields) {
    QmlScene scene(kGateScene, QSize(640, 720));
    ASSERT_NE(scene.root(), nullptr);
    scene.root()->setProperty("vm", QVariant::fromValue<QObject*>(t.vm.get()));
    QQuickItem* gate = nullptr;
    // The predicate both looks the gate up and stores it, so the pointer is set once the wait
    // succeeds. The other gate tests use the same pattern, because the gate exists only after the
    // Loader has built it.
    ASSERT_TRUE(waitFor([&] { return (gate = scene.item("loginGateView")) != nullptr; }));
    EXPECT_EQ(gate->property("serverInput").toString(), "https://api.zerva.app");
    save(scene, "gate_login");
    scene.root()->setProperty("darkMode", true);
    save(scene, "gate_login_dark");
    scene.root()->setProperty("darkMode", false);
    EXPECT_NE(scene.item("gateSkip"), nullptr);

    scene.click(scene.item("gateToggle"));
    EXPECT_TRUE(gate->property("isRegisterMode").toBool());
    EXPECT_TRUE(scene.item("gateNickname")->isVisible());
    // The two passwords differ on purpose, so the register screenshot shows the form with a
    // confirmation that does not match.
    gate->setProperty("passwordInput", "secret1");
    gate->setProperty("confirmPasswordInput", "secret2");
    QCoreApplication::processEvents();
    save(scene, "gate_register");
    // The link works as a toggle: the first click opens the reset form for its screenshot, the
    // second leaves it. The gate must then be back at signing in and not at registering, although
    // it was in register mode before.
    scene.click(scene.item("gateResetLink"));
    save(scene, "gate_reset");
    scene.click(scene.item("gateResetLink"));
    EXPECT_FALSE(gate->property("isRegisterMode").toBool());

    gate->setProperty("serverInput", QString::fromStdString(service.baseURL()));
    gate->setProperty("emailInput", " Zoe@Zerva.test ");
    gate->setProperty("passwordInput", "secret1");
    scene.click(scene.item("gateSubmit"));
    ASSERT_TRUE(waitFor([&] { return scene.root()->property("dismissed").toBool(); }));
    EXPECT_TRUE(t.vm->isAccountSignedIn());
    // The first request is read and not the last, because a completed sign-in can be followed by
    // further requests.
    EXPECT_EQ(Json::parse(service.requests().front().body)["email"], "zoe@zerva.test");
}

// By the keyboard alone: a click in 邮箱, the address, Tab, the password (masked, in its own field), Tab to
// the button, Return.
TEST_F(AccountScreens, TheGateTabsFromTheEmailToThePasswordToTheButton) {
    QmlScene scene(kGateScene, QSize(640, 720));
    scene.root()->setProperty("vm", QVariant::fromValue<QObject*>(t.vm.get()));
    QQuickItem* gate = nullptr;
    ASSERT_TRUE(waitFor([&] { return (gate = scene.item("loginGateView")) != nullptr; }));
    // Only the server address is set through the property. The email and password have to arrive
    // by key presses, which is what this test is about.
    gate->setProperty("serverInput", QString::fromStdString(service.baseURL()));
    // The lookup starts from the outer field, because fieldInput names a part inside it and not
    // one particular field of the gate.
    QQuickItem* email = scene.item(scene.item("gateEmail"), "fieldInput");
    QQuickItem* password = scene.item(scene.item("gatePassword"), "passwordInput");
    scene.click(scene.item("gateServer"));
    ASSERT_TRUE(scene.item("gateServerPopover")->isVisible());
    scene.press(Qt::Key_Escape);
    EXPECT_FALSE(scene.item("gateServerPopover")->isVisible()) << "Esc closes the server popover";
    ASSERT_NE(email, nullptr);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(scene.typeInto(email, "zoe@zerva.test"), email);
    scene.press(Qt::Key_Tab);
    // Focus sits on the inner passwordInput, while the focus ring belongs to the outer
    // gatePassword, so the two checks look at different items.
    EXPECT_EQ(scene.focused(), password);
    EXPECT_TRUE(QmlScene::ringShown(scene.item("gatePassword"))) << "a field reached by Tab shows it";
    scene.type("secret1");
    // The other tests set emailInput and passwordInput directly. This shows that typed text
    // arrives in those same properties, so their shortcut stands for real input.
    EXPECT_EQ(gate->property("emailInput").toString(), "zoe@zerva.test");
    EXPECT_EQ(gate->property("passwordInput").toString(), "secret1");
    // In a text input, text keeps what was typed and displayText is what is drawn, so masking
    // shows up only in the second.
    EXPECT_NE(password->property("displayText").toString(), "secret1") << "masked";
    scene.press(Qt::Key_Tab);
    // The single Tab above must have reached the button already; the 0 leaves no further Tab to
    // get there, so an eye button that took focus would fail here.
    ASSERT_TRUE(scene.tabTo(scene.item("gateSubmit"), 0)) << "the button comes next, the eye is no stop";
    EXPECT_TRUE(QmlScene::ringShown(scene.item("gateSubmit")));
    scene.press(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return scene.root()->property("dismissed").toBool(); }));
    EXPECT_TRUE(t.vm->isAccountSignedIn());
}

TEST_F(AccountScreens, TheGateShowsTheErrorOfAFailedSignIn) {
    // Takes the place of the fixture's successful login route and so has to be set before the
    // click. The message is nested in the error body, and the gate must show exactly that message,
    // with no status code or prefix.
    service.route("POST", "/v1/auth/login",
                  FakeAccountService::error(FakeAccountService::ErrorShape::nestedMessage, 401, "邮箱或密码错误"));
    QmlScene scene(kGateScene, QSize(640, 720));
    scene.root()->setProperty("vm", QVariant::fromValue<QObject*>(t.vm.get()));
    QQuickItem* gate = nullptr;
    ASSERT_TRUE(waitFor([&] { return (gate = scene.item("loginGateView")) != nullptr; }));
    gate->setProperty("serverInput", QString::fromStdString(service.baseURL()));
    gate->setProperty("emailInput", "zoe@zerva.test");
    gate->setProperty("passwordInput", "wrong-1");
    scene.click(scene.item("gateSubmit"));
    // Both conditions are needed: before the request starts the view model is not busy either, and
    // only the error text shows that the answer has been handled.
    ASSERT_TRUE(waitFor([&] { return !t.vm->isAccountSyncBusy() && !t.vm->accountSyncError().isEmpty(); }));
    EXPECT_TRUE(scene.item("gateError")->isVisible());
    EXPECT_EQ(scene.item("gateError")->property("text").toString(), QStringLiteral("邮箱或密码错误"));
    EXPECT_FALSE(scene.root()->property("dismissed").toBool());
    save(scene, "gate_error");
}

TEST_F(AccountScreens, TheGateResetsAPasswordAndStartsAWebSignIn) {
    QmlScene scene(kGateScene, QSize(640, 720));
    scene.root()->setProperty("vm", QVariant::fromValue<QObject*>(t.vm.get()));
    QQuickItem* gate = nullptr;
    ASSERT_TRUE(waitFor([&] { return (gate = scene.item("loginGateView")) != nullptr; }));
    gate->setProperty("serverInput", QString::fromStdString(service.baseURL()));
    scene.click(scene.item("gateResetLink"));
    gate->setProperty("emailInput", "zoe@zerva.test");

    service.route("POST", "/v1/auth/send-otp",
                  FakeAccountService::error(FakeAccountService::ErrorShape::nestedMessage, 429, "请求过于频繁"));
    // The note is planted by hand so that there is something to clear. Without it the check for an
    // empty note below would pass even if a failure left the note alone.
    gate->setProperty("otpStatusNote", "验证码已发送到邮箱");
    scene.click(scene.item("gateSendCode"));
    ASSERT_TRUE(waitFor([&] { return !t.vm->accountSyncError().isEmpty(); }));
    EXPECT_EQ(gate->property("otpStatusNote").toString(), "") << "a failed request clears the green note";
    // The code request must carry the purpose of the open form; a code asked for in reset mode is
    // one for resetting the password.
    EXPECT_EQ(Json::parse(service.lastRequest().body)["purpose"], "reset_password");

    service.route("POST", "/v1/auth/reset-password", FakeAccountService::json(200, "{}"));
    gate->setProperty("otpInput", "123456");
    gate->setProperty("passwordInput", "newpass1");
    scene.click(scene.item("gateSubmit"));
    // Leaving reset mode is the sign of success. The used code is cleared, but the new password
    // stays in its field, so the user can sign in with it at once; the reset by itself signs no
    // one in.
    ASSERT_TRUE(waitFor([&] { return !gate->property("isResetPasswordMode").toBool(); }));
    EXPECT_EQ(gate->property("otpStatusNote").toString(), QStringLiteral("密码已重置，请使用新密码登录"));
    EXPECT_EQ(gate->property("otpInput").toString(), "");
    EXPECT_EQ(gate->property("passwordInput").toString(), "newpass1");
    EXPECT_FALSE(t.vm->isAccountSignedIn());

    scene.click(scene.item("gateGoogle"));
    // With the browser seam in place the click only records the address, so the sign-in stays
    // pending for the screenshot. Cancelling must clear the busy state as well as the pending one,
    // or the gate would stay blocked.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(t.vm->isWebSignInPending());
    QCoreApplication::processEvents();
    save(scene, "gate_web_pending");
    scene.click(scene.item("gateCancelWeb"));
    EXPECT_FALSE(t.vm->isWebSignInPending());
    EXPECT_FALSE(t.vm->isAccountSyncBusy());
}

TEST_F(AccountScreens, TheSheetsFourTabs) {
    signIn();
    QmlScene scene(kSheetScene, QSize(780, 600));
    scene.root()->setProperty("vm", QVariant::fromValue<QObject*>(t.vm.get()));
    // Events and profile come from different routes and can arrive in either order, so each gets
    // its own wait before texts are read and pictures taken.
    ASSERT_TRUE(waitFor([&] { return t.vm->accountSecurityEvents().size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return t.vm->config().accountSync.userID == "u-7f3a"; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(scene.item("railName")->property("text").toString(), "Zoe");
    save(scene, "profile");
    scene.root()->setProperty("darkMode", true);
    save(scene, "profile_dark");
    scene.root()->setProperty("darkMode", false);
    expectNoSecretShown(scene);

    scene.click(scene.item("accountTab-security"));
    ASSERT_NE(scene.item("accountSecurityTab"), nullptr);
    EXPECT_EQ(scene.item("eventsHeading")->property("text").toString(), QStringLiteral("最近安全活动（2）"));
    // Apple and a password: unlinking Apple is safe, and asks first.
    QQuickItem* unlink = scene.item("unlink-apple");
    ASSERT_NE(unlink, nullptr);
    scene.click(unlink);
    // The confirmation is cancelled and not accepted, since the fixture has no route for
    // unlinking. What is tested is that a click on unlink asks first and that cancelling closes
    // the question.
    QQuickItem* confirm = scene.item("unlinkConfirm");
    ASSERT_TRUE(confirm->isVisible());
    EXPECT_EQ(confirm->property("title").toString(), QStringLiteral("解绑 Apple ID？"));
    scene.click(scene.item(confirm, "confirmCancel"));
    EXPECT_FALSE(confirm->isVisible());
    save(scene, "security");

    scene.click(scene.item("accountTab-devices"));
    EXPECT_EQ(scene.item("sessionsHeading")->property("text").toString(), QStringLiteral("在线登录会话（3）"));
    EXPECT_EQ(scene.item("revokeOthers")->property("text").toString(), QStringLiteral("下线其他全部设备（2）"));
    // The current session's button exists but is hidden, so a user cannot sign out this session
    // from the list by mistake. The pointer is asserted first because the next line dereferences
    // it.
    ASSERT_NE(scene.item("revoke-s-1"), nullptr);
    EXPECT_FALSE(scene.item("revoke-s-1")->isVisible());
    EXPECT_EQ(scene.item("fingerprint")->property("text").toString(), QStringLiteral("E2EE 公钥指纹 · MCowBQ…dHM="));
    save(scene, "devices");
    // Repeated here because this tab is the one that shows the device with the pairing token and
    // the key.
    expectNoSecretShown(scene);
    scene.click(scene.item("removeDevice-d-1"));
    EXPECT_EQ(scene.item("removeDeviceConfirm")->property("title").toString(), QStringLiteral("移除设备「workstation」？"));
    // The route for listing devices still returns d-1, so the list can become empty only because
    // the view model itself drops the device after the deletion.
    service.route("DELETE", "/v1/devices/d-1", FakeAccountService::noContent());
    scene.click(scene.item(scene.item("removeDeviceConfirm"), "confirmAccept"));
    ASSERT_TRUE(waitFor([&] { return t.vm->accountSyncedDevices().empty(); }));

    scene.click(scene.item("accountTab-dataPrivacy"));
    QQuickItem* data = scene.item("accountDataTab");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(scene.item("serviceHost")->property("text").toString(), "127.0.0.1");
    // The first click comes while the confirmation text is empty and must open nothing. The text
    // then set, " delete ", shows that surrounding spaces and letter case are ignored when it is
    // compared with DELETE.
    scene.click(scene.item("deleteAccount"));
    EXPECT_FALSE(scene.item("deleteConfirm")->isVisible()) << "locked until DELETE is typed";
    scene.item("accountManageSheet")->setProperty("deleteConfirmText", " delete ");
    QCoreApplication::processEvents();
    save(scene, "data");
    scene.click(scene.item("deleteAccount"));
    ASSERT_TRUE(scene.item("deleteConfirm")->isVisible());
    service.route("DELETE", "/v1/auth/me", FakeAccountService::noContent());
    scene.click(scene.item(scene.item("deleteConfirm"), "confirmAccept"));
    // Deleting the account has to end in both effects: the sheet asks to be closed, and the view
    // model no longer counts as signed in.
    ASSERT_TRUE(waitFor([&] { return scene.root()->property("dismissed").toBool(); }));
    EXPECT_FALSE(t.vm->isAccountSignedIn());
}

// The main window's split view with its sheets, over the fixture's view model and a sidebar presenter, at
// the window's default size: offscreen with the other tests, and in a real X window under Xvfb
// (app.window_tour runs the tests of this name there).
class AccountWindow : public AccountScreens {
protected:
    // This body runs after all members are initialised, so the engine of scene exists here. The
    // provider must be registered before a page asks for the pairing image, and the engine takes
    // ownership of it.
    AccountWindow() {
        scene.engine().addImageProvider(QString::fromLatin1(PairingQRImageProvider::kProviderID),
                                        t.vm->makeQRImageProvider());
    }
    // Declared before scene, because the scene receives its address on creation and must be
    // destroyed before it.
    SidebarModel shell{t.vm.get(), std::make_shared<test::FakeUpdateService>(), scheduler};
    // The overview (with the pairing image) is made once the scene's engine serves the image.
    bool startsOnAgents = [this] {
        // Members are initialised in declaration order, so this runs after t exists but before
        // scene is built, and the split view starts on the agents page. Placed below scene, it
        // would come too late to keep the overview from being built first. The returned value
        // serves only to make this a member initialiser.
        t.vm->setSelectedTab(ZervaViewModel::rawValue(ZervaViewModel::SidebarTab::agents));
        return true;
    }();
    QmlScene scene{"MainSplitView {}",
                   {{"vm", QVariant::fromValue<QObject*>(t.vm.get())}, {"shell", QVariant::fromValue<QObject*>(&shell)}},
                   QSize(1120, 714), false};

    // Waits for the window to draw what changed (bounded; no frame is no failure).
    void frame() {
        // The spy is connected before update() asks for a frame, so a frame swapped right away is
        // not missed. The result of wait() is ignored on purpose.
        QSignalSpy drawn(&scene.window(), &QQuickWindow::frameSwapped);
        scene.window().update();
        drawn.wait(3000);
        QCoreApplication::processEvents();
    }
    int shownCount(const char* name) { return static_cast<int>(scene.shownItems(name).size()); }
    // The separators shown within `within`: the shared hairline and the named thin lines.
    std::vector<QQuickItem*> separators(QQuickItem* within) {
        std::vector<QQuickItem*> out;
        // A std::function is used because the lambda calls itself. It stops at a hidden item, and
        // so skips everything below it. Class names are matched by their beginning, since the QML
        // engine appends a suffix to the names of types defined in QML.
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (!item->isVisible()) return;
            const QString type = QString::fromLatin1(item->metaObject()->className());
            if (type.startsWith("ZervaHairline") || item->objectName() == "orLine" ||
                item->objectName() == "sidebarDivider")
                out.push_back(item);
            for (QQuickItem* child : item->childItems()) walk(child);
        };
        walk(within);
        return out;
    }
    // Whether a thin line left pixels: across its thickness, at its middle, a pixel differs from the
    // pixel three beyond each side of it.
    static bool drawn(const QImage& image, QQuickItem* line) {
        const QRectF r = line->mapRectToScene(QRectF(0, 0, line->width(), line->height()));
        const bool vertical = r.height() > r.width();
        const int along = static_cast<int>(vertical ? r.center().y() : r.center().x());
        const int from = static_cast<int>(std::floor(vertical ? r.left() : r.top()));
        const int to = static_cast<int>(std::ceil(vertical ? r.right() : r.bottom()));
        const auto at = [&](int across) { return vertical ? image.pixel(across, along) : image.pixel(along, across); };
        for (int across = from; across <= to; ++across)
            if (at(across) != at(from - 3) && at(across) != at(to + 3)) return true;
        return false;
    }
    void expectSeparatorsDrawn(const char* within) {
        frame();
        QQuickItem* root = scene.shownItem(within);
        ASSERT_NE(root, nullptr) << within;
        const QImage image = scene.grab();
        const std::vector<QQuickItem*> lines = separators(root);
        // An empty list would let the loop below pass without checking a single line, so finding
        // no separator is a failure too.
        EXPECT_FALSE(lines.empty()) << within;
        for (QQuickItem* line : lines)
            EXPECT_TRUE(drawn(image, line)) << within << ": " << line->metaObject()->className() << " at "
                                            << line->mapToScene(QPointF()).y();
    }
};

// At 1x every separator is a whole pixel somewhere: none falls between the pixels.
TEST_F(AccountWindow, SeparatorsShowAtOneTimes) {
    t.vm->setHasSkippedAccountLogin(true);
    // The split view fades in over the gate.
    ASSERT_TRUE(waitFor([&] {
        // Opacity must be exactly 1 and the gate gone, because a picture taken during the fade
        // would mix the colours of both.
        QQuickItem* split = scene.shownItem("splitView");
        return split != nullptr && split->opacity() == 1 && scene.shownItem("loginGate") == nullptr;
    }));
    expectSeparatorsDrawn("sidebar");
    ASSERT_TRUE(drawn(scene.grab(), scene.shownItem("sidebarDivider")));
    shell.setShowSettingsSheet(true);
    expectSeparatorsDrawn("settingsSheet");
    shell.setShowSettingsSheet(false);
    shell.setShowAccountSheet(true);
    expectSeparatorsDrawn("accountSheet");
    // No account is signed in here, so the account sheet shows a gate of its own. The window's
    // gate is already gone, and the two lines counted are therefore the sheet's.
    EXPECT_EQ(scene.shownItems("orLine").size(), 2u) << "the gate's two lines beside 或 are among them";
}

// The paper under the split view is drawn only while something of the window below can show: under the
// gate and the fade. Once the split view is fully shown, its sidebar, divider and page background cover
// every pixel: on a window of another colour it looks the same without the paper as over it.
TEST_F(AccountWindow, TheShownSplitViewCoversTheWholeWindowWithoutThePaperUnderIt) {
    // Looked up while it is still shown and kept as a pointer, because later the test has to reach
    // it when it is hidden.
    QQuickItem* underlay = scene.item("paperUnderlay");
    ASSERT_NE(underlay, nullptr);
    EXPECT_TRUE(underlay->isVisible()) << "under the gate";
    t.vm->setHasSkippedAccountLogin(true);
    ASSERT_TRUE(waitFor([&] {
        QQuickItem* split = scene.shownItem("splitView");
        return split != nullptr && split->opacity() == 1 && scene.shownItem("loginGate") == nullptr;
    }));
    EXPECT_FALSE(underlay->isVisible()) << "covered";
    // Where the split view leaves a pixel open, the first picture shows magenta and the second the
    // paper, so a gap becomes a difference. Both are converted to one format so that their pixel
    // values can be compared.
    scene.window().setColor(Qt::magenta);
    const QImage alone = scene.grab().convertToFormat(QImage::Format_ARGB32);
    underlay->setVisible(true);
    const QImage over = scene.grab().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(alone.size(), over.size());
    int differing = 0;
    QPoint first(-1, -1);
    // The count rises only on a differing pixel, and the test for 0 happens before the increment,
    // so first keeps the first such position in row order for the failure message.
    for (int y = 0; y < alone.height(); ++y)
        for (int x = 0; x < alone.width(); ++x)
            if (alone.pixel(x, y) != over.pixel(x, y) && differing++ == 0) first = QPoint(x, y);
    EXPECT_EQ(differing, 0) << "first at " << first.x() << "," << first.y();
}

TEST_F(AccountWindow, SigningOutFromTheSheetClosesItAndLeavesTheOneGate) {
    signIn();
    shell.setShowAccountSheet(true);
    ASSERT_TRUE(waitFor([&] { return scene.shownItem("accountManageSheet") != nullptr; }));
    scene.click(scene.shownItem("signOutRow"));
    ASSERT_NE(scene.shownItem("signOutConfirm"), nullptr);
    // The lookup is limited to this dialog, because the sheet's other confirmations have a
    // confirmAccept of their own.
    scene.click(scene.item(scene.shownItem("signOutConfirm"), "confirmAccept"));
    ASSERT_TRUE(waitFor([&] { return !shell.showAccountSheet(); }));
    EXPECT_FALSE(t.vm->isAccountSignedIn());
    frame();
    // Signing out could leave two gates on screen, the window's and one in the sheet. Exactly one
    // shows that the sheet closed and did not switch to its signed-out side.
    EXPECT_EQ(shownCount("loginGateView"), 1) << "the window's gate only";
    EXPECT_EQ(scene.shownItem("accountSheet"), nullptr);
}

TEST_F(AccountWindow, SigningInFromTheSheetClosesIt) {
    // Skipping the login takes the window's own gate away, so the gate used below is the one in
    // the sheet. After signing in, neither a gate nor the management side may remain.
    t.vm->setHasSkippedAccountLogin(true);
    shell.setShowAccountSheet(true);
    QQuickItem* gate = nullptr;
    ASSERT_TRUE(waitFor([&] { return (gate = scene.shownItem("loginGateView")) != nullptr; }));
    gate->setProperty("serverInput", QString::fromStdString(service.baseURL()));
    gate->setProperty("emailInput", "zoe@zerva.test");
    gate->setProperty("passwordInput", "secret1");
    scene.click(scene.item(gate, "gateSubmit"));
    ASSERT_TRUE(waitFor([&] { return !shell.showAccountSheet(); }));
    EXPECT_TRUE(t.vm->isAccountSignedIn());
    frame();
    EXPECT_EQ(shownCount("loginGateView"), 0);
    EXPECT_EQ(shownCount("accountManageSheet"), 0) << "the sheet does not turn into the other side";
}

// The sidebar's account card draws the account's picture, as the sheet does.
TEST_F(AccountWindow, TheAccountCardShowsTheAvatarPicture) {
    // The picture travels inside the config as a data URL, so no server has to deliver it. It is
    // filled because a new QImage has undefined contents, and the buffer has to be open before
    // save() can write into it.
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    signIn();
    // Set after signIn(), which writes the other account fields but no picture. With a picture the
    // card must show the image and hide the monogram that otherwise stands in its place.
    t.vm->setConfig(t.vm->configStore()->update([&](ZervaConfig& config) {
        config.accountSync.avatarURL = "data:image/png;base64," + png.toBase64().toStdString();
    }));
    frame();
    QQuickItem* avatar = scene.shownItem("accountCardAvatar");
    ASSERT_NE(avatar, nullptr);
    EXPECT_NE(scene.shownItem("avatarImage", avatar), nullptr);
    EXPECT_EQ(scene.shownItem("avatarMonogram", avatar), nullptr);
}

// Every page, then every sheet (the account sheet with each tab, the MCP sheet with each tab), opened and
// closed in turn in both schemes: any Qt warning (a binding that fails as a sheet goes, say) fails it.
TEST_F(AccountWindow, TourEveryPageAndSheetOpensAndClosesWithoutAWarning) {
    signIn();
    t.vm->setConfig(t.vm->configStore()->update([](ZervaConfig& config) { config.enableBuiltInAgentAndChatUI = true; }));
    using Tab = ZervaViewModel::SidebarTab;
    using Chat = ZervaViewModel::ChatSubmode;
    // The playground appears twice, once for each chat submode; for the other pages the submode is
    // merely set to direct.
    const std::pair<Tab, Chat> pages[] = {{Tab::overview, Chat::direct},   {Tab::agents, Chat::direct},
                                          {Tab::playground, Chat::direct}, {Tab::playground, Chat::spaces},
                                          {Tab::workspaces, Chat::direct}};
    // Each pair holds the name of the view model property that opens the sheet and the object name
    // the sheet is found by. The flag is set by name through setProperty(), so a renamed property
    // shows up as a sheet that does not appear.
    const std::pair<const char*, const char*> sheets[] = {{"showPermissionsGuide", "permissionsGuideSheet"},
                                                          {"showSetupWizard", "setupWizardSheet"},
                                                          {"showAddLocalAgentSheet", "addLocalAgentSheet"},
                                                          {"showMCPManagerSheet", "mcpManagerSheet"},
                                                          {"showLogsSheet", "logsSheet"}};
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The scheme is kept in two places, the ZervaPaper singleton and the window's own dark
        // property, and both have to change together.
        moduleSingleton<ZervaPaper>(scene.engine(), "ZervaPaper")->setDark(dark);
        scene.root()->setProperty("dark", dark);
        for (const auto& [tab, chat] : pages) {
            t.vm->setSelectedTab(ZervaViewModel::rawValue(tab));
            t.vm->setChatSubmode(ZervaViewModel::rawValue(chat));
            frame();
            EXPECT_NE(scene.shownItem("detail"), nullptr) << shell.pageIdentity().toStdString();
        }
        for (const auto& [flag, name] : sheets) {
            t.vm->setProperty(flag, true);
            frame();
            QQuickItem* sheet = scene.shownItem(name);
            ASSERT_NE(sheet, nullptr) << name;
            // Each tab of a sheet that has them.
            for (const char* segment : {"segment1", "segment2", "segment0"})
                if (QQuickItem* tab = scene.shownItem(segment, sheet)) {
                    // Segment 0 is clicked last, so the sheet is back on its first tab before it
                    // closes. A sheet without segments goes through the loop without a click.
                    scene.click(tab);
                    frame();
                }
            t.vm->setProperty(flag, false);
            frame();
            EXPECT_EQ(scene.shownItem(name), nullptr) << name;
        }
        shell.setShowAccountSheet(true);
        ASSERT_TRUE(waitFor([&] { return scene.shownItem("accountManageSheet") != nullptr; }));
        // The profile tab comes last because the sheet opens on it; clicked after the others, it
        // is really left and entered again.
        for (const char* tab : {"accountTab-security", "accountTab-devices", "accountTab-dataPrivacy",
                                "accountTab-profile"}) {
            scene.click(scene.shownItem(tab));
            frame();
        }
        shell.setShowAccountSheet(false);
        frame();
        shell.setShowSettingsSheet(true);
        frame();
        shell.setShowSettingsSheet(false);
        frame();
    }
    EXPECT_EQ(scene.shownItem("accountSheet"), nullptr);
}

} // namespace
} // namespace zerva
