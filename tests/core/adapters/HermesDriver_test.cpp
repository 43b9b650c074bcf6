/*
 * Pins both ways a Hermes turn can run: as a command line, locally or over ssh, and as a streamed
 * HTTP request to a gateway. The first tests check argument lists, request bodies and addresses
 * without starting anything. The fixtures then run whole turns through a coordinator, against a
 * fake program or a Python server that logs what it received. The profile's active remote target
 * and its transport choose the way, not the adapter mode. Logs are read after run returns, when
 * the turn is over.
 */
#include "DriverTestSupport.hpp"
#include "SshAsLocalShell.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/adapters/HermesDriver.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/TempHome.hpp"
#include "support/TurnEventRecorder.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using V = std::vector<std::string>;
using Settings = std::map<std::string, std::string>;

const std::string kFakeHermes = testing::kFixtures + "/fake-hermes";

// Starts from a profile that adds no flags of its own: no auto-approval and no model. The explicit
// path keeps local turns from searching for an installed program.
AgentProfile hermes(AgentAdapterMode mode = AgentAdapterMode::hermesCLI) {
    AgentProfile a("hermes", AgentKind::hermes);
    a.mode = mode;
    a.autoApprove = false;
    a.defaultModel = "";
    a.binaryPath = kFakeHermes;
    return a;
}

// The id must equal the activeRemoteTargetID that viaGateway sets, or the target would not be the
// active one.
RemoteTargetProfile gateway(const std::string& endpoint) {
    RemoteTargetProfile t;
    t.id = "gw";
    t.transport = RemoteTargetProfile::TransportKind::hermesHTTP;
    t.endpoint = endpoint;
    return t;
}

