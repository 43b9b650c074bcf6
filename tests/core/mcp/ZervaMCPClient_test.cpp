// The MCP client against the stand-in server of tests/fixtures/fake-mcp-server, over stdio and over HTTP
// on a loopback port.
#include "support/BuildPaths.hpp"
#include "core/mcp/ZervaMCPClient.hpp"
#include "platform/Process.hpp"
#include "support/TempHome.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace zerva;
using namespace std::chrono_literals;
using zerva::ZervaMCPClient::CallToolResult;

namespace {

// Read with plain read(2), retried when a child's exit signal interrupts it: the fixtures exit meanwhile.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::string text;
    // A file that cannot be opened yields an empty list, so callers check the size before they
    // index.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // This test must come before the next one, which would take an interrupted read for
            // the end of the file and cut the log short.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    std::vector<std::string> out;
    std::istringstream in(text);
    // A newline at the end of the file adds no empty last element, so the sizes checked in the
    // tests equal the number of logged lines.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The JSON requests a fixture logged (its "pid" and "arg" lines left out).
std::vector<Json> loggedRequests(const std::filesystem::path& file) {
    std::vector<Json> out;
    // Log order is kept, so an index into the result is the position of the message in the
    // conversation. A line that starts with a brace but is not valid JSON throws and fails the
    // test.
    for (const std::string& line : lines(file))
        if (!line.empty() && line[0] == '{') out.push_back(Json::parse(line));
    return out;
}

// Members of the process group that are still running (zombies waiting for their reaper do not count).
size_t livingMembers(pid_t group) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process directories under /proc have purely numeric names; the rest is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this open. The text is then empty, no
        // parenthesis is found, and the entry is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself contain spaces or ")", so the last
        // one is searched for. From "42 (a) b) S 1 40" the rest read is "S 1 40": state S, parent
        // 1, group 40.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') ++count;
    }
    return count;
}

bool processGroupGone(pid_t group) {
    // Our own child is reaped before the call returns; an orphaned grandchild is killed at once but is
    // reaped by init, so only running members count.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 10 ms and gives up with false after 5 s, so a leftover process fails the test
    // instead of hanging it.
    while (livingMembers(group) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class MCPClientStdio : public ::testing::Test {
protected:
    // The mode is the fixture's first argument and picks its behaviour; the log path travels in
    // the environment. Tests change single fields of the returned copy.
    ZervaMCPServerConfig server(const std::string& mode) const {
        ZervaMCPServerConfig s;
        s.id = "fake";
        s.name = "Fake";
        s.transport = ZervaMCPTransport::stdio;
        s.command = zerva::testing::fakeMCPServer();
        s.arguments = {mode};
        s.env = {{"FAKE_MCP_LOG", log.string()}};
        return s;
    }

    zerva::testing::TempHome home;
    // Must be declared after home, because members are initialised in declaration order and this
    // one reads home.
    std::filesystem::path log = home.path() / "mcp.log";
};

// The test compares the dumped text, so key order and spacing count as well as content.
const Json kEchoSchema =
    Json::parse(R"({"properties":{"a":{"type":"number"},"z":{"type":"string"}},"type":"object"})");

} // namespace

TEST_F(MCPClientStdio, HandshakeIsExactAndToolsAreStoredWithSortedSchemas) {
    auto tools = ZervaMCPClient::listTools(server("normal"), 5);
    // An ASSERT leaves the test at once, which keeps the lines below from reading a result that
    // holds an error.
    ASSERT_TRUE(tools) << tools.error().description();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "echo");
    EXPECT_EQ((*tools)[0].description, "Echoes its arguments");
    EXPECT_EQ((*tools)[0].inputSchemaJSON, kEchoSchema.dump());
    // The tool named bare ends up with an empty description and "{}" as its schema, so users of
    // the descriptor still get schema text that parses.
    EXPECT_EQ((*tools)[1], (ZervaMCPToolDescriptor{"bare", "", "{}"}));

    std::vector<std::string> raw = lines(log);
    // One "pid" line, then initialize, the initialized notification and tools/list. The mode
    // argument leaves no "arg" line.
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(Json::parse(raw[1]), (Json{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "initialize"},
                                         {"params",
                                          {{"protocolVersion", "2024-11-05"},
                                           {"capabilities", Json::object()},
                                           {"clientInfo", {{"name", "Zerva"}, {"version", "1.0.0"}}}}}}));
    // A notification carries no id, so the next request gets 2. Over stdio it has no params member
    // either, unlike the HTTP form tested further down.
    EXPECT_EQ(Json::parse(raw[2]), (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    EXPECT_EQ(Json::parse(raw[3]),
              (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}}));
}

