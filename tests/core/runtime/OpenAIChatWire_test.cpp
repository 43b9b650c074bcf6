/*
 * Checks the OpenAI chat wire from both ends: the TEST cases inspect the request that
 * openAIChatRequest builds without sending it, and the TEST_F cases stream answers from the fake
 * provider through the real curl client. A TEST_F case picks its scenario with base(), whose tag
 * onlyRequest() later uses to find the traffic in the shared log, so base() has to come before the
 * call. run() then records the fragments in arrival order. The cancellation test calls streamTurn
 * itself, because run() takes no stop token and overwrites the delta callbacks.
 */
#include "core/runtime/OpenAIChatWire.hpp"
#include "core/runtime/ProviderTestSupport.hpp"

#include <condition_variable>
#include <future>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::assistantCalling;
using testing::kReadFileTool;
using testing::toolResult;
using Role = NativeConversationRole;

// A suite of its own, so the inherited SetUpTestSuite starts one fake server that the TEST_F cases
// below share.
class OpenAIChatWireTest : public testing::ProviderWireTest {};

// Builds the request and returns its JSON body. EXPECT is used because ASSERT cannot return from a
// function with a result; on a provider error std::get then throws and the test still fails.
Json builtBody(const NativeModelCall& call) {
    auto request = openAIChatRequest(call);
    EXPECT_TRUE(std::holds_alternative<NativeWireRequest>(request));
    return std::get<NativeWireRequest>(request).body;
}

