/*
 * Checks the account client's helpers for addresses, path segments, device names and error texts,
 * then its sign-in family of requests against a fake HTTP service. The fake shows what arrived on
 * the wire, and the fixture's recorder shows options that never travel, such as time-outs. A route
 * is set before the call it answers, and setting the same method and path again replaces the
 * answer, which the loops over error bodies and sign-in answers rely on. Failures are compared by
 * their kind and by the text people would read.
 */
#include "core/account/AccountClientFixture.hpp"
#include "platform/Text.hpp"

#include <functional>
#include <thread>

using namespace zerva;
using namespace zerva::testing;
using namespace std::chrono_literals;
using Kind = AccountSyncClient::SyncError::Kind;

TEST(AccountSyncClientAddress, Normalisation) {
    struct Case {
        const char* typed;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"  api.test//  ", "https://api.test"},
        {"", std::string(AccountSyncClient::defaultServerURL)},
        {" \n ", std::string(AccountSyncClient::defaultServerURL)},
        {"http://127.0.0.1:18787/", "http://127.0.0.1:18787"},
        {"https://h.test/base/", "https://h.test/base"},
        {"https://[bad", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"dict://127.0.0.1:11211", std::nullopt},
        {"ftp://files.test", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccountSyncClient::normalizeBaseURL(c.typed), c.base) << c.typed;
}