TEST_F(MCPClientStdio, ReadsEveryFramingAServerMayUse) {
    // "ping" has to stay last: the log is removed at the start of each round, so only the last
    // mode's messages are left for the checks after the loop.
    for (const char* mode : {"noise", "split", "content-length", "unknown-id", "ping"}) {
        std::filesystem::remove(log);
        auto tools = ZervaMCPClient::listTools(server(mode), 5);
        ASSERT_TRUE(tools) << mode << ": " << tools.error().description();
        EXPECT_EQ(tools->size(), 2u) << mode;
    }
    // The server's ping (id 1, like our initialize) got its own answer and was not taken for the reply.
    std::vector<Json> requests = loggedRequests(log);
    // Index 0 is our initialize and index 1 the answer to the server's ping.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
}

TEST_F(MCPClientStdio, EveryCallResultShape) {
    // Each row sets either result or error, and the loop below chooses its checks by which one is
    // there.
    struct Case {
        const char* tool;
        Json arguments;
        std::optional<CallToolResult> result;
        std::optional<std::string> error;
    };
    // A tool that reports its own failure still yields a result, with the flag set to true, while
    // a JSON-RPC error becomes the client's error. Several texts are joined by a newline. If the
    // content list is empty, the whole result is given as JSON indented by two.
    const Case cases[] = {
        {"echo", {{"x", 1}, {"s", "é"}}, CallToolResult{R"({"s":"é","x":1})", false}, {}},
        {"echo", Json::object(), CallToolResult{"{}", false}, {}},
        {"texts", Json::object(), CallToolResult{"one\ntwo", false}, {}},
        {"image", Json::object(), CallToolResult{"[image]", false}, {}},
        {"empty",
         Json::object(),
         CallToolResult{Json{{"content", Json::array()}, {"a", 2}, {"b", 1}}.dump(2), false},
         {}},
        {"fail", Json::object(), CallToolResult{"it broke", true}, {}},
        {"text-flag", Json::object(), CallToolResult{"t", false}, {}},
        {"rpc-error", Json::object(), {}, "MCP 错误 (-32042)：boom"},
        {"empty-error", Json::object(), {}, "MCP 错误 (-32000)：Unknown MCP error"},
    };
    for (const Case& c : cases) {
        // Each call runs a session of its own, and the sessions append to the same log.
        auto outcome = ZervaMCPClient::callTool(server("normal"), c.tool, c.arguments, 5);
        if (c.result) {
            ASSERT_TRUE(outcome) << c.tool << ": " << outcome.error().description();
            EXPECT_EQ(*outcome, *c.result) << c.tool;
        } else {
            ASSERT_FALSE(outcome) << c.tool;
            EXPECT_EQ(outcome.error().description(), *c.error) << c.tool;
        }
    }
    std::vector<Json> requests = loggedRequests(log);
    ASSERT_GE(requests.size(), 3u);
    // Index 2 belongs to the first row: its session logged initialize, the notification and then
    // this call. Later sessions follow behind it.
    EXPECT_EQ(requests[2], (Json{{"jsonrpc", "2.0"},
                                 {"id", 2},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "echo"}, {"arguments", {{"x", 1}, {"s", "é"}}}}}}));
}