PylonMessage message(PylonMessage::Role role, std::string content) {
    PylonMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// The expected lists fix the order too: options from the settings follow the working folder.
// Values are trimmed and the reasoning level is lower-cased, while "default" and "auto" add
// nothing.
TEST(HermesDriverTest, ArgumentTable) {
    PylonSession s;
    s.id = "s1";
    AgentProfile a = hermes();
    const V base = {"chat", "-q", "P", "--oneshot", "--in", "/w"};
    // Copies base for each case, so that no case changes the list another one is compared with.
    auto plus = [&](V more) {
        V v = base;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        const char* name;
        Settings settings;
        V images;
        bool remote;
        V args;
    } cases[] = {
        {"plain", {}, {}, false, base},
        {"levels, provider, toolsets",
         {{"reasoning", "XHigh"}, {"provider", " openrouter "}, {"toolsets", " web,code "}},
         {},
         false,
         plus({"--reasoning", "xhigh", "--provider", "openrouter", "-t", "web,code"})},
        {"ignored values",
         {{"reasoning", "default"}, {"provider", "auto"}, {"toolsets", "default"}},
         {},
         false,
         base},
        {"safe mode wins over auto-approval",
         {{"safe_mode", "true"}, {"auto_approve", "true"}},
         {},
         false,
         plus({"--safe-mode"})},
        {"auto-approval", {{"auto_approve", "true"}}, {}, false, plus({"--yolo"})},
        {"only the first image, locally", {}, {"/a.png", "/b.png"}, false, plus({"--image", "/a.png"})},
        {"no image remotely", {}, {"/a.png"}, true, base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HermesDriver::cliArguments(s, a, c.settings, c.images, "P", "/w", c.remote), c.args)
            << c.name;

    // The profile's flag counts only when the settings are silent: with autoApprove on, an empty
    // map gives "--yolo", and an explicit "false" takes it away again.
    AgentProfile yolo = hermes();
    yolo.autoApprove = true;
    EXPECT_EQ(HermesDriver::cliArguments(s, yolo, {}, {}, "P", "/w", false), plus({"--yolo"}));
    EXPECT_EQ(HermesDriver::cliArguments(s, yolo, {{"auto_approve", "false"}}, {}, "P", "/w", false), base);

    // The stored external id is what the conversation is resumed with. A model of "default" adds
    // no "-m"; a named one goes between "-Q" and "--resume".
    PylonSession room = s;
    room.id = "space-1";
    room.model = "default";
    room.externalSessionID = "h-1";
    EXPECT_EQ(HermesDriver::cliArguments(room, a, {}, {}, "P", "/w", false), plus({"-Q", "--resume", "h-1"}));
    room.model = "qwen";
    EXPECT_EQ(HermesDriver::cliArguments(room, a, {}, {}, "P", "/w", false),
              plus({"-Q", "-m", "qwen", "--resume", "h-1"}));
}

// Reasoning, tool output and blank messages are not sent, and the texts that remain are trimmed. A
// user message at the end of the history is replaced by the prompt, so "old prompt" gives way to
// "new" and the question is not sent twice.
TEST(HermesDriverTest, RequestBodyAndURL) {
    using R = PylonMessage::Role;
    std::vector<PylonMessage> endsWithUser = {message(R::system, " be brief "), message(R::reasoning, "hm"),
                                              message(R::assistant, "  "), message(R::tool, "out"),
                                              message(R::user, "old prompt")};
    EXPECT_EQ(HermesDriver::requestBody("m", endsWithUser, " new "),
              Json::parse(R"({"model":"m","stream":true,"messages":[{"role":"system","content":"be brief"},
                               {"role":"user","content":"new"}]})"));
    // When the history ends with an answer, there is nothing to replace and the prompt is added
    // after it.
    EXPECT_EQ(HermesDriver::requestBody("m", {message(R::assistant, "a")}, "q")["messages"],
              Json::parse(R"([{"role":"assistant","content":"a"},{"role":"user","content":"q"}])"));
    // A blank prompt replaces nothing; the last user message of the history stays as the question.
    EXPECT_EQ(HermesDriver::requestBody("m", {message(R::user, "u")}, "  ")["messages"],
              Json::parse(R"([{"role":"user","content":"u"}])"));
    // "/v1" is added only when the address lacks it, so both spellings lead to the same place.
    EXPECT_EQ(HermesDriver::chatURL("http://h:1/v1"), "http://h:1/v1/chat/completions");
    EXPECT_EQ(HermesDriver::chatURL("http://h:1"), "http://h:1/v1/chat/completions");
}

// The coordinator starts programs through launcher_, which the fixture keeps as well so that a
// test can read the ssh arguments afterwards. home_ gives each test its own log.
class HermesTurnTest : public ::testing::Test {
protected:
    std::vector<E> run(const AgentProfile& agent, const std::string& prompt, PylonSession s = {},
                       std::vector<PylonMessage> history = {}, Settings options = {}) {
        // Only a session without an id gets the defaults. One that brings its own id is passed on
        // as it is, and its working folder is then the caller's concern.
        if (s.id.empty()) {
            s.id = "s1";
            s.cwd = work_.path().string();
        }
        return testing::runTurn(*coordinator_, s, agent, prompt, {}, std::move(history), std::move(options));
    }
    // Each start of the fake program adds a line, so a test that expects a single entry must read
    // this before its next run.
    std::filesystem::path log() const { return home_.path() / "fake-hermes.log"; }

    testing::TempHome home_;
    testing::TempDir work_;
    std::shared_ptr<testing::SshAsLocalShell> launcher_ = std::make_shared<testing::SshAsLocalShell>();
    std::shared_ptr<AgentExecutionCoordinator> coordinator_ =
        AgentExecutionCoordinator::make({launcher_, nullptr, {}});
};

// The prompt's text picks what the fake program does. The session id comes as an event of its own
// ahead of the answer and is not part of the text; the indentation of the second line is kept.
TEST_F(HermesTurnTest, CommandLineCleansTheOutputAndKeepsTheSessionID) {
    // The adapter mode does not choose the path: a proxy profile on the local target runs the program.
    auto events = run(hermes(AgentAdapterMode::hermesProxy), "scenario:reply");
    std::string answer = "The answer is 42.\n  (second line)";
    EXPECT_EQ(events, (std::vector<E>{E::externalSessionID("20250601_120000_ab12cd"), E::textDelta(answer),
                                      E::completed(answer)}));
    auto entries = testing::readJsonLines(log());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["argv"].get<V>(),
              (V{"chat", "-q", "scenario:reply", "--oneshot", "--in", work_.path().string()}));
    // Both sides are resolved first, because a temporary folder may be reached through a symbolic
    // link and then has two spellings.
    EXPECT_EQ(std::filesystem::canonical(entries[0]["cwd"].get<std::string>()),
              std::filesystem::canonical(work_.path()));

    // A turn without text still completes. A session id printed before a crash is reported all the
    // same, and the exit code appears in the message only when the program gave no error text.
    EXPECT_EQ(run(hermes(), "scenario:empty"), std::vector<E>{E::completed()});
    EXPECT_EQ(run(hermes(), "scenario:crash"), (std::vector<E>{E::externalSessionID("20250601_crashed"),
                                                               E::failed("hermes: provider error")}));
    EXPECT_EQ(run(hermes(), "scenario:silentcrash"), std::vector<E>{E::failed("Hermes 退出码 7")});
}

TEST_F(HermesTurnTest, MissingProgramFallsBackToTheUsualPlace) {
    AgentProfile a = hermes();
    a.binaryPath = "";
    // With PATH pointing to an empty folder the search finds nothing and ends at
    // ~/.local/bin/hermes in the temporary home, which does not exist either. The message names
    // that last place. PATH is restored at once, as it is shared by the whole test process.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", work_.path().c_str(), 1);
    auto events = run(a, "p");
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(events, std::vector<E>{E::failed("未找到 hermes 可执行文件：" + home_.path().string() +
                                               "/.local/bin/hermes")});
}

