/*
 * Drives OpenAICompatibleAdapter against a fake chat service that runs as a Python child process,
 * and compares the AgentTurnEvents it emits. The scenario name is part of the base URL, so the
 * service picks its answer from the request path, and it logs requests to a file that the tests
 * read back. One server is shared by the whole fixture, so tests count requests relative to what
 * was logged before. URL and message building are tested without the server, and the last test
 * goes through AgentExecutionCoordinator instead of calling the adapter directly.
 */
#include "support/BuildPaths.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/OpenAICompatibleAdapter.hpp"
#include "platform/Process.hpp"
#include "platform/Text.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/TempHome.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The fixture chat service as a child process; the port is its first line of output.
class FakeChatServer {
public:
    // Returns only once the child has printed its port, so a constructed server is ready to be
    // addressed. A child that can't be started, ends without output or stays silent for 20 s makes
    // it throw.
    FakeChatServer() {
        ProcessSpec spec;
        spec.executable = "/usr/bin/python3";
        spec.arguments = {zerva::testing::fixturesDir() + "/fake-openai-server.py", log().string()};
        spec.environment = {{"PATH", "/usr/bin:/bin"}};
        auto child = makePosixProcessLauncher()->spawn(spec);
        if (!child) throw std::runtime_error(child.status().description());
        child_ = child.value();
        std::promise<int> port;
        auto portFuture = port.get_future();
        // The lambda owns the promise, and moving it in requires the mutable lambda. The thread
        // stays in wait for the child's whole life and keeps reading its output after the port
        // line.
        reader_ = std::thread([this, port = std::move(port)]() mutable {
            bool first = true;
            exit_ = child_->wait(
                [&](const std::string& line) {
                    // Only the first line is parsed. A promise can be set once, so a second
                    // set_value would throw.
                    if (std::exchange(first, false)) port.set_value(std::stoi(line));
                },
                ProcessWaitOptions{});
            // The child ended without printing a line. Zero wakes the constructor at once, which
            // would otherwise sit out the 20 s.
            if (first) port.set_value(0);
        });
        // The order matters: get would block without limit, so it is reached only when the future
        // is ready.
        if (portFuture.wait_for(20s) != std::future_status::ready || (port_ = portFuture.get()) == 0) {
            child_->interrupt();
            // The destructor doesn't run for an object whose constructor throws, and a thread
            // still joinable at its destruction ends the program. The join also has to come before
            // exit_ is read, since the reader thread writes it.
            reader_.join();
            throw std::runtime_error("fake chat server did not start: " + exit_.stderrText);
        }
    }
    // Interrupting the child lets wait return, and only then can the join finish. Both have to
    // happen before the members go, because the reader uses child_ and exit_.
    ~FakeChatServer() {
        child_->interrupt();
        reader_.join();
    }

    std::string base(const std::string& scenario) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + scenario + "/v1";
    }
    std::filesystem::path log() const { return dir_.path() / "requests.jsonl"; }
    // Reads the whole log again on each call, one JSON object per line, in the order written.
    // Before the first request there may be no file, which counts as an empty list.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        if (!std::filesystem::exists(log())) return out;
        for (const auto& line : Text::split(testing::readText(log()), '\n'))
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }

private:
    // Declared first and so destroyed last, which keeps the log's folder in place until the other
    // members are gone.
    TempDir dir_;
    std::shared_ptr<Process> child_;
    std::thread reader_;
    ProcessExit exit_;
    int port_ = 0;
};

// A loopback port that nobody listens on: bound by the system, then given back.
int closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // Another process could take the port after the close, but the system seldom hands a port out
    // again that soon. The number is in network byte order until ntohs converts it.
    return ntohs(addr.sin_port);
}

struct Recorded {
    std::vector<AgentTurnEvent> events;
    // The sink holds a pointer to this object, so the object must stay in place and outlive the
    // run it is passed to.
    OpenAICompatibleAdapter::EventSink sink() {
        return [this](const AgentTurnEvent& e) { events.push_back(e); };
    }
};

