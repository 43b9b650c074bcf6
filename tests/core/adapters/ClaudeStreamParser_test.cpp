/*
 * Feeds lines of Claude Code's JSON stream to ClaudeStreamParser and compares the turn events that
 * come out. Small builders make the common lines, and feed() runs a whole case through one parser,
 * because what a line yields depends on the lines before it: streamed text, started tools and a
 * finished turn suppress later repeats. One table covers the mapping from lines to events. A
 * second holds skimDelta, the shortcut for streaming deltas, to the reading of loose::parse, and
 * the remaining tests cover generated ids, error wording and very long closing lines.
 */
#include "core/adapters/ClaudeStreamParser.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

// One parser serves the whole list, so its state carries from line to line as in a real turn, and
// a new one per call keeps cases apart. The events are joined in order, so a test sees their
// sequence but not which line gave which event.
std::vector<E> feed(const std::vector<std::string>& lines) {
    ClaudeStreamParser parser;
    std::vector<E> all;
    for (const auto& line : lines)
        for (auto& e : parser.parseLine(line))
            all.push_back(std::move(e));
    return all;
}

// The text goes through Json and dump(), which escapes quotes and newlines. Rows that need raw
// bytes or unusual escapes therefore spell out their lines by hand instead of using this builder.
std::string textDelta(const std::string& text) {
    return Json{
        {"type", "stream_event"},
        {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}}
        .dump();
}
std::string thinkingDelta(const std::string& text) {
    return Json{
        {"type", "stream_event"},
        {"event",
         {{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", text}}}}}}
        .dump();
}
// Leaves out the tool's input: the id and the name are what a start event is built from.
std::string toolStartEvent(const std::string& id, const std::string& name) {
    return Json{{"type", "stream_event"},
                {"event",
                 {{"type", "content_block_start"},
                  {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}}}}}}
        .dump();
}
// The content must be an array of blocks, even for one block, which is why callers wrap it in
// Json::array.
std::string assistant(const Json& content, bool apiError = false) {
    Json j{{"type", "assistant"}, {"message", {{"content", content}}}};
    // Added only when set, so an ordinary message lacks the key altogether rather than carrying
    // false.
    if (apiError) j["is_api_error_message"] = true;
    return j.dump();
}
Json text(const std::string& t) {
    return {{"type", "text"}, {"text", t}};
}

// The result line in the event table and the direct calls to humanizeClaudeError must both end in
// exactly this sentence, so a change of wording has to be made here and in the parser together.
const std::string kLoginText = "Mac 上的 Claude Code 尚未登录，请在 Mac 终端运行 claude auth login "
                               "完成登录（或配置 ANTHROPIC_API_KEY）后重试。";

// Some rows rest on fallbacks. A retry delay of 609 ms is shown as 0.6 seconds, while a missing or
// negative delay gives the wording without a time; without an attempt number the count is dropped
// even if max_retries is there. A tool result with an unknown id is named "tool", its text parts
// are joined by a newline and other parts skipped, and content that is neither text nor a list
// gives an empty output.
TEST(ClaudeStreamParserTest, EventTable) {
    // More rules the rows fix: total_cost_usd wins over cost_usd, and decision_reason over reason.
    // An is_error that is the string "no" does not count as an error. Subtypes and block types
    // match in any case. An empty result string completes with "", a missing one with no text at
    // all. A question's options use their label as id, and its raw input comes back with the keys
    // sorted.
    struct Case {
        const char* name;
        // The order matters: the complete message ends the suppression that its own deltas caused,
        // so in the third row "Hello" is dropped but "Next" from the following message is
        // reported.
        std::vector<std::string> lines;
        // The full expected output, compared as a whole, so an extra event fails the row too. An
        // empty list states that the lines must give nothing.
        std::vector<E> events;
    } cases[] = {
        // Each retry of a failing API call shows while the turn waits; other system lines say nothing.
        {"API retries",
         {R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":609,"error_status":500,"error":"server_error"})",
          R"({"type":"system","subtype":"api_retry","attempt":2,"error_status":401})",
          R"({"type":"system","subtype":"api_retry","max_retries":10,"retry_delay_ms":-1,"error":" overloaded "})",
          R"({"type":"system","subtype":"status","status":"requesting"})"},
         {E::reasoningDelta("API 请求失败（HTTP 500 server_error），0.6 秒后重试（第 1/10 次）\n"),
          E::reasoningDelta("API 请求失败（HTTP 401），正在重试（第 2 次）\n"),
          E::reasoningDelta("API 请求失败（overloaded），正在重试\n")}},
        {"session id on any line, padded",
         {R"(   {"type":"system","subtype":"init","session_id":"abc"}  )",
          R"("type":"system","session_id":"abc"})", "not json", ""},
         {E::externalSessionID("abc")}},
        {"streamed text is not repeated by the complete message",
         {textDelta("Hel"), textDelta("lo"), assistant(Json::array({text("Hello")})),
          assistant(Json::array({text("Next")}))},
         {E::textDelta("Hel"), E::textDelta("lo"), E::textDelta("Next")}},
        {"a tool call puts a paragraph break before the next text",
         {textDelta("Before"), toolStartEvent("t1", "Bash"), textDelta("After")},
         {E::textDelta("Before"), E::toolStart("t1", "Bash"), E::textDelta("\n\nAfter")}},
        {"no second break after text that ends in a blank line",
         {textDelta("Before\n\n"), toolStartEvent("t1", "Bash"), textDelta("After")},
         {E::textDelta("Before\n\n"), E::toolStart("t1", "Bash"), E::textDelta("After")}},
        {"no break before the first text",
         {toolStartEvent("t1", "Bash"), textDelta("First")},
         {E::toolStart("t1", "Bash"), E::textDelta("First")}},
        {"a tool id seen in the stream is not started again by the complete message",
         {toolStartEvent("t1", "Read"),
          assistant(Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}},
                                 {{"type", "tool_use"}, {"id", "t2"}, {"name", "Grep"}}}))},
         {E::toolStart("t1", "Read"), E::toolStart("t2", "Grep")}},
        {"tool results are named after their start",
         {toolStartEvent("t1", "Read"),
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"file text"},
             {"type":"TOOL_RESULT","tool_use_id":"zz","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]},
             {"type":"tool_result","tool_use_id":"t1","content":42}]}})"},
         {E::toolStart("t1", "Read"), E::toolComplete("t1", "Read", "file text"),
          E::toolComplete("zz", "tool", "a\nb"), E::toolComplete("t1", "Read", "")}},
        {"thinking from the complete message only when none was streamed",
         {thinkingDelta("hmm"),
          assistant(Json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, text("A")})),
          assistant(Json::array({{{"type", "thinking"}, {"thinking", "again"}}}))},
         {E::reasoningDelta("hmm"), E::textDelta("A"), E::reasoningDelta("again")}},
        {"result text without streamed text",
         {R"({"type":"result","is_error":false,"result":"Done."})"},
         {E::textDelta("Done."), E::completed("Done.")}},
        {"result after streamed text completes without the text, which went out in deltas",
         {textDelta("Streamed"), R"({"type":"result","is_error":false,"result":"Other"})"},
         {E::textDelta("Streamed"), E::completed()}},
        {"result without any text", {R"({"type":"result","subtype":"success"})"}, {E::completed()}},
        {"a second result neither repeats the first's text nor takes its own",
         {textDelta("Streamed"), R"({"type":"result","is_error":false,"result":"Other"})",
          R"({"type":"result","is_error":false,"result":"Other"})", textDelta("more"),
          R"({"type":"result","is_error":false,"result":"Other"})"},
         {E::textDelta("Streamed"), E::completed(), E::completed(), E::textDelta("more"), E::completed()}},
        {"login error is humanised, a second error is not reported",
         {R"({"type":"result","is_error":true,"result":"Invalid API key · NOT LOGGED IN"})",
          R"({"type":"result","is_error":true,"result":"again"})"},
         {E::failed(kLoginText)}},
        {"an API error message and a later error result report once",
         {assistant(Json::array({text("  Overloaded  ")}), true),
          R"({"type":"result","is_error":true,"result":"x"})"},
         {E::failed("Overloaded")}},
        {"empty error result", {R"({"type":"result","is_error":true})"}, {E::failed("Claude Code 执行失败")}},
        {"usage with tokens, cost and model",
         {R"({"type":"result","usage":{"input_tokens":12,"output_tokens":3},"total_cost_usd":0.25,"cost_usd":9,"model":"opus","result":""})"},
         {E(E::Usage{12, 3, 0.25, "opus"}), E::completed("")}},
        {"zero usage without cost gives no usage; cost alone does",
         {R"({"type":"result","usage":{"input_tokens":0,"output_tokens":0},"is_error":"no"})",
          R"({"type":"result","cost_usd":0.5,"is_error":true,"result":"boom"})"},
         {E::completed(), E(E::Usage{0, 0, 0.5, std::nullopt}), E::failed("boom")}},
        {"approval with default title and reason",
         {R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls -la"}}})"},
         {E(E::ApprovalRequest{"req-1", "Bash", "Bash", "Claude Code 请求调用工具 Bash，请确认是否放行。",
                               "ls -la", R"({"command":"ls -la"})"})}},
        {"approval with its own title and reason",
         {R"({"type":"control_request","request_id":"r","request":{"subtype":"Permission_Request","tool":"Edit","title":"T","reason":"R","decision_reason":"D"}})"},
         {E(E::ApprovalRequest{"r", "Edit", "T", "D", "", "{}"})}},
        {"other control requests give nothing",
         {R"({"type":"control_request","request_id":"r","request":{"subtype":"interrupt"}})"},
         {}},
        {"a question",
         {R"({"type":"control_request","request_id":"q","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which?","header":"Choose","options":[{"label":"A"},{"label":"B","description":"bee"}],"multiSelect":true}]}}})"},
         {E(E::QuestionPrompt{
             "q",
             "Choose",
             "Which?",
             {{"A", "A", ""}, {"B", "B", "bee"}},
             true,
             true,
             R"({"questions":[{"header":"Choose","multiSelect":true,"options":[{"label":"A"},{"description":"bee","label":"B"}],"question":"Which?"}]})"})}},
        {"a question without text or options becomes an approval",
         {R"({"type":"control_request","request_id":"q","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{}}})"},
         {E(E::ApprovalRequest{"q", "AskUserQuestion", "AskUserQuestion",
                               "Claude Code 请求调用工具 AskUserQuestion，请确认是否放行。", "", "{}"})}},
    };
    // The rows share one assertion, so the name is what tells which of them failed; EXPECT lets
    // the others still run.
    for (const auto& c : cases)
        EXPECT_EQ(feed(c.lines), c.events) << c.name;
}