TEST_F(MCPClientStdio, FailuresNameTheirCause) {
    struct Case {
        const char* mode;
        std::string description;
    };
    // When the server writes to stderr before it exits, that text is the reported cause; without
    // it a general message takes its place.
    const Case cases[] = {
        {"stderr-exit", "MCP 进程启动失败：fatal: missing API key"},
        {"exit", "MCP 进程启动失败：MCP 进程意外关闭"},
        {"huge", "MCP 响应无法解析：消息超过 64 MiB 上限，连接已关闭"},
    };
    for (const Case& c : cases) {
        auto tools = ZervaMCPClient::listTools(server(c.mode), 20);
        ASSERT_FALSE(tools) << c.mode;
        EXPECT_EQ(tools.error().description(), c.description) << c.mode;
    }

    ZervaMCPServerConfig blank = server("normal");
    // A command of spaces alone counts as not set and is reported as a configuration error, before
    // any question of finding a program.
    blank.command = "  ";
    EXPECT_EQ(ZervaMCPClient::listTools(blank, 5).error(),
              ZervaMCPClientError::invalidConfiguration("未设置 stdio 启动命令"));
    ZervaMCPServerConfig missing = server("normal");
    // The expected message names the program without the surrounding spaces, so the lookup works
    // on the trimmed command.
    missing.command = " no-such-mcp-program ";
    EXPECT_EQ(ZervaMCPClient::listTools(missing, 5).error().description(),
              "MCP 进程启动失败：找不到可执行命令：no-such-mcp-program");
    ZervaMCPServerConfig notExecutable = server("normal");
    notExecutable.command = log.string();
    // The file has to exist before the launch; otherwise this would repeat the case of a command
    // that is not found.
    zerva::testing::writeText(log, "");
    EXPECT_EQ(ZervaMCPClient::listTools(notExecutable, 5).error().kind,
              ZervaMCPClientError::Kind::processLaunchFailed);
}

TEST_F(MCPClientStdio, SilentServersTimeOutAfterAtLeastThreeSeconds) {
    for (const char* mode : {"silent", "bad-length"}) {
        auto started = std::chrono::steady_clock::now();
        // One second is asked for, but the client waits at least three. The lower bound below
        // leaves 100 ms for timer inaccuracy, and the upper one is wide enough for a slow machine.
        auto tools = ZervaMCPClient::listTools(server(mode), 1);
        auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(tools) << mode;
        EXPECT_EQ(tools.error().description(), "MCP 请求超时：initialize 超时") << mode;
        EXPECT_GE(elapsed, 2900ms) << mode;
        EXPECT_LT(elapsed, 20s) << mode;
    }
}

TEST_F(MCPClientStdio, ACancelledWaitEndsAtOnce) {
    std::stop_source stop;
    std::thread canceller([&] {
        // The log appears once the server is running, so the stop request arrives during the wait
        // and not before the launch.
        while (!std::filesystem::exists(log))
            std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto tools = ZervaMCPClient::listTools(server("silent"), 60, stop.get_token());
    // Joined before the first ASSERT, since that may return early and destroying a joinable
    // std::thread ends the whole program.
    canceller.join();
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().kind, ZervaMCPClientError::Kind::platform);
    // Well under the 60 s asked for, so passing shows that the stop, and not the timeout, ended
    // the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(MCPClientStdio, PagesAreFollowedUpToEight) {
    auto eight = ZervaMCPClient::listTools(server("paged"), 5);
    ASSERT_TRUE(eight);
    ASSERT_EQ(eight->size(), 8u);
    EXPECT_EQ(eight->back().name, "page8");
    std::vector<Json> requests = loggedRequests(log);
    // Initialize, the notification and eight tools/list requests make ten.
    ASSERT_EQ(requests.size(), 10u);
    // Index 2 is the first page, requested without a cursor; index 3 is the second and passes on
    // the cursor from the first answer.
    EXPECT_EQ(requests[3]["params"], (Json{{"cursor", "c1"}}));

    std::filesystem::remove(log);
    auto three = ZervaMCPClient::listTools(server("paged-3"), 5);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->size(), 3u);
}