TEST_F(HermesTurnTest, RemoteTurnOverSsh) {
    auto bin = home_.path() / ".local" / "bin";
    std::filesystem::create_directories(bin);
    // The remote command names just "hermes", so the program must be found through the PATH that
    // the command itself exports; the link puts the fake one there.
    std::filesystem::create_symlink(kFakeHermes, bin / "hermes");
    RemoteTargetProfile target;
    target.id = "box";
    target.transport = RemoteTargetProfile::TransportKind::ssh;
    target.sshHost = "box";
    target.sshUser = "me";
    AgentProfile a = hermes();
    a.remoteTargets = {target};
    a.activeRemoteTargetID = "box";
    PylonSession s;
    s.id = "s1";
    s.cwd = "/Users/me/project"; // a folder of this machine: the remote side stays home
    // The quote and "$(id)" would break or run in a shell if the prompt were not quoted.
    std::string prompt = "scenario:reply it's $(id)";
    auto events = run(a, prompt, s, {}, {{"auto_approve", "true"}});
    EXPECT_EQ(events.back(), E::completed("The answer is 42.\n  (second line)"));
    auto ssh = launcher_->sshArguments();
    ASSERT_EQ(ssh.size(), 1u);
    // The last two ssh arguments are checked by position, so one more or one fewer ssh option
    // before them shifts these indexes.
    EXPECT_EQ(ssh[0][8], "me@box");
    // Each argument is put in single quotes, and a quote inside becomes '\'' (close, escaped
    // quote, reopen). The session's folder is replaced by "~".
    EXPECT_EQ(ssh[0][9], std::string(DriverSupport::kRemotePathExport) +
                             "hermes 'chat' '-q' 'scenario:reply it'\\''s $(id)' "
                             "'--oneshot' '--in' '~' '--yolo'");
    auto entries = testing::readJsonLines(log());
    ASSERT_EQ(entries.size(), 1u);
    // Index 2 follows "chat" and "-q". Equality with the prompt shows that the shell handed it
    // over unchanged and did not run "$(id)".
    EXPECT_EQ(entries[0]["argv"].get<V>()[2], prompt);
}

// Reuses run with a profile whose active target is the gateway. The server belongs to this derived
// class, so it starts after the temporary home exists and stops before that home is removed.
class HermesGatewayTest : public HermesTurnTest {
protected:
    AgentProfile viaGateway(const std::string& endpoint, std::optional<std::string> token = {},
                            std::optional<std::string> headerMode = {}) {
        AgentProfile a = hermes();
        RemoteTargetProfile t = gateway(endpoint);
        t.savedToken = token;
        t.authHeaderMode = headerMode;
        a.remoteTargets = {t};
        a.activeRemoteTargetID = "gw";
        return a;
    }
    // The model name goes out in the request and selects the reply the fixture server gives, so it
    // serves as the scenario name here. The session has an id, so run leaves it without a working
    // folder.
    PylonSession withModel(const std::string& model) {
        PylonSession s;
        s.id = "s1";
        s.model = model;
        return s;
    }
    testing::FixtureServer server_{"hermes_gateway.py", "-", home_.path() / "gateway.log"};
};

// The endpoint ends in a slash and the prompt has blanks around it; the logged request must have
// neither a double slash nor the blanks. Reasoning pieces are passed on as they arrive but stay
// out of the completed text. Without a header mode the token goes into the authorization header
// alone.
TEST_F(HermesGatewayTest, StreamsReasoningAndTextUntilDone) {
    using R = PylonMessage::Role;
    auto events = run(viaGateway(server_.url() + "/v1/", std::string("tok")), "  hi  ", withModel("stream"),
                      {message(R::assistant, "earlier")});
    EXPECT_EQ(events, (std::vector<E>{E::reasoningDelta("think"), E::reasoningDelta("more"),
                                      E::textDelta("Hel"), E::textDelta("lo"), E::completed("Hello")}));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok");
    EXPECT_FALSE(requests[0]["headers"].contains("x-session-token"));
    EXPECT_EQ(
        Json::parse(requests[0]["body"].get<std::string>()),
        Json::parse(R"({"model":"stream","stream":true,"messages":[{"role":"assistant","content":"earlier"},
                               {"role":"user","content":"hi"}]})"));
}

// "session_token" adds a second header and does not replace the bearer one. Without any token no
// authorization header is sent, and a blank model goes out as "default".
TEST_F(HermesGatewayTest, HeadersByMode) {
    run(viaGateway(server_.url(), std::string("t1"), std::string("session_token")), "p", withModel("empty"));
    EXPECT_EQ(run(viaGateway(server_.url()), "p", withModel("")).back(), E::completed("model default"));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["headers"]["x-session-token"], "t1");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer t1");
    EXPECT_FALSE(requests[1]["headers"].contains("authorization"));
    EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>())["model"], "default");
}