TEST_F(OpenAIChatWireTest, SendsTheConversationAsOneStreamingRequest) {
    // base() ends in "v1", so the added slash checks that joining the path does not give
    // "v1//chat/completions".
    NativeModelCall call = callTo(base("text") + "/", "gpt-4o");
    call.messages = {
        {Role::system, "rules"},
        {Role::user, "read a.txt"},
        assistantCalling({{"c1", "read_file", R"({"path":"a.txt"})"}, {"c2", "read_file", "{}"}}),
        toolResult("c1", "one"),
        toolResult("c2", "two", "read_file")};
    call.tools = {kReadFileTool};
    // Set on a model that takes no effort, so that the missing reasoning_effort below proves the
    // value was dropped.
    call.reasoningEffort = "high";
    auto r = run(ZervaNativeProviderPreset::openai, call);
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();

    // Also expects that exactly one request was logged for this tag.
    Json req = onlyRequest();
    EXPECT_EQ(req["path"], "/" + tag_ + "/v1/chat/completions");
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    // No key on loopback: no Authorization header at all.
    EXPECT_FALSE(req["headers"].contains("authorization"));
    const Json& body = req["json"];
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_EQ(body["stream"], true);
    EXPECT_FALSE(body.contains("reasoning_effort"));
    // The assistant message has empty content and therefore no content key, arguments stay JSON
    // text inside a string, and the tool name given with c2 is not sent.
    EXPECT_EQ(body["messages"],
              Json::parse(R"([{"role":"system","content":"rules"},{"role":"user","content":"read a.txt"},
        {"role":"assistant","tool_calls":[
          {"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}},
          {"id":"c2","type":"function","function":{"name":"read_file","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"c1","content":"one"},{"role":"tool","tool_call_id":"c2","content":"two"}])"));
    // The parameters arrive as a JSON object although kReadFileTool holds its schema as text.
    EXPECT_EQ(body["tools"], Json::parse(R"([{"type":"function","function":{"name":"read_file",
        "description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}])"));
}

TEST_F(OpenAIChatWireTest, SendsTheKeyAsBearerToken) {
    auto r = run(ZervaNativeProviderPreset::custom, callTo(base("text"), "m", "sk-local"));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    EXPECT_EQ(onlyRequest()["headers"]["authorization"], "Bearer sk-local");
}

// The effort is trimmed and lower-cased before sending, so " HIGH\n" becomes "high", and an
// unknown word such as "turbo" passes through. The model match is case-sensitive ("O3" gets
// nothing) and finds gpt-5 inside "my-gpt-5". A blank effort or "Default" leaves the key out.
TEST(OpenAIChatRequest, SendsTheEffortOnlyToReasoningModels) {
    struct Case {
        const char* model;
        const char* effort;
        // nullopt means the key must be absent, not empty.
        std::optional<std::string> sent;
    } cases[] = {
        {"o3-mini", " HIGH\n", "high"},   {"o1", "low", "low"},
        {"o4-mini", "turbo", "turbo"},    {"gpt-5-mini", "medium", "medium"},
        {"my-gpt-5", "high", "high"},     {"O3", "high", std::nullopt},
        {"gpt-4o", "high", std::nullopt}, {"o3", "Default", std::nullopt},
        {"o3", "  ", std::nullopt},
    };
    for (const auto& c : cases) {
        NativeModelCall call;
        // The URL must be valid for a body to be built, but nothing connects to it.
        call.endpointURL = "http://127.0.0.1:9/v1";
        call.model = c.model;
        call.reasoningEffort = c.effort;
        Json body = builtBody(call);
        if (c.sent)
            EXPECT_EQ(body.value("reasoning_effort", ""), *c.sent) << c.model << " " << c.effort;
        else
            EXPECT_FALSE(body.contains("reasoning_effort")) << c.model << " " << c.effort;
    }
}

TEST(OpenAIChatRequest, BuildsTheCompletionsURL) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:1/v1", "http://h:1/v1/chat/completions"},
        {"http://h:1/v1/", "http://h:1/v1/chat/completions"},
        {"http://h:1/v1/chat/completions", "http://h:1/v1/chat/completions"},
    };
    // A base URL with or without a trailing slash and a complete completions URL all lead to the
    // same address; the suffix is not added twice.
    for (const auto& [in, out] : cases) {
        NativeModelCall call;
        call.endpointURL = in;
        EXPECT_EQ(std::get<NativeWireRequest>(openAIChatRequest(call)).url, out);
    }
    NativeModelCall call;
    // A bad address comes back as the error alternative of the variant, with the rejected text
    // repeated in the description.
    call.endpointURL = "not a url";
    auto request = openAIChatRequest(call);
    ASSERT_TRUE(std::holds_alternative<NativeProviderError>(request));
    EXPECT_EQ(std::get<NativeProviderError>(request).errorDescription(), "模型接口地址无效：not a url");
}

TEST(OpenAIChatRequest, SendsAToolMessageWithoutCallIDWithAnEmptyOne) {
    NativeModelCall call;
    call.endpointURL = "http://127.0.0.1:9/v1";
    // An assistant message with neither text nor calls shrinks to its role alone, and a missing
    // call ID becomes an empty string.
    call.messages = {toolResult(std::nullopt, "out", "read_file"), {Role::assistant, ""}};
    Json body = builtBody(call);
    EXPECT_EQ(body["messages"][0], Json::parse(R"({"role":"tool","tool_call_id":"","content":"out"})"));
    EXPECT_EQ(body["messages"][1], Json::parse(R"({"role":"assistant"})"));
    EXPECT_FALSE(body.contains("tools"));
}

TEST_F(OpenAIChatWireTest, ReadsReasoningBeforeContentUntilDone) {
    auto r = run(ZervaNativeProviderPreset::openai, callTo(base("text")));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    // The output holds the joined fragments, here "想" and "一想", while the callbacks saw them
    // separately.
    EXPECT_EQ(r.outcome.output.reasoning, "想一想");
    EXPECT_EQ(r.outcome.output.text, "你好，世界");
    // Empty fragments reach no callback; the line after [DONE] is never read.
    EXPECT_EQ(r.reasoning, (std::vector<std::string>{"想", "一想"}));
    EXPECT_EQ(r.text, (std::vector<std::string>{"你好", "，世界"}));
    EXPECT_EQ(r.order, (std::vector<char>{'r', 'r', 't', 't'}));
    EXPECT_TRUE(r.outcome.output.toolCalls.empty());
}

TEST_F(OpenAIChatWireTest, AStreamWithoutDoneEndsWithItsBody) {
    // The end of the body counts as a normal end, so the text so far is a success and not a
    // transport error.
    auto r = run(ZervaNativeProviderPreset::openai, callTo(base("nodone")));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    EXPECT_EQ(r.outcome.output.text, "partial");
}

TEST_F(OpenAIChatWireTest, JoinsToolCallFragmentsByIndex) {
    auto r = run(ZervaNativeProviderPreset::openai, callTo(base("tools")));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    const auto& calls = r.outcome.output.toolCalls;
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(calls.size(), 2u); // index 2 never got a name
    EXPECT_EQ(calls[0], (ProviderToolCall{"call_a", "read_file", R"({"path": "a.txt"})"}));
    EXPECT_EQ(calls[1].name, "list_dir");
    EXPECT_EQ(calls[1].argumentsJSON, R"({"path": "."})");
    // The generated ID carries the call's index and a random tail, so only its shape can be
    // checked.
    EXPECT_TRUE(testing::isPrefixAndSixHex(calls[1].id, "call_1_")) << calls[1].id;
}

// An answer that is not a stream still goes through the delta callbacks, with the whole reasoning
// and the whole text as one fragment each.
TEST_F(OpenAIChatWireTest, ReadsAPlainJsonAnswer) {
    auto r = run(ZervaNativeProviderPreset::openai, callTo(base("plain")));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    EXPECT_EQ(r.reasoning, (std::vector<std::string>{"因为"}));
    EXPECT_EQ(r.text, (std::vector<std::string>{"一次说完"}));
    // The call without a name is dropped; the other gets its number as id.
    EXPECT_EQ(r.outcome.output.toolCalls, (std::vector<ProviderToolCall>{{"call_0", "list_dir", "{}"}}));
}

TEST_F(OpenAIChatWireTest, StopsAStalledStreamAtTheIdleTimeout) {
    NativeModelCall call = callTo(base("stall"));
    // Replaces the 20 seconds from callTo so that the stalled stream gives up quickly.
    call.timeoutSeconds = 1;
    auto r = run(ZervaNativeProviderPreset::openai, call);
    // error() dereferences an optional, so a successful outcome has to stop the test here.
    ASSERT_FALSE(r.outcome.ok());
    ASSERT_TRUE(r.error().transportError());
    EXPECT_EQ(r.error().transportError()->kind, HttpError::Kind::idleTimedOut);
    // The fragment that came before the stall was still delivered.
    EXPECT_EQ(r.text, (std::vector<std::string>{"first"}));
}

TEST_F(OpenAIChatWireTest, CancellationAbortsTheTransferAtOnce) {
    std::stop_source stop;
    std::promise<void> firstDelta;
    std::chrono::steady_clock::time_point stoppedAt;
    // Sleeps until the first text fragment proves the transfer is running, then notes the time and
    // requests the stop while streamTurn is still blocked on the main thread.
    std::thread canceller([&, seen = firstDelta.get_future()]() mutable {
        seen.wait();
        stoppedAt = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    NativeModelCall call = callTo(base("stall"));
    // A promise can be set only once, so this relies on the stall scenario sending a single text
    // fragment.
    call.onTextDelta = [&](const std::string&) { firstDelta.set_value(); };
    auto http = makeCurlHttpClient();
    auto outcome = ZervaNativeProviderClient::streamTurn(ZervaNativeProviderPreset::openai, call, *http,
                                                         stop.get_token());
    // Taken before the join so that waiting for the thread is not measured. stoppedAt is written
    // by that thread and may be read only after the join.
    auto returnedAt = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error->isCancelled()) << outcome.error->description();
    // One second is far below the call's 20-second timeout, so the stop request and not the
    // timeout must have ended the transfer.
    EXPECT_LT(returnedAt - stoppedAt, 1s);
}

} // namespace
} // namespace zerva
