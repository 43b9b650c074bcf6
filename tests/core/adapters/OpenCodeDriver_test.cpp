/*
 * Checks the OpenCode driver on its two routes: running a command-line program, and posting to an
 * HTTP server when the profile's binary is not an executable file. One test calls the driver's
 * static helpers directly; the others send whole turns through a coordinator and compare the full
 * list of events, so an extra or missing event fails them. The fake program and the fixture
 * servers keep logs in the temporary home, and these show what the driver really sent. Prompts
 * such as "scenario:reply" select the behaviour of the fake side.
 */
#include "DriverTestSupport.hpp"
#include "core/adapters/OpenCodeDriver.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using V = std::vector<std::string>;

const std::string kFakeOpenCode = testing::kFixtures + "/fake-opencode";

// The defaults give the command-line route. An empty binary or a bare name leads to the server
// route, where an empty endpoint means port 4096 on 127.0.0.1.
AgentProfile opencode(const std::string& binary = kFakeOpenCode, const std::string& endpoint = "") {
    AgentProfile a("opencode", AgentKind::opencode);
    a.mode = AgentAdapterMode::openCodeServer;
    a.defaultModel = "";
    a.binaryPath = binary;
    a.endpointURL = endpoint;
    return a;
}

// Expected whenever the probe of the server fails, be it through an error status or through
// silence.
const std::string kNoServer = "OpenCode 桌面版未暴露 HTTP 服务且未找到 opencode CLI。请在 Mac 上启动 "
                              "`opencode serve --port 4096` 或安装 "
                              "opencode CLI 后重试。";

TEST(OpenCodeDriverTest, ArgumentsAndBase) {
    PylonSession s;
    s.model = "default";
    AgentProfile a = opencode();
    // The model "default" counts as no choice, so no -m appears, and the mode "Plan" is passed in
    // lower case. The "--" keeps a prompt that begins with a dash from being read as an option.
    EXPECT_EQ(OpenCodeDriver::cliArguments(s, a, {{"agent_mode", "Plan"}}, "P"),
              (V{"run", "--agent", "plan", "--", "P"}));
    // An empty session model falls back to the profile's default, while the mode "build" adds no
    // --agent.
    s.model = "";
    a.defaultModel = "anthropic/sonnet";
    EXPECT_EQ(OpenCodeDriver::cliArguments(s, a, {{"agent_mode", "build"}}, "P"),
              (V{"run", "-m", "anthropic/sonnet", "--", "P"}));
    EXPECT_EQ(OpenCodeDriver::serverBase(opencode()), "http://127.0.0.1:4096");
    EXPECT_EQ(OpenCodeDriver::serverBase(opencode("", "http://h:9/")), "http://h:9");
}

class OpenCodeTurnTest : public ::testing::Test {
protected:
    std::vector<E> run(const AgentProfile& agent, const std::string& prompt,
                       std::optional<std::string> external = {}) {
        PylonSession s;
        s.id = "s1";
        s.cwd = work_.path().string();
        s.externalSessionID = external;
        return testing::runTurn(*coordinator_, s, agent, prompt);
    }
    std::filesystem::path log(const char* name) const { return home_.path() / name; }

    testing::TempHome home_;
    testing::TempDir work_;
    // Declared last, so the coordinator is destroyed before the two folders its turns use.
    std::shared_ptr<AgentExecutionCoordinator> coordinator_ = AgentExecutionCoordinator::make();
};