TEST_F(MCPClientStdio, CommandArgumentsAndEnvironmentAreResolved) {
    // A link inside the temporary home gives the "~/" command below something real to resolve to.
    std::filesystem::create_symlink(zerva::testing::fakeMCPServer(), home.path() / "fake-mcp");
    ZervaMCPServerConfig s = server("normal");
    s.command = "~/fake-mcp";
    // The checks below show what arrives: the empty argument becomes the home path, "~/x" is
    // expanded, and "a~" stays because its tilde is not at the start.
    s.arguments = {"normal", "", "~/x", "a~"};
    // The name is trimmed but the value is passed on with its spaces, as the returned text shows.
    // A name of spaces alone must not spoil the launch.
    s.env[" FAKE_MCP_SECRET "] = " s3 ";
    s.env["   "] = "ignored";
    auto outcome = ZervaMCPClient::callTool(s, "env", Json::object(), 5);
    ASSERT_TRUE(outcome) << outcome.error().description();
    EXPECT_EQ(outcome->text, " s3 ");
    std::vector<std::string> raw = lines(log);
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(raw[1], "arg " + home.path().string());
    EXPECT_EQ(raw[2], "arg " + (home.path() / "x").string());
    EXPECT_EQ(raw[3], "arg a~");
    EXPECT_EQ(raw[0].rfind("pid ", 0), 0u);
}

TEST_F(MCPClientStdio, EverySessionIsFreshAndLeavesNoProcess) {
    for (int run = 0; run < 2; ++run)
        ASSERT_TRUE(ZervaMCPClient::listTools(server("normal"), 5));
    std::vector<std::string> raw = lines(log);
    std::vector<pid_t> groups;
    int initializes = 0;
    for (const std::string& line : raw) {
        // The last number on the "pid" line is used as the process group.
        if (line.rfind("pid ", 0) == 0) groups.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        if (line.find("\"initialize\"") != std::string::npos) {
            ++initializes;
            // Request ids start again at 1 in each session.
            EXPECT_EQ(Json::parse(line)["id"], 1);
        }
    }
    EXPECT_EQ(initializes, 2);
    ASSERT_EQ(groups.size(), 2u);
    // Different groups prove that the second call did not reuse the first server.
    EXPECT_NE(groups[0], groups[1]);
    for (pid_t group : groups)
        EXPECT_TRUE(processGroupGone(group));
}

TEST_F(MCPClientStdio, AServerThatIgnoresTerminateIsKilledWithItsGrandchildren) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(ZervaMCPClient::listTools(server("stubborn"), 5));
    auto elapsed = std::chrono::steady_clock::now() - started;
    std::vector<std::string> raw = lines(log);
    ASSERT_FALSE(raw.empty());
    // Taken from the server's "pid" line. The grandchild is expected in the same group, which is
    // how one signal can reach both.
    const pid_t group = std::stoi(raw[0].substr(raw[0].rfind(' ') + 1));
    ASSERT_GE(raw.size(), 2u);
    ASSERT_EQ(raw[1].rfind("grandchild ", 0), 0u) << raw[1];
    // The group (the server and its sleeping grandchild) is gone and reaped when the call returns.
    EXPECT_TRUE(processGroupGone(group));
    // The bound leaves 100 ms for timer inaccuracy.
    EXPECT_GE(elapsed, 1900ms); // SIGKILL follows SIGTERM 2 s later
}

