/*
 * Checks the requests built for the Anthropic Messages API and the reading of its streamed events.
 * Fixture tests send a call through run() to an endpoint from base(), then inspect the outcome and
 * the recorded request; the plain tests build the request without sending it. Together they fix
 * how system, assistant and tool messages map onto the wire, and how streamed blocks become text,
 * reasoning, tool calls and thinking blocks that can be sent back.
 */
#include "core/runtime/AnthropicMessagesWire.hpp"
#include "core/runtime/ProviderTestSupport.hpp"

namespace zerva {
namespace {

using testing::assistantCalling;
using testing::kReadFileTool;
using testing::toolResult;
using Role = NativeConversationRole;
using Preset = ZervaNativeProviderPreset;

class AnthropicMessagesWireTest : public testing::ProviderWireTest {};

// std::get throws if the builder returned anything other than a request, so a refused call fails
// the test here.
Json builtBody(const NativeModelCall& call) {
    return std::get<NativeWireRequest>(anthropicMessagesRequest(call)).body;
}

// Makes a call for building only; it is not sent. The endpoint ends in a slash on purpose, to
// check that joining it with "messages" does not double the slash.
NativeModelCall offline(std::vector<NativeConversationMessage> messages, std::string effort = "") {
    NativeModelCall call;
    call.endpointURL = "http://127.0.0.1:9/v1/";
    call.messages = std::move(messages);
    call.reasoningEffort = std::move(effort);
    return call;
}

TEST_F(AnthropicMessagesWireTest, SendsHeadersSystemTextBlocksAndFoldedToolResults) {
    NativeModelCall call = callTo(base("text"), "claude-x", "ak-12345678");
    // The order is chosen to reach the folding rules. System texts from both sides of the user
    // message are joined by a blank line into the top-level system field, and two tool results in
    // a row share one user message.
    call.messages = {
        {Role::system, "A"},
        {Role::user, "go"},
        {Role::system, "B"},
        assistantCalling({{"t1", "read_file", R"({"path":"a"})"}, {"t2", "read_file", "not json"}}),
        toolResult("t1", "one"),
        toolResult(std::nullopt, "two", "read_file")};
    call.tools = {kReadFileTool};
    // Medium does not turn thinking on, so the body must have no thinking member.
    call.reasoningEffort = "medium";
    auto r = run(Preset::anthropic, call);
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();

    Json req = onlyRequest();
    EXPECT_EQ(req["path"], "/" + tag_ + "/v1/messages");
    EXPECT_EQ(req["headers"]["x-api-key"], "ak-12345678");
    EXPECT_EQ(req["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    EXPECT_FALSE(req["headers"].contains("authorization"));
    const Json& body = req["json"];
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["system"], "A\n\nB");
    EXPECT_FALSE(body.contains("thinking"));
    // Arguments that do not parse, like those of t2, go out as an empty input object, so the call
    // keeps its place in the history. A result without a call id is sent with an empty
    // tool_use_id.
    EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"go"},
        {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}},
                                       {"type":"tool_use","id":"t2","name":"read_file","input":{}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"one"},
                                  {"type":"tool_result","tool_use_id":"","content":"two"}]}])"));
    EXPECT_EQ(body["tools"], Json::parse(R"([{"name":"read_file","description":"Read a file",
        "input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}])"));
}

TEST_F(AnthropicMessagesWireTest, SendsNoKeyHeaderWithoutAKey) {
    auto r = run(Preset::anthropic, callTo(base("text")));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    Json req = onlyRequest();
    // Without a key the header is left out altogether, not sent blank.
    EXPECT_FALSE(req["headers"].contains("x-api-key"));
    EXPECT_EQ(req["headers"]["anthropic-version"], "2023-06-01");
}

TEST(AnthropicMessagesRequest, ThinkingBudgetFollowsTheEffort) {
    // A budget of 0 stands for "no thinking member". Case and surrounding white space are ignored,
    // so " HiGh\n" gives 2048. Both budgets stay below the max_tokens of 8192, as the API
    // requires.
    const std::pair<const char*, int> cases[] = {
        {" HiGh\n", 2048}, {"max", 4096},  {"XHIGH", 4096}, {"medium", 0},
        {"low", 0},        {"default", 0}, {"", 0}};
    for (const auto& [effort, budget] : cases) {
        Json body = builtBody(offline({{Role::user, "x"}}, effort));
        EXPECT_EQ(body["max_tokens"], 8192);
        if (budget)
            EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}, {"budget_tokens", budget}})) << effort;
        else
            EXPECT_FALSE(body.contains("thinking")) << effort;
    }
}