PylonMessage message(PylonMessage::Role role, std::string content) {
    PylonMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

using E = AgentTurnEvent;

class OpenAICompatibleAdapterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new FakeChatServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // The adapter's run returns after the turn has ended, so the events can be returned without a
    // lock. Key and model are left empty or minimal, because the scenario alone decides the
    // answer.
    std::vector<AgentTurnEvent> runScenario(const std::string& scenario, std::stop_token stop = {}) {
        Recorded r;
        OpenAICompatibleAdapter::run(server_->base(scenario), "", "m", {}, "hi", std::nullopt, std::nullopt,
                                     30, r.sink(), stop);
        return r.events;
    }

    static FakeChatServer* server_;
};
FakeChatServer* OpenAICompatibleAdapterTest::server_ = nullptr;

TEST(OpenAICompatibleEndpoint, NormalisesTheCompletionsURL) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:1/v1", "http://h:1/v1/chat/completions"},
        {"  http://h:1/v1/ \n", "http://h:1/v1/chat/completions"},
        {"http://h:1/v1/chat/completions/", "http://h:1/v1/chat/completions"},
        {"http://h:1/v1/chat/completions", "http://h:1/v1/chat/completions"},
        {"/http://h/", "http://h/chat/completions"},
        {" // ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(OpenAICompatibleAdapter::completionsURL(in), out) << in;
}

TEST(OpenAICompatibleEndpoint, RefusesMissingAndInvalidEndpointsAndUnsafeKeys) {
    // "  / " is empty after stripping and so counts as not configured. The invalid URLs are
    // reported with the suffix already appended, which shows that the check runs on the final URL.
    // A key with a line break would start a new header line, so the turn fails with its own
    // message.
    struct Case {
        const char* endpoint;
        const char* key;
        const char* text;
    } cases[] = {
        {"  / ", "", "未配置 OpenAI 兼容接口地址"},
        {"not a url", "", "接口地址无效：not a url/chat/completions"},
        {"file:///etc", "", "接口地址无效：file:///etc/chat/completions"},
        {"http://127.0.0.1:9/v1", "k\r\nX-Other: 1", "API Key 含有换行或控制字符"},
    };
    for (const auto& c : cases) {
        Recorded r;
        OpenAICompatibleAdapter::run(c.endpoint, c.key, "", {}, "hi", std::nullopt, std::nullopt, 30,
                                     r.sink());
        EXPECT_EQ(r.events, std::vector<E>{E::failed(c.text)}) << c.endpoint;
    }
}

TEST(OpenAICompatibleMessages, SendsThePromptOnceAndOnlyChatRoles) {
    using R = PylonMessage::Role;
    // The history ends in a user message, and the prompt takes its place: "second" is missing from
    // the result although the two texts differ. Reasoning, tool and blank messages are dropped.
    std::vector<PylonMessage> history = {message(R::system, " be brief "),  message(R::user, "first"),
                                         message(R::reasoning, "thinking"), message(R::tool, "ls output"),
                                         message(R::assistant, "  \n "),    message(R::assistant, "answer"),
                                         message(R::user, "second\n")};
    // Content goes out as typed; only blank messages are left out.
    EXPECT_EQ(OpenAICompatibleAdapter::requestMessages(history, "    indented();\n"), Json::parse(R"([
        {"role":"system","content":" be brief "},{"role":"user","content":"first"},
        {"role":"assistant","content":"answer"},{"role":"user","content":"    indented();\n"}])"));
    // Now the history ends with the assistant's answer, so the prompt is appended instead. A blank
    // prompt adds nothing and leaves the three messages for system, first and answer.
    history.pop_back();
    EXPECT_EQ(OpenAICompatibleAdapter::requestMessages(history, "next").back(),
              Json::parse(R"({"role":"user","content":"next"})"));
    EXPECT_EQ(OpenAICompatibleAdapter::requestMessages(history, "  ").size(), 3u);
    EXPECT_EQ(OpenAICompatibleAdapter::requestMessages({}, ""), Json::array());
}