namespace {

// The fixture in --http mode on a loopback port, stopped with its process group at the end.
class FakeHTTPServer {
public:
    // Starts the fixture and returns once its port is known, or after 10 s at most. A failed
    // launch throws; a server that never names its port leaves port() at 0, which is why tests
    // check that before they use the URL.
    FakeHTTPServer(const std::string& mode, const std::filesystem::path& log) {
        ProcessSpec spec;
        spec.executable = zerva::testing::fakeMCPServer();
        spec.arguments = {"--http", mode};
        spec.environment = {{"FAKE_MCP_LOG", log.string()}};
        auto child = makePosixProcessLauncher()->spawn(spec);
        if (!child) throw std::runtime_error(child.status().message());
        child_ = child.value();
        std::promise<int> port;
        // The future must be taken before the promise moves into the thread.
        auto ready = port.get_future();
        // The thread stays in wait() for the life of the server, reading its output. The lambda is
        // mutable because set_value changes the captured promise.
        reader_ = std::thread([this, promise = std::move(port)]() mutable {
            bool set = false;
            child_->wait(
                [&](const std::string& line) {
                    // The flag lets only the first "PORT " line through, since setting a promise
                    // twice throws. "PORT 4711" gives 4711.
                    if (!set && line.rfind("PORT ", 0) == 0) {
                        promise.set_value(std::stoi(line.substr(5)));
                        set = true;
                    }
                },
                {}, stop_.get_token());
            // If the process ends without naming a port, 0 releases the constructor from its wait.
            if (!set) promise.set_value(0);
        });
        if (ready.wait_for(10s) == std::future_status::ready) port_ = ready.get();
    }
    ~FakeHTTPServer() {
        // The stop has to come before the join: it makes wait() return, and without it the join
        // would block as long as the server runs. The members the thread uses are destroyed after
        // that.
        stop_.request_stop();
        reader_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
    int port() const { return port_; }

private:
    std::shared_ptr<Process> child_;
    std::stop_source stop_;
    std::thread reader_;
    int port_ = 0;
};

class MCPClientHTTP : public ::testing::Test {
protected:
    ZervaMCPServerConfig server(const std::string& url) const {
        ZervaMCPServerConfig s;
        s.id = "web";
        s.transport = ZervaMCPTransport::streamableHTTP;
        s.url = url;
        return s;
    }
    std::vector<Json> requests() const { return loggedRequests(log); }

    zerva::testing::TempHome home;
    std::filesystem::path log = home.path() / "http.log";
};

} // namespace

TEST_F(MCPClientHTTP, SessionIdAuthorizationAndHandshake) {
    FakeHTTPServer fake("normal", log);
    ASSERT_NE(fake.port(), 0);
    // Spaces around the URL and a scheme in capitals must not get it refused.
    ZervaMCPServerConfig s = server("  HTTP://127.0.0.1:" + std::to_string(fake.port()) + "/mcp ");
    s.bearerToken = "tok-1";
    auto tools = ZervaMCPClient::listTools(s, 5);
    ASSERT_TRUE(tools) << tools.error().description();
    EXPECT_EQ(tools->size(), 2u);

    std::vector<Json> seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    // Both lambdas read seen by reference, so after it is assigned again below they look at the
    // second session.
    auto headers = [&](size_t i) { return seen[i]["headers"].get<std::string>(); };
    auto body = [&](size_t i) { return Json::parse(seen[i]["body"].get<std::string>()); };
    EXPECT_EQ(body(0), (Json{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "initialize"},
                             {"params", ZervaMCPClient::initializeParams()}}));
    // Over HTTP the notification carries an empty params object, which the stdio form leaves out.
    EXPECT_EQ(
        body(1),
        (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}}));
    EXPECT_EQ(body(2)["id"], 2);
    // The client has no session id yet in its first request. It learns sess-42 from the answer and
    // sends it with the two that follow.
    EXPECT_EQ(headers(0).find("Mcp-Session-Id"), std::string::npos);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(headers(i).find("Authorization: Bearer tok-1"), std::string::npos) << i;
        EXPECT_NE(headers(i).find("Accept: application/json, text/event-stream"), std::string::npos) << i;
        EXPECT_NE(headers(i).find("Content-Type: application/json"), std::string::npos) << i;
    }
    EXPECT_NE(headers(1).find("Mcp-Session-Id: sess-42"), std::string::npos);
    EXPECT_NE(headers(2).find("Mcp-Session-Id: sess-42"), std::string::npos);

    // A new session starts without the old id; a blank token sends no credential.
    std::filesystem::remove(log);
    s.bearerToken = "  ";
    // The same server goes on running, so a missing id here means that the client forgot it, not
    // that the server is new.
    ASSERT_TRUE(ZervaMCPClient::callTool(s, "echo", {{"k", "v"}}, 5));
    seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(headers(0).find("Mcp-Session-Id"), std::string::npos);
    EXPECT_EQ(headers(0).find("Authorization"), std::string::npos);
}