TEST(AccountSyncClientAddress, PathSegments) {
    struct Case {
        const char* id;
        const char* segment;
    };
    // A slash, question mark or hash inside an id is escaped so that it can't end the segment, and
    // a percent sign is escaped too, so "a%2F" decodes back to itself. Letters outside ASCII go
    // byte by byte in UTF-8. A dot is normally kept, but ".." is escaped because path
    // normalisation would read it as a step to the parent.
    const Case cases[] = {
        {"s-1_~.x", "s-1_~.x"}, {"a b", "a%20b"}, {"a/b", "a%2Fb"},       {"..", "%2E%2E"},
        {"a%2F", "a%252F"},     {"é", "%C3%A9"},  {"a?b#c", "a%3Fb%23c"}, {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccountSyncClient::encodePathSegment(c.id), c.segment) << c.id;
}

TEST(AccountSyncClientDevice, HeaderValue) {
    EXPECT_EQ(AccountSyncClient::deviceHeaderValue(""), "Zerva · Linux");
    EXPECT_EQ(AccountSyncClient::deviceHeaderValue(" \n"), "Zerva · Linux");
    // The ends are trimmed before the suffix is added, so the line break leaves no blank behind.
    EXPECT_EQ(AccountSyncClient::deviceHeaderValue(" Studio\n"), "Studio · Linux");
    // CR and LF inside the name each become a space, which gives the two spaces here and keeps the
    // value within one header line.
    EXPECT_EQ(AccountSyncClient::deviceHeaderValue("a\r\nX-Evil: 1"), "a  X-Evil: 1 · Linux");
    struct Case {
        const char* file;
        const char* name;
    };
    // Single or double quotes around the value are taken off and escaped quotes inside it are
    // resolved. A line starting with # doesn't count, and a text without the key gives an empty
    // name.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ann's Studio\"\nCHASSIS=desktop\n", "Ann's Studio"},
        {"PRETTY_HOSTNAME='Lab \"2\"'", "Lab \"2\""},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
        {"# PRETTY_HOSTNAME=old\nPRETTY_HOSTNAME=box", "box"},
        {"CHASSIS=laptop\n", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccountSyncClient::prettyHostname(c.file), c.name) << c.file;
    // The name depends on the machine that runs the test, so just the ending can be fixed.
    EXPECT_TRUE(Text::endsWith(AccountSyncClient::clientDeviceHeader(), " · Linux"));
}

TEST(AccountSyncClientErrors, ExtractErrorMessage) {
    struct Case {
        const char* body;
        std::optional<std::string> text;
    };
    // A nested message wins when it has text, and an empty one falls through to the top-level
    // message. An empty top-level message is returned as an empty string, which differs from no
    // message: the caller then shows the empty text and not its own fallback. A message of the
    // wrong type, or a body that isn't an object, yields nothing.
    const Case cases[] = {
        {R"({"error":{"message":"密码错误"}})", "密码错误"},
        {R"({"error":{"message":""},"message":"top"})", "top"},
        {R"({"message":""})", ""},
        {R"({"error":"plain"})", std::nullopt},
        {R"({"error":{"message":5}})", std::nullopt},
        {"<html></html>", std::nullopt},
        {R"(["message"])", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccountSyncClient::extractErrorMessage(c.body), c.text) << c.body;
}

TEST_F(AccountClientTest, SignInFamilyRequests) {
    for (const char* path : {"/v1/auth/register", "/v1/auth/login", "/v1/auth/apple"})
        fake.route("POST", path, FakeAccountService::json(200, signInAnswer()));
    fake.route("POST", "/v1/auth/send-otp", FakeAccountService::noContent());
    // This body isn't JSON, so the reset can succeed only if the client goes by the status alone.
    fake.route("POST", "/v1/auth/reset-password", FakeAccountService::json(200, "not read"));
    // The extra slash has to disappear in normalisation, or the targets below would start with two
    // slashes.
    const std::string base = fake.baseURL() + "/";
    struct Case {
        const char* name;
        std::function<bool()> call;
        const char* path;
        Json body;
        bool deviceHeader;
    };
    // Registration trims the one-time code, so " 123456\n" is sent as "123456", and leaves the otp
    // key out when the code is blank. E-mail, password and name go out as typed, even when empty.
    // Apple sign-in instead omits an empty e-mail or name, and the password reset sends its code
    // untrimmed.
    const Case cases[] = {
        {"register with a code",
         [&] { return client.registerAccount(base, "a@b.test", "pw", "Ann", " 123456\n").ok(); },
         "/v1/auth/register",
         {{"email", "a@b.test"}, {"password", "pw"}, {"display_name", "Ann"}, {"otp", "123456"}},
         true},
        {"register, blank code, empty name",
         [&] { return client.registerAccount(base, " a@b.test", "", "", "   ").ok(); },
         "/v1/auth/register",
         {{"email", " a@b.test"}, {"password", ""}, {"display_name", ""}},
         true},
        {"login",
         [&] { return client.login(base, "a@b.test", "pw").ok(); },
         "/v1/auth/login",
         {{"email", "a@b.test"}, {"password", "pw"}},
         true},
        {"apple without e-mail and name",
         [&] { return client.loginWithApple(base, "idt", "", "").ok(); },
         "/v1/auth/apple",
         {{"identity_token", "idt"}},
         true},
        {"apple with both",
         [&] { return client.loginWithApple(base, "idt", "a@b.test", " Ann").ok(); },
         "/v1/auth/apple",
         {{"identity_token", "idt"}, {"email", "a@b.test"}, {"display_name", " Ann"}},
         true},
        {"one-time code, 204",
         [&] { return client.sendEmailOTP(base, "a@b.test", "register").ok(); },
         "/v1/auth/send-otp",
         {{"email", "a@b.test"}, {"purpose", "register"}},
         false},
        {"password reset",
         [&] { return client.resetPasswordWithOTP(base, "a@b.test", " 1 ", "new").ok(); },
         "/v1/auth/reset-password",
         {{"email", "a@b.test"}, {"otp", " 1 "}, {"new_password", "new"}},
         false},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.call()) << c.name;
        auto seen = fake.lastRequest();
        EXPECT_EQ(seen.method, "POST") << c.name;
        EXPECT_EQ(seen.target, c.path) << c.name;
        EXPECT_EQ(bodyOf(seen), c.body) << c.name;
        EXPECT_EQ(seen.header("content-type"), "application/json") << c.name;
        EXPECT_FALSE(seen.header("authorization")) << c.name;
        // Just the calls that open a session name the device; the code and reset requests must
        // arrive without the header.
        EXPECT_EQ(seen.header("x-client-device").has_value(), c.deviceHeader) << c.name;
        if (c.deviceHeader) {
            EXPECT_EQ(seen.header("x-client-device"), AccountSyncClient::clientDeviceHeader());
        }
        // These options exist only on the client side, so they are read from the recorder and not
        // from the fake.
        auto sent = http->last();
        EXPECT_EQ(sent.idleTimeout, 12s) << c.name;
        EXPECT_EQ(sent.connectTimeout, 12s) << c.name;
        EXPECT_FALSE(sent.followRedirects) << c.name;
        EXPECT_EQ(sent.allowedProtocols, "http,https") << c.name;
    }
}

TEST_F(AccountClientTest, BasePathStaysInFrontAndBadAddressesSendNothing) {
    fake.route("POST", "/base/v1/auth/login", FakeAccountService::json(200, signInAnswer()));
    // The leading blank and both closing slashes are dropped while /base stays in front of the
    // route.
    auto auth = client.login(" " + fake.baseURL() + "/base//", "a@b.test", "pw");
    ASSERT_TRUE(auth) << auth.error().description();
    EXPECT_EQ(fake.lastRequest().target, "/base/v1/auth/login");
    EXPECT_EQ(auth->accessToken, "at-1");
    EXPECT_EQ(auth->expiresAt, *Dates::parseInternetDateTime("2026-04-01T00:00:00Z"));

    // Counted at the recorder as well, because a request to one of these addresses would never
    // show up at the fake.
    const size_t before = http->requests().size();
    for (const char* bad : {"https://[bad", "file:///etc/passwd", "gopher://127.0.0.1:70"}) {
        auto failed = client.login(bad, "a@b.test", "pw");
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().kind, Kind::invalidServerURL) << bad;
        EXPECT_EQ(failed.error().description(), "同步服务地址格式无效");
    }
    EXPECT_EQ(http->requests().size(), before);
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(AccountClientTest, ErrorBodyShapes) {
    using Shape = FakeAccountService::ErrorShape;
    struct Case {
        Shape shape;
        std::string description;
    };
    // A readable message replaces the client's own text, even when it is empty. If none can be
    // read, the description is built from the operation's own wording and the HTTP status.
    const Case cases[] = {
        {Shape::nestedMessage, "邮箱或密码错误"},
        {Shape::nestedEmptyWithTop, "邮箱或密码错误"},
        {Shape::topEmpty, ""},
        {Shape::errorString, "认证失败（HTTP 401）"},
        {Shape::notJSON, "认证失败（HTTP 401）"},
        {Shape::empty, "认证失败（HTTP 401）"},
    };
    for (const Case& c : cases) {
        fake.route("POST", "/v1/auth/login", FakeAccountService::error(c.shape, 401, "邮箱或密码错误"));
        auto result = client.login(fake.baseURL(), "a@b.test", "pw");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::serverError);
        EXPECT_EQ(result.error().description(), c.description) << static_cast<int>(c.shape);
    }
    // The fallback wording differs by operation: a code that couldn't be sent must not be reported
    // as a failed login.
    fake.route("POST", "/v1/auth/send-otp", FakeAccountService::error(Shape::empty, 429));
    EXPECT_EQ(client.sendEmailOTP(fake.baseURL(), "a@b.test", "register").error().description(),
              "发送验证码失败（HTTP 429）");
    fake.route("POST", "/v1/auth/reset-password", FakeAccountService::error(Shape::errorString, 400));
    EXPECT_EQ(client.resetPasswordWithOTP(fake.baseURL(), "a@b.test", "1", "n").error().description(),
              "重置密码失败（HTTP 400）");
}