// The lines of a streaming reply are read without a tree: what the skim reads of each equals what the
// whole parse reads of the line with its invalid UTF-8 replaced (as the reader handed lines over before),
// and every other line is left to the whole parse. A lone surrogate reads as U+FFFD, the line kept.
TEST(ClaudeStreamParserTest, SkimmedDeltasEqualTheWholeParse) {
    // Ends right after the text key, so a row supplies the raw JSON token, quotes included. That
    // lets it hold broken escapes, invalid bytes or a number, which a Json builder could not
    // produce.
    const std::string head =
        R"({"type":"stream_event","session_id":"s1","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
    // Closes the delta and the event, then adds more keys, so the skim has to read on correctly
    // after it has found the text. The "unclosed" row leaves this part off.
    const std::string tail = R"(}},"parent_tool_use_id":null,"uuid":"u-1"})";
    struct Case {
        const char* name;
        std::string line;
        // Whether skimDelta must return a value. False means it has to decline, not that the line
        // is invalid: the assistant and result rows are good JSON.
        bool skims;
        std::optional<std::string> text = std::nullopt; // when the whole parse refuses the line
    } cases[] = {
        {"plain", head + R"("Hello, world")" + tail, true},
        {"escapes", head + R"("q\" b\\ s\/ \b\f\n\r\t \u00e9\u4e2d \u0000 end")" + tail, true},
        {"surrogate pair", head + R"("\ud83d\ude00 \uD83D\uDE00")" + tail, true},
        {"lone high surrogate", head + R"("a\ud800b")" + tail, true, "a\uFFFDb"},
        {"lone low surrogate", head + R"("a\udc00b")" + tail, true, "a\uFFFDb"},
        {"high surrogate before another escape", head + R"("\ud800\u0041")" + tail, true, "\uFFFDA"},
        {"invalid UTF-8 in the text",
         head + "\"a\xFF b\xC3 c\xE4\xB8 d\xED\xA0\x80 \xF4\x90\x80\x80\"" + tail, true},
        {"invalid UTF-8 in another string", head + R"("ok")" + "}},\"uuid\":\"\xC0\xAF\"}", true},
        {"UTF-8 text", head + "\"第一段 e\xCC\x81 \xF0\x9F\x91\xA9\"" + tail, true},
        {"nested objects and arrays around it",
         R"({"type":"stream_event","meta":{"a":[1,-2.5e3,{"b":null,"c":[true,false,[]]}],"d":{}},"event":{"type":"content_block_delta","x":[{"y":"}"}],"delta":{"type":"text_delta","z":{"text":"no"},"text":"yes"}}})",
         true},
        {"keys in any order, blanks",
         " {\"event\" : {\"delta\" : {\"text\" : \"t\" , \"type\" : \"text_delta\"} ,"
         " \"type\" : \"content_block_delta\"} , \"type\" : \"stream_event\"}\t",
         true},
        {"types in capitals",
         R"({"type":"STREAM_EVENT","event":{"type":"Content_Block_Delta","delta":{"type":"TEXT_DELTA","text":"c"}}})",
         true},
        {"thinking",
         R"({"type":"stream_event","session_id":"s2","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}})",
         true},
        {"session id null",
         R"({"type":"stream_event","session_id":null,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"n"}}})",
         true},
        {"session id a number",
         R"({"type":"stream_event","session_id":7,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"n"}}})",
         true},
        {"empty text", head + R"("")" + tail, true},
        // Lines that are not deltas, or that the skim leaves to the whole parse.
        {"a delta's keys inside another string",
         R"({"type":"system","note":"{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}}"})",
         false},
        {"a delta inside a string of a block start",
         R"({"type":"stream_event","event":{"type":"content_block_start","x":"\"delta\":{\"type\":\"text_delta\",\"text\":\"no\"}"}})",
         false},
        {"input json delta",
         R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
         false},
        {"assistant", R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})", false},
        {"result", R"({"type":"result","is_error":false,"result":"x"})", false},
        {"text not a string", head + "5" + tail, false},
        {"type not a string",
         R"({"type":5,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
         false},
        {"a key twice", head + R"("a","text":"b")" + tail, false},
        {"a control character in a string", head + "\"a\tb\"" + tail, false},
        {"a bad escape", head + R"("a\qb")" + tail, false},
        {"a short unicode escape", head + R"("a\u12")" + tail, false},
        {"trailing bytes", head + R"("x")" + tail + "x", false},
        {"a trailing comma", head + R"("x",)" + tail, false},
        {"a bad number",
         R"({"type":"stream_event","n":01,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
         false},
        {"unclosed", head + R"("x")", false},
        {"too deep",
         R"({"type":"stream_event","deep":)" + std::string(300, '[') + std::string(300, ']') +
             R"(,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
         false},
    };
    for (const Case& c : cases) {
        // The skim gets the raw bytes while the whole parse below gets sanitised ones, so the two
        // agree only if the skim replaces invalid UTF-8 in the same way itself.
        const auto skim = ClaudeStreamParser::skimDelta(c.line);
        // An ASSERT, because the code below dereferences skim; a mismatch ends the whole test, not
        // just this row.
        ASSERT_EQ(skim.has_value(), c.skims) << c.name;
        const auto whole = loose::parse(Text::sanitizeUtf8(c.line));
        if (!c.skims) continue;
        // The whole parse may refuse a lone surrogate; where it reads one, it reads it as U+FFFD too.
        ASSERT_TRUE(whole || c.text) << c.name;
        // The defaults serve rows that the whole parse refuses. Those rows are built from head,
        // whose session id is s1; for the others both values are overwritten below.
        std::string text = c.text.value_or(""), sessionID = "s1";
        if (whole) {
            const Json& delta = (*whole)["event"]["delta"];
            // The skim's own flag picks the key. If it took a text delta for thinking, the key
            // would be missing and value() would throw, which fails the test.
            text = loose::string(delta, skim->thinking ? "thinking" : "text").value();
            sessionID = loose::string(*whole, "session_id").value_or("");
            // Where the whole parse does accept a lone surrogate, its reading must match the one
            // written in the row.
            if (c.text) {
                EXPECT_EQ(text, *c.text) << c.name;
            }
        }
        EXPECT_EQ(skim->sessionID, sessionID) << c.name;
        EXPECT_EQ(skim->thinking ? skim->thinkingText : skim->text, text) << c.name;
        // And the turn's events from it.
        std::vector<E> events;
        // Mirrors the parser's order, session id before text, and its silence on empty values: the
        // "empty text" row expects just the session id, and a null session id expects just the
        // text.
        if (!sessionID.empty()) events.push_back(E::externalSessionID(sessionID));
        if (!text.empty()) events.push_back(skim->thinking ? E::reasoningDelta(text) : E::textDelta(text));
        EXPECT_EQ(feed({c.line}), events) << c.name;
    }
}

