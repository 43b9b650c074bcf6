/*
 * Checks the requests built for the Gemini API and the reading of its streamed reply. Calls go
 * through run(), and the recorded request is compared with literal values; refused model names go
 * through a client that counts attempts. Two traits of this wire shape the tests: the model name
 * is part of the URL path, so it must be escaped or refused, and a function response carries a
 * function name instead of a call id.
 */
#include "core/runtime/GeminiWire.hpp"
#include "core/runtime/ProviderTestSupport.hpp"

namespace zerva {
namespace {

using testing::assistantCalling;
using testing::kReadFileTool;
using testing::toolResult;
using Role = NativeConversationRole;
using Preset = ZervaNativeProviderPreset;

class GeminiWireTest : public testing::ProviderWireTest {};

TEST_F(GeminiWireTest, BuildsTheSameURLWithOrWithoutTheModelsPrefixAndKeepsTheKeyInAHeader) {
    // Both spellings must give the same path, with the models/ prefix appearing once. The endpoint
    // ends in a slash here and has none in the keyless call below, so both ways of joining are
    // covered.
    for (const char* model : {"gemini-2.5-flash", "models/gemini-2.5-flash"}) {
        auto r = run(Preset::gemini, callTo(base("text", "v1beta") + "/", model, "g-key-12345678"));
        ASSERT_TRUE(r.outcome.ok()) << r.error().description();
        Json req = onlyRequest();
        EXPECT_EQ(req["path"], "/" + tag_ + "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
        EXPECT_EQ(req["headers"]["x-goog-api-key"], "g-key-12345678");
        EXPECT_EQ(req["headers"]["content-type"], "application/json");
        EXPECT_FALSE(req["headers"].contains("authorization"));
    }
    auto keyless = run(Preset::gemini, callTo(base("text", "v1beta"), "gemini-2.5-pro"));
    ASSERT_TRUE(keyless.outcome.ok()) << keyless.error().description();
    EXPECT_FALSE(onlyRequest()["headers"].contains("x-goog-api-key"));
}

TEST_F(GeminiWireTest, SendsSystemInstructionContentsAndFunctionResponses) {
    NativeModelCall call = callTo(base("text", "v1beta"), "gemini-2.5-pro", "g-key-12345678");
    // The two system messages merge into one instruction, joined by a blank line, and the empty
    // assistant message disappears. The result for g1 has no tool name, while the one for g2 has.
    call.messages = {{Role::system, "A"},
                     {Role::system, "B"},
                     {Role::user, "go"},
                     assistantCalling({{"g1", "read_file", R"({"path":"a"})"}}, "looking"),
                     {Role::assistant, ""},
                     toolResult("g1", "one"),
                     toolResult("g2", "two", "list_dir"),
                     assistantCalling({{"g3", "list_dir", "broken"}})};
    call.tools = {kReadFileTool};
    // Set so that the size check at the end can show that an effort adds nothing: the body holds
    // just systemInstruction, contents and tools.
    call.reasoningEffort = "high";
    auto r = run(Preset::gemini, call);
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    const Json body = onlyRequest()["json"];
    EXPECT_EQ(body["systemInstruction"], Json::parse(R"({"parts":[{"text":"A\n\nB"}]})"));
    // The assistant role becomes "model". A result without a name goes out as "tool", results in a
    // row stay in separate user entries, and the unparsable arguments "broken" become an empty
    // object.
    EXPECT_EQ(body["contents"], Json::parse(R"([{"role":"user","parts":[{"text":"go"}]},
        {"role":"model","parts":[{"text":"looking"},{"functionCall":{"name":"read_file","args":{"path":"a"}}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"tool","response":{"result":"one"}}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"list_dir","response":{"result":"two"}}}]},
        {"role":"model","parts":[{"functionCall":{"name":"list_dir","args":{}}}]}])"));
    EXPECT_EQ(body["tools"], Json::parse(R"([{"functionDeclarations":[{"name":"read_file",
        "description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}]}])"));
    // No effort, thinking, generation or safety settings on this wire.
    EXPECT_EQ(body.size(), 3u);
}

TEST_F(GeminiWireTest, EscapesTheModelAndRefusesOneThatClimbsOutOfThePath) {
    NativeModelCall call;
    call.endpointURL = "http://127.0.0.1:9/v1beta";
    // Unescaped, the slash would add a path segment, and the question mark or hash would end the
    // path early. Escaped as %2F, %3F and %23, they leave the name a single segment.
    call.model = "tuned/a b?c#d";
    EXPECT_EQ(std::get<NativeWireRequest>(geminiRequest(call)).url,
              "http://127.0.0.1:9/v1beta/models/tuned%2Fa%20b%3Fc%23d:streamGenerateContent?alt=sse");

    // A refusal has to come before any network use. This client counts attempts, and the zero at
    // the end shows that neither the request nor its key was sent.
    testing::NoTrafficHttpClient http;
    // Two dots in a row are enough for a refusal, even inside a name such as a..b, and a models/
    // prefix does not hide them.
    for (const char* model : {"../../files/x", "models/..", "a..b"}) {
        auto r = run(Preset::gemini, callTo(base("text", "v1beta"), model, "g-key-12345678"), &http);
        ASSERT_FALSE(r.outcome.ok()) << model;
        EXPECT_EQ(r.error().kind(), NativeProviderError::Kind::invalidModel);
        EXPECT_EQ(r.error().description(), std::string("模型名称无效：") + model);
    }
    EXPECT_EQ(http.attempts, 0);
}

TEST_F(GeminiWireTest, ReadsThoughtsTextAndFunctionCalls) {
    auto r = run(Preset::gemini, callTo(base("text", "v1beta"), "gemini-2.5-pro"));
    ASSERT_TRUE(r.outcome.ok()) << r.error().description();
    const auto& out = r.outcome.output;
    EXPECT_EQ(out.reasoning, "思考");
    // A part with both text and a call is text; empty candidate lists and broken events add nothing.
    EXPECT_EQ(out.text, "答案二文本");
    // One piece of reasoning came first, then three of text.
    EXPECT_EQ(r.order, (std::vector<char>{'r', 't', 't', 't'}));
    ASSERT_EQ(out.toolCalls.size(), 3u);
    // Arguments are compared as plain strings, which works because object keys come out sorted: a
    // before z, and b before y inside it. The last call has an empty name and is still kept.
    const std::pair<const char*, const char*> expected[] = {
        {"read_file", R"({"a":{"b":[1],"y":2},"z":1})"}, {"list_dir", "{}"}, {"", R"({"k":"v"})"}};
    for (size_t i = 0; i < 3; ++i) {
        // The ids are checked by shape: gemini_, the call's position, then six hex digits, with no
        // fixed value expected for that last part.
        EXPECT_TRUE(testing::isPrefixAndSixHex(out.toolCalls[i].id, "gemini_" + std::to_string(i) + "_"))
            << out.toolCalls[i].id;
        EXPECT_EQ(out.toolCalls[i].name, expected[i].first);
        EXPECT_EQ(out.toolCalls[i].argumentsJSON, expected[i].second);
    }
}

} // namespace
} // namespace zerva