TEST_F(OpenAICompatibleAdapterTest, PostsHeadersAndBody) {
    // Other tests may have logged requests to the shared server already, so the two sent here are
    // found by their offset.
    size_t before = server_->requests().size();
    Recorded r;
    // The base URL with a trailing slash must still give the normal path, and a history that ends
    // in the prompt must send "q" once.
    OpenAICompatibleAdapter::run(server_->base("stream") + "/", "sk-test ", "gpt-x",
                                 {message(PylonMessage::Role::user, "q")}, "q", 0.5, 128, 5, r.sink());
    // An empty key, an empty model, a missing temperature and a token limit of 0 are all left out
    // of the request, not sent as empty values.
    OpenAICompatibleAdapter::run(server_->base("stream"), "", "", {}, "q", std::nullopt, 0, 5, r.sink());
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 2);
    const Json& full = requests[before];
    EXPECT_EQ(full["method"], "POST");
    EXPECT_EQ(full["path"], "/stream/v1/chat/completions");
    EXPECT_EQ(full["headers"]["content-type"], "application/json");
    EXPECT_EQ(full["headers"]["accept"], "text/event-stream");
    EXPECT_EQ(full["headers"]["authorization"], "Bearer sk-test "); // the key goes out untrimmed
    EXPECT_EQ(full["headers"]["user-agent"], "Zerva/1.0.0");
    EXPECT_EQ(Json::parse(full["body"].get<std::string>()), Json::parse(R"({
        "messages":[{"role":"user","content":"q"}],"stream":true,"model":"gpt-x","temperature":0.5,"max_tokens":128})"));
    const Json& bare = requests[before + 1];
    EXPECT_FALSE(bare["headers"].contains("authorization"));
    EXPECT_EQ(Json::parse(bare["body"].get<std::string>()),
              Json::parse(R"({"messages":[{"role":"user","content":"q"}],"stream":true})"));
}