// Without a request id or block id there is nothing to tie a later answer or result to, so the
// parser makes one up. It differs on each run, hence the check of its form alone.
TEST(ClaudeStreamParserTest, MissingIdsBecomeFreshUuids) {
    auto events = feed(
        {R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
         R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Read"}}})"});
    // Stops here on a wrong count, since the next lines index the vector.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(Uuid::isValid(events[0].as<E::ApprovalRequest>()->id));
    EXPECT_TRUE(Uuid::isValid(events[1].as<E::ToolStart>()->id));
}

// A login phrase anywhere in the message replaces the whole of it. Other messages are only trimmed
// and keep their capitals, and a blank one becomes the general failure text.
TEST(ClaudeStreamParserTest, HumanizeClaudeError) {
    EXPECT_EQ(ClaudeStreamParser::humanizeClaudeError("  Please run /login  "), kLoginText);
    EXPECT_EQ(ClaudeStreamParser::humanizeClaudeError("error: authentication_failed"), kLoginText);
    EXPECT_EQ(ClaudeStreamParser::humanizeClaudeError("  Rate Limited \n"), "Rate Limited");
    EXPECT_EQ(ClaudeStreamParser::humanizeClaudeError(" \n"), "Claude Code 执行失败");
}

// The closing lines of a long streamed reply are read without their copy of the text; what they say
// besides it, and the text of a reply that did not stream or of an error, still count.
TEST(ClaudeStreamParserTest, LongClosingLinesOfAStreamedReply) {
    const std::string reply(200 * 1024, 'r');
    const Json usage = {{"input_tokens", 7}, {"output_tokens", 9}};
    auto result = [&](const std::string& t, bool error) {
        return Json{{"type", "result"}, {"is_error", error}, {"result", t}, {"usage", usage}}.dump();
    };
    {
        // The reply is split after 100 characters, so the deltas together equal the text in both
        // closing lines. The tool call that follows the long text in the assistant line, and the
        // usage in the result line, must still come through: two deltas, one tool start, one usage
        // and one completion make five.
        auto events = feed(
            {textDelta(reply.substr(0, 100)), textDelta(reply.substr(100)),
             assistant(Json::array({text(reply), {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}}})),
             result(reply, false)});
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[2], E::toolStart("t1", "Bash"));
        EXPECT_EQ(events[3], (E::Usage{7, 9, std::nullopt, std::nullopt}));
        EXPECT_EQ(events[4], E::completed());
    }
    {
        // An error's text is read whole even after a streamed reply.
        const std::string message = "boom " + std::string(100 * 1024, 'e');
        // The text was streamed, so a parser that skips long text on that ground alone would lose
        // the message. It must see that the line is an error first. The third event is the usage,
        // placed before the failure.
        auto events = feed({textDelta("partial"), result(message, true)});
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2], E::failed(message));
        // The same message by way of an assistant line flagged as an API error. No result line
        // follows, so there is no usage and the count is two.
        events = feed({textDelta("partial"), assistant(Json::array({text(message)}), true)});
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], E::failed(message));
    }
    {
        // A second message that did not stream is read from its assistant line.
        auto events = feed({textDelta("first"), assistant(Json::array({text("first")})),
                            assistant(Json::array({text(reply)})), result(reply, false)});
        // The first assistant line is dropped as a repeat of its delta, the second is reported
        // whole, and the result adds only usage and completion because its text has already gone
        // out.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[1], E::textDelta(reply));
        EXPECT_EQ(events[3], E::completed());
    }
}

} // namespace
} // namespace zerva