TEST_F(AccountClientTest, SignInAnswers) {
    // 2592000 seconds are 30 days of 86400, so with the fixed clock the default expiry is
    // 2026-04-03T05:06:07Z.
    const Timestamp month = fixedNow() + std::chrono::seconds(2592000);
    struct Case {
        std::string body;
        bool ok;
        Timestamp expiresAt;
    };
    const std::string user = R"("user":)" + userJson();
    // Empty token strings are accepted, but a missing token key or a user without an id fails the
    // whole answer. An expiry that is absent or can't be parsed isn't an error and gives the
    // 30-day default.
    const Case cases[] = {
        {R"({"access_token":"","refresh_token":"",)" + user + "}", true, month},
        {R"({"access_token":"a","refresh_token":"r",)" + user + R"(,"expires_at":")" +
             FakeAccountService::kFractionalDate + R"("})",
         true, month},
        {R"({"access_token":"a","refresh_token":"r","user":{"email":"a@b.test"}})", false, {}},
        {R"({"access_token":"a",)" + user + "}", false, {}},
        {"tokens", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        fake.route("POST", "/v1/auth/login", FakeAccountService::json(200, c.body));
        auto result = client.login(fake.baseURL(), "a@b.test", "pw");
        ASSERT_EQ(result.ok(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(result->expiresAt, c.expiresAt) << c.body;
        } else {
            EXPECT_EQ(result.error().description(), "同步服务返回格式异常") << c.body;
        }
    }
}

TEST_F(AccountClientTest, RedirectsAreNotFollowed) {
    // A second service stands at the redirect's target, so a followed redirect would be seen
    // there. Status 307 keeps the method and body, which means following it would pass the
    // password on to another host.
    FakeAccountService other;
    other.route("POST", "/v1/auth/login", FakeAccountService::json(200, signInAnswer()));
    auto moved = FakeAccountService::error(FakeAccountService::ErrorShape::empty, 307);
    moved.headers["Location"] = other.baseURL() + "/v1/auth/login";
    fake.route("POST", "/v1/auth/login", moved);
    auto result = client.login(fake.baseURL(), "a@b.test", "secret-pw");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "认证失败（HTTP 307）");
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(AccountClientTest, TransportFailuresPassThrough) {
    // Nothing listens on this port, so the failure comes from the connection and there is no HTTP
    // status to report.
    auto refused =
        client.login("http://127.0.0.1:" + std::to_string(FakeAccountService::closedPort()), "a", "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::transport);
    EXPECT_EQ(refused.error().transportKind, HttpError::Kind::connection);
    EXPECT_FALSE(refused.error().description().empty());

    fake.route("POST", "/v1/auth/login", FakeAccountService::stalled());
    std::stop_source stop;
    // Waits until the request has arrived before asking for the stop, so the cancellation hits a
    // call in flight and not one yet to be sent. The thread is declared after stop and joins on
    // destruction, before stop goes away.
    std::jthread canceller([&] {
        EXPECT_TRUE(fake.waitForRequests(1));
        stop.request_stop();
    });
    auto cancelled = client.login(fake.baseURL(), "a", "b", stop.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().transportKind, HttpError::Kind::cancelled);
}