TEST_F(OpenCodeTurnTest, CommandLineStreamsEachLine) {
    auto events = run(opencode(), "scenario:reply");
    // Each delta keeps its line's trailing blanks and newline, but the completed text loses them
    // at the very end: "third line  \n" finishes as "third line".
    EXPECT_EQ(events, (std::vector<E>{E::textDelta("first line\n"), E::textDelta("second line\n"),
                                      E::textDelta("third line  \n"),
                                      E::completed("first line\nsecond line\nthird line")}));
    auto entries = testing::readJsonLines(log("fake-opencode.log"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["argv"].get<V>(), (V{"run", "--", "scenario:reply"}));
    EXPECT_EQ(std::filesystem::canonical(entries[0]["cwd"].get<std::string>()),
              std::filesystem::canonical(work_.path()));
    // OpenCode takes its project from PWD: the session's folder, not the gateway's.
    EXPECT_EQ(entries[0]["project"], work_.path().string());
    EXPECT_EQ(run(opencode(), "scenario:colourfail"),
              std::vector<E>{E::failed("Error: Model not found: nope/none")});
    EXPECT_EQ(run(opencode(), "scenario:fail"), std::vector<E>{E::failed("OpenCode 退出码 2")});
}

TEST_F(OpenCodeTurnTest, ServerPathOpensASessionThenPostsTheMessage) {
    testing::FixtureServer server("opencode_server.py", "normal", log("server.log"));
    // A bare program name is not an executable file: the server answers.
    auto events = run(opencode("opencode", server.url() + "/"), " scenario:parts ");
    EXPECT_EQ(events, (std::vector<E>{E::externalSessionID("ses_new1"), E::textDelta("one\ntwo"),
                                      E::completed("one\ntwo")}));
    auto requests = server.requests();
    // A new conversation takes three requests: the GET probe, the request that creates the
    // session, and the message.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/session");
    EXPECT_EQ(requests[1]["path"], "/session");
    EXPECT_EQ(requests[1]["body"], "{}");
    EXPECT_EQ(requests[1]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[2]["path"], "/session/ses_new1/message");
    // Compared as parsed JSON, so key order does not matter; the blanks around the prompt must
    // survive.
    EXPECT_EQ(Json::parse(requests[2]["body"].get<std::string>()),
              Json::parse(R"({"parts":[{"type":"text","text":" scenario:parts "}]})"));
    EXPECT_FALSE(requests[2]["headers"].contains("authorization"));

    // A known session posts only the message; its id stays one path segment.
    events = run(opencode("", server.url()), "scenario:noparts", std::string("ses/../x?y"));
    EXPECT_EQ(events, std::vector<E>{E::completed()});
    requests = server.requests();
    // The server's log goes on from the first turn: three requests, then a probe and the message,
    // which makes index 4 the message.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4]["path"], "/session/ses%2F..%2Fx%3Fy/message");
}

TEST_F(OpenCodeTurnTest, ServerFailureTexts) {
    testing::FixtureServer server("opencode_server.py", "normal", log("server.log"));
    // Passing a session id skips the creation step, so the failure comes from the message request
    // itself.
    EXPECT_EQ(run(opencode("", server.url()), "scenario:fail500", std::string("s")),
              std::vector<E>{E::failed("OpenCode 服务返回 HTTP 500：" + std::string(300, 'E'))});
    EXPECT_EQ(run(opencode("", server.url()), "scenario:fail500cut", std::string("s")),
              std::vector<E>{E::failed("OpenCode 服务返回 HTTP 500：")});

    testing::FixtureServer noID("opencode_server.py", "noid", log("noid.log"));
    EXPECT_EQ(run(opencode("", noID.url()), "p"),
              std::vector<E>{E::failed("OpenCode 服务未返回 session id")});
    testing::FixtureServer dropping("opencode_server.py", "droppost", log("drop.log"));
    auto events = run(opencode("", dropping.url()), "p");
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].is<E::Failed>());
    EXPECT_TRUE(Text::startsWith(events[0].as<E::Failed>()->message, "OpenCode 服务调用失败："))
        << describe(events[0]);
    testing::FixtureServer refusing("opencode_server.py", "probe500", log("probe500.log"));
    EXPECT_EQ(run(opencode("", refusing.url()), "p"), std::vector<E>{E::failed(kNoServer)});
    // A scheme other than HTTP gets its own text, different from the one for a server that does
    // not answer.
    EXPECT_EQ(run(opencode("", "ftp://127.0.0.1:1"), "p"),
              std::vector<E>{
                  E::failed("未检测到 opencode CLI，且 OpenCode 服务地址无效。请安装 opencode CLI 或启动 "
                            "OpenCode 本地服务。")});
}

TEST_F(OpenCodeTurnTest, ProbeGivesUpAfterTwoSeconds) {
    testing::FixtureServer stalling("opencode_server.py", "stallprobe", log("stall.log"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(opencode("", stalling.url()), "p"), std::vector<E>{E::failed(kNoServer)});
    // Ten seconds leaves a slow machine some room, yet still catches a driver that waits on the
    // stalled server without limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

} // namespace
} // namespace zerva