TEST_F(OpenAICompatibleAdapterTest, ReadsStreamsAndPlainAnswers) {
    struct Case {
        const char* scenario;
        std::vector<E> events;
    };
    // The completed event repeats the text deltas joined together, without the reasoning: "你好",
    // "，世界" and "!" give "你好，世界!". If no text came, it carries none, even after reasoning. A
    // stream that ends without its closing marker still completes with what arrived.
    const Case cases[] = {
        {"stream",
         {E::reasoningDelta("想一想"), E::textDelta("你好"), E::reasoningDelta("r2"), E::textDelta("，世界"),
          E::textDelta("!"), E::completed("你好，世界!")}},
        {"no-done", {E::textDelta("partial"), E::completed("partial")}},
        {"no-content", {E::completed()}},
        {"stream-null-error", {E::textDelta("ok"), E::completed("ok")}},
        {"json-and-stream", {E::textDelta("s"), E::completed("s")}},
        {"json", {E::reasoningDelta("因为"), E::textDelta("答案"), E::completed("答案")}},
        {"json-reasoning-key", {E::reasoningDelta("r"), E::completed()}},
        {"json-empty", {E::completed()}},
        {"sse-multiline", {E::textDelta("多行"), E::completed("多行")}},
        {"sse-cr", {E::textDelta("a"), E::textDelta("b"), E::completed("ab")}},
        {"sse-bom", {E::textDelta("first"), E::completed("first")}},
        {"refusal",
         {E::textDelta("I can't help"), E::textDelta(" with that."),
          E::completed("I can't help with that.")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runScenario(c.scenario), c.events) << c.scenario;
}

TEST_F(OpenAICompatibleAdapterTest, ReportsErrorsOnce) {
    // The body is longer than the 1025 bytes read, which cut a character in two; 240 characters are shown.
    std::string limited = "rate limited:";
    // "rate limited:" has 13 characters, so 227 more make 240. Each added character takes three
    // bytes in UTF-8, which shows that the limit counts characters and not bytes.
    for (int i = 0; i < 240 - 13; ++i)
        limited += "限";
    // A failure ends the turn: no completed event follows it, but text sent earlier stays, as the
    // "a" of the first row does. An error without usable text gets a general message, and an empty
    // body still names the status.
    const std::pair<const char*, std::vector<E>> cases[] = {
        {"stream-error", {E::textDelta("a"), E::failed("overloaded")}},
        {"stream-error-text", {E::failed("quota")}},
        {"stream-error-other", {E::failed("模型返回错误")}},
        {"json-error", {E::failed("bad key")}},
        {"json-array", {E::failed("无法解析模型 JSON 响应")}},
        {"http429", {E::failed("HTTP 429: " + limited)}},
        {"http500-empty", {E::failed("HTTP 500: ")}},
    };
    for (const auto& [scenario, events] : cases)
        EXPECT_EQ(runScenario(scenario), events) << scenario;
}

TEST_F(OpenAICompatibleAdapterTest, TransportErrorsFailAndCancellationIsSilent) {
    Recorded refused;
    std::string url = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/v1";
    OpenAICompatibleAdapter::run(url, "", "", {}, "hi", std::nullopt, std::nullopt, 30, refused.sink());
    ASSERT_EQ(refused.events.size(), 1u);
    ASSERT_TRUE(refused.events[0].is<E::Failed>());
    // The failure has to name the URL, so that a user can see which endpoint was unreachable.
    EXPECT_NE(refused.events[0].as<E::Failed>()->message.find(url), std::string::npos);

    std::stop_source stop;
    std::vector<E> events;
    std::mutex m;
    std::condition_variable cv;
    // Needs its own thread, since run blocks until the turn ends and the stop has to come from
    // outside.
    std::thread turn([&] {
        OpenAICompatibleAdapter::run(
            server_->base("hang"), "", "", {}, "hi", std::nullopt, std::nullopt, 30,
            [&](const E& e) {
                std::lock_guard lock(m);
                events.push_back(e);
                cv.notify_all();
            },
            stop.get_token());
    });
    {
        std::unique_lock lock(m);
        // Waiting for the first delta proves that the answer has begun, so the stop below hits an
        // open stream and not a request still to be sent.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !events.empty(); }));
    }
    stop.request_stop();
    turn.join();
    // Only the delta is left: a cancelled turn adds neither a failed nor a completed event. After
    // the join no other thread touches the list, so it is read without the lock.
    EXPECT_EQ(events, std::vector<E>{E::textDelta("first")});
}

TEST_F(OpenAICompatibleAdapterTest, TheCoordinatorRunsChatAgentsWithTheirSettingsAndInterruptsThem) {
    AgentProfile agent("local-llm", AgentKind::customAI);
    agent.mode = AgentAdapterMode::openAICompatible;
    agent.endpointURL = server_->base("stream");
    agent.apiKey = "k";
    agent.defaultModel = "fallback-model";
    PylonSession session;
    session.id = "s-openai";
    auto coordinator = AgentExecutionCoordinator::make();

    size_t before = server_->requests().size();
    std::mutex m;
    std::condition_variable cv;
    std::vector<E> events;
    // Called from the turn's thread, so the list is changed under the lock and each event wakes
    // the waiting test.
    auto sink = [&](const E& e) {
        std::lock_guard lock(m);
        events.push_back(e);
        cv.notify_all();
    };
    // The test runs with the lock held and may read events directly, but it must not lock m
    // itself. The result is false after 20 s without success.
    auto waitUntil = [&](auto test) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 20s, [&] { return test(); });
    };
    // The settings arrive as strings and must leave as JSON numbers, 0.25 and 64. They name no
    // model, so the agent's default model is sent.
    coordinator->runTurn(session, agent, "hello", {message(PylonMessage::Role::user, "hello")},
                         unguardedPolicy(), {{"temperature", "0.25"}, {"max_tokens", "64"}}, sink);
    ASSERT_TRUE(waitUntil([&] { return !events.empty() && events.back().isTerminal(); }));
    EXPECT_EQ(events.back(), E::completed("你好，世界!"));
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    Json body = Json::parse(requests.back()["body"].get<std::string>());
    EXPECT_EQ(body["model"], "fallback-model");
    EXPECT_EQ(body["temperature"], 0.25);
    EXPECT_EQ(body["max_tokens"], 64);
    EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"hello"}])"));

    agent.endpointURL = server_->base("hang");
    {
        std::lock_guard lock(m);
        // Without this the wait below would be satisfied at once by events of the first turn, and
        // the interrupt could come before the second turn had received anything.
        events.clear();
    }
    coordinator->runTurn(session, agent, "hello", {}, unguardedPolicy(), {}, sink);
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    // The session id is what links the interrupt to the running turn. The coordinator was declared
    // before m, cv and events and would outlive them, so it is reset explicitly while the sink's
    // references are still valid.
    coordinator->interrupt(session.id);
    coordinator.reset(); // waits for the turn's thread, which ends with the cancelled request
    std::lock_guard lock(m);
    EXPECT_EQ(events, std::vector<E>{E::textDelta("first")});
}

} // namespace
} // namespace zerva