TEST(AnthropicMessagesRequest, StartsNewUserMessagesAndDropsEmptyAssistants) {
    // A tool result after a plain user message opens a user message of its own and does not join
    // the text. An assistant message with neither text nor calls is dropped, while an empty user
    // message is kept.
    Json body = builtBody(offline({{Role::user, "q"},
                                   toolResult("t9", "late"),
                                   {Role::assistant, ""},
                                   {Role::assistant, "said"},
                                   {Role::user, ""}}));
    EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"q"},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t9","content":"late"}]},
        {"role":"assistant","content":[{"type":"text","text":"said"}]},{"role":"user","content":""}])"));
    EXPECT_FALSE(body.contains("system"));
    EXPECT_EQ(std::get<NativeWireRequest>(anthropicMessagesRequest(offline({}))).url,
              "http://127.0.0.1:9/v1/messages");
}

TEST_F(AnthropicMessagesWireTest, ReadsTypedEventsIntoTextReasoningAndOrderedToolCalls) {
    auto r = run(Preset::anthropic, callTo(base("text")));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    const auto& out = r.outcome.output;
    EXPECT_EQ(out.reasoning, "推理");
    EXPECT_EQ(out.text, "答案");
    // The order records the pieces as they streamed in: one of reasoning, then two of text, which
    // together make up the answer.
    EXPECT_EQ(r.order, (std::vector<char>{'r', 't', 't'}));
    // Block 2 has no id and no input; block 3's input came in pieces; block 4 has no name; the piece for
    // index 7, whose block never started, is dropped.
    EXPECT_EQ(out.toolCalls, (std::vector<ProviderToolCall>{{"tool_2", "git_status", "{}"},
                                                            {"toolu_3", "grep", R"({"pattern": "x"})"}}));
    // The thinking text and its signature end up in one block, in the shape in which it is sent
    // back.
    EXPECT_EQ(out.thinkingBlocks,
              (std::vector<Json>{{{"type", "thinking"}, {"thinking", "推理"}, {"signature", "sig-text"}}}));
}

// With thinking on, the service refuses a tool-using step replayed without its signed thinking blocks.
TEST_F(AnthropicMessagesWireTest, ReplaysTheThinkingBlocksOfAToolStepInTheNextRequest) {
    // Three requests share this endpoint. The first returns a step with thinking and a tool call,
    // the second replays that step without its thinking blocks and is refused, and the third puts
    // them back and succeeds.
    const std::string endpoint = base("thinking");
    NativeModelCall first = callTo(endpoint, "claude-x", "ak-12345678");
    first.reasoningEffort = "xhigh";
    first.tools = {kReadFileTool};
    auto step = run(Preset::anthropic, first);
    ASSERT_TRUE(step.outcome.ok()) << step.error().description();
    const auto& out = step.outcome.output;
    EXPECT_EQ(out.reasoning, "Let me check the file.");
    ASSERT_EQ(out.toolCalls,
              (std::vector<ProviderToolCall>{{"toolu_1", "read_file", R"({"path": "a.txt"})"}}));
    // The blocks keep their order, and the redacted one keeps its data unchanged, because they
    // must go back as they came.
    EXPECT_EQ(out.thinkingBlocks,
              (std::vector<Json>{Json::parse(R"({"type":"thinking",
        "thinking":"Let me check the file.","signature":"sig-XYZ=="})"),
                                 Json::parse(R"({"type":"redacted_thinking","data":"opaque-redacted"})")}));

    NativeConversationMessage assistant = assistantCalling(out.toolCalls);
    // Copying the first call keeps its effort and tools, so thinking is still on in the follow-up.
    NativeModelCall next = first;
    next.messages.push_back(assistant);
    next.messages.push_back(toolResult("toolu_1", "file text"));
    auto refused = run(Preset::anthropic, next);
    ASSERT_FALSE(refused.outcome.ok());
    EXPECT_EQ(refused.error().status(), 400);
    EXPECT_TRUE(Text::contains(refused.error().description(), "Expected `thinking`"))
        << refused.error().description();

    // The tool result is the last message, so the one before it is the assistant message that
    // lacks its blocks.
    next.messages[next.messages.size() - 2].thinkingBlocks = out.thinkingBlocks;
    auto done = run(Preset::anthropic, next);
    ASSERT_TRUE(done.outcome.ok()) << done.error().description();
    EXPECT_EQ(done.outcome.output.text, "Done.");
    EXPECT_TRUE(done.outcome.output.thinkingBlocks.empty()); // no tool call, nothing to replay
    // Index 1 is the assistant message, after the user's. Its content holds the two thinking
    // blocks first and then the call, hence three entries with tool_use at index 2.
    const Json sent = requests().back()["json"]["messages"][1]["content"];
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["type"], "tool_use");
}

} // namespace
} // namespace zerva