TEST_F(MCPClientHTTP, AnswerShapes) {
    struct Case {
        const char* mode;
        std::optional<size_t> toolCount;
        std::optional<std::string> error;
    };
    // An answer that cannot be used as a tool list may still count as an empty one, as the
    // "non-object" row shows, while a page of HTML is an error that quotes the body. A 401 is
    // reported with its status and the server's message.
    const Case cases[] = {
        {"sse", 2u, {}},
        {"notify-400", 2u, {}},
        {"non-object", 0u, {}},
        {"401", {}, "MCP HTTP 401：missing bearer token"},
        {"html", {}, "MCP 响应无法解析：<html><body>Sign in first</body></html>"},
    };
    for (const Case& c : cases) {
        // The server lives for one round; its destructor stops it before the next mode starts.
        FakeHTTPServer fake(c.mode, log);
        ASSERT_NE(fake.port(), 0) << c.mode;
        auto tools = ZervaMCPClient::listTools(server(fake.url()), 5);
        if (c.toolCount) {
            ASSERT_TRUE(tools) << c.mode << ": " << tools.error().description();
            EXPECT_EQ(tools->size(), *c.toolCount) << c.mode;
        } else {
            ASSERT_FALSE(tools) << c.mode;
            EXPECT_EQ(tools.error().description(), *c.error) << c.mode;
        }
    }
    // Also over an event stream, a tool's own failure is a result with the flag set and not an
    // error.
    FakeHTTPServer sse("sse", log);
    auto called = ZervaMCPClient::callTool(server(sse.url()), "fail", Json::object(), 5);
    ASSERT_TRUE(called);
    EXPECT_EQ(*called, (CallToolResult{"it broke", true}));
}

TEST_F(MCPClientHTTP, BadURLsAndUnreachableServers) {
    // The first URL is well formed but has the wrong scheme. Each is refused as a configuration
    // error, and the message repeats the URL as it was given.
    for (const char* url : {"ws://127.0.0.1:1/mcp", "", "not a url"}) {
        auto tools = ZervaMCPClient::listTools(server(url), 5);
        ASSERT_FALSE(tools) << url;
        EXPECT_EQ(tools.error(),
                  ZervaMCPClientError::invalidConfiguration("无效 HTTP(S) URL：" + std::string(url)));
    }
    int closedPort = 0;
    {
        // Starting and stopping a server yields a port that was usable a moment ago and on which
        // this server no longer listens.
        FakeHTTPServer gone("normal", log);
        closedPort = gone.port();
    }
    auto tools = ZervaMCPClient::listTools(server("http://127.0.0.1:" + std::to_string(closedPort) + "/"), 5);
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().kind, ZervaMCPClientError::Kind::platform);
}

TEST(MCPHTTPBody, ParsesJSONAndEventStreams) {
    struct Case {
        const char* body;
        std::optional<Json> message;
    };
    // In a stream the first object with a result or an error wins over a notification before it,
    // and a null result counts because the key is there. With no such object the notification
    // itself is returned. Lines that hold no object are passed over, and a plain array is no
    // message.
    const Case cases[] = {
        {R"({"id":1,"result":{"a":1}})", Json{{"id", 1}, {"result", {{"a", 1}}}}},
        {"data: {\"method\":\"n\"}\n\ndata: {\"id\":1,\"result\":null}\n",
         Json{{"id", 1}, {"result", nullptr}}},
        {"event: m\r\n  data:{\"error\":{}}\r\ndata: {\"result\":1}\n", Json{{"error", Json::object()}}},
        {"data: {\"method\":\"n\"}\n", Json{{"method", "n"}}},
        {"data: [1]\ndata: oops\n: comment\n", std::nullopt},
        {"[1,2]", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZervaMCPClient::parseHTTPOrSSEJSON(c.body), c.message) << c.body;
}