// The target carries no token, so the driver turns to the loaded credentials. Their key is the
// lower-cased address without a final slash, and the endpoint given here has one, so it must be
// normalized before the lookup. The stored header mode is used along with the token.
TEST_F(HermesGatewayTest, SavedCredentialsByTargetThenAddress) {
    std::string url = server_.url();
    auto loader = [&](const std::filesystem::path& home) {
        EXPECT_EQ(home, Paths::homeDirectory());
        return std::map<std::string, HermesSavedCredential>{
            {Text::lowercase(url), {"saved", "session_token"}}};
    };
    AgentExecutionCoordinator::Dependencies deps;
    // Only the mode used by hermes() gets the driver with the test's loader; other modes go to the
    // normal factory. The loader refers to the local url, so no turn may outlive this test.
    deps.makeDriver = [loader](AgentAdapterMode mode) -> std::unique_ptr<AgentDriver> {
        if (mode == AgentAdapterMode::hermesCLI) return std::make_unique<HermesDriver>(nullptr, loader);
        return makeAgentDriver(mode);
    };
    coordinator_ = AgentExecutionCoordinator::make(deps);
    run(viaGateway(url + "/"), "p", withModel("empty"));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["x-session-token"], "saved");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer saved");
}

TEST_F(HermesGatewayTest, FailureTexts) {
    // Eight pieces of 6 + 1 + 2 + 30 = 39 characters, 312 in all, joined without line breaks. The
    // failure message must end exactly there.
    std::string long500;
    for (int i = 0; i < 8; ++i)
        long500 += "line 0" + std::to_string(i) + ": " + std::string(30, 'x');
    // A stream that ends without its closing mark still completes with the text so far, while an
    // error after some text ends the turn as failed. The last three cases fail on the address
    // itself: one of slashes alone counts as empty, and one that is no URL or has another scheme
    // than HTTP is refused.
    struct Case {
        std::string endpoint, model;
        std::vector<E> events;
    } cases[] = {
        {server_.url(), "nodone", {E::textDelta("partial"), E::completed("partial")}},
        {server_.url(), "empty", {E::completed()}},
        {server_.url(), "error", {E::textDelta("a"), E::failed("quota exceeded")}},
        {server_.url(), "errorstring", {E::failed("bad key")}},
        {server_.url(), "errorother", {E::failed("远端 Hermes 网关返回错误")}},
        {server_.url(), "http500", {E::failed("远端 Hermes 网关返回 HTTP 500：" + long500)}},
        {"//", "x", {E::failed("Hermes 远程目标地址为空")}},
        {"not a url", "x", {E::failed("无效的 Hermes 远程网关地址：not a url")}},
        {"file:///etc", "x", {E::failed("无效的 Hermes 远程网关地址：file:///etc")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(viaGateway(c.endpoint), "p", withModel(c.model)), c.events) << c.model;

    // Nothing listens on a port that was just given back.
    std::string closed;
    {
        testing::FixtureServer gone("hermes_gateway.py", "-", home_.path() / "gone.log");
        closed = gone.url();
    }
    auto events = run(viaGateway(closed), "p", withModel("x"));
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].is<E::Failed>());
    // Only the beginning is compared, because the rest carries the reason for the failed
    // connection.
    EXPECT_TRUE(Text::startsWith(events[0].as<E::Failed>()->message, "Zerva 转发远端 Hermes 失败："))
        << describe(events[0]);
}

// Calls the coordinator directly, since the shared helper waits for a terminal event and an
// interrupted turn sends none. The recorder is passed by reference so that the test sees what the
// turn's thread adds.
TEST_F(HermesGatewayTest, InterruptStopsTheStreamSilently) {
    testing::TurnEventRecorder events;
    PylonSession s = withModel("stall");
    coordinator_->runTurn(s, viaGateway(server_.url()), "p", {}, unguardedPolicy(), {}, std::ref(events));
    // Waiting for the first event makes sure the interrupt meets an open stream and not a turn
    // that has yet to connect.
    ASSERT_TRUE(events.waitFor([](const auto& all) { return !all.empty(); }));
    auto started = std::chrono::steady_clock::now();
    coordinator_->interrupt("s1");
    coordinator_.reset(); // waits for the turn's thread
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Checked after the coordinator is gone, when nothing more can arrive: the text from before
    // the interrupt stands alone, with neither a completion nor a failure after it.
    EXPECT_EQ(events.all(), std::vector<E>{E::textDelta("working")});
}

} // namespace
} // namespace zerva
