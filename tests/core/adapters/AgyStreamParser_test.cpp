/*
 * Feeds lines of the agent's JSON stream to the parser and compares the resulting events, in
 * order, with a table. One parser handles all the lines of a case, because later lines depend on
 * what earlier ones left behind: the text so far of a step, whether a paragraph is open, which
 * tools are running. Another case starts with a new parser, so nothing leaks between rows. A
 * request without an id is tested apart from the table, since its generated id cannot be written
 * down in advance.
 */
#include "core/adapters/AgyStreamParser.hpp"
#include "platform/Random.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

// Events from all lines are joined into one list, so a case shows what was emitted and in what
// order, but not which line produced it.
std::vector<E> feed(const std::vector<std::string>& lines) {
    AgyStreamParser parser;
    std::vector<E> all;
    for (const auto& line : lines)
        for (auto& e : parser.parseLine(line))
            all.push_back(std::move(e));
    return all;
}

// The dump writes keys in alphabetical order, not in the order given here. Expected events that
// carry a whole step as text, such as the approval "a2", therefore list approval_id, state,
// step_type.
std::string step(const Json& body) {
    return Json{{"event", "step_update"}, {"step_update", body}}.dump();
}
// "text" holds the whole reply of that step so far, unlike "text_delta", which holds just the new
// piece.
std::string reply(int index, const std::string& text) {
    return step({{"step_index", index}, {"step_type", "agent_response"}, {"text", text}});
}

// Reply text is tracked per step. "Hel" then "Hello" gives "Hel" and "lo", and a repeated "Hello"
// gives nothing. Deltas "a" and "b" add up to "ab", so a later snapshot "ab" is also silent; steps
// without an index share one step. A new step gets a blank line in front unless the text already
// ends with one: after the step "\n\n", "Three" follows directly. A snapshot that does not extend
// the old text is sent whole after a break.
TEST(AgyStreamParserTest, EventTable) {
    // Reasoning follows other rules than replies. A title is trimmed, set in bold and sent once
    // per step, with a blank line in front if reasoning came before. "go" then "gone" gives "ne",
    // but the snapshot "rewritten", which does not extend "gone", gives nothing, where a reply
    // would be sent again. A blank title hides the summary "S" yet does not count as a title, so
    // the later summary "Later" is still shown.
    struct Case {
        const char* name;
        // Some lines are here because they must yield no event: "progress 50%", the broken JSON, a
        // user_input step, a question step without question text (q3), a step_update that is not
        // an object, and a result that is the number 7.
        std::vector<std::string> lines;
        // Missing fields have fallbacks that these lists spell out. A tool id becomes "step-" plus
        // the index, 0 if absent, and the tool name falls back to the step type. An approval's
        // summary is taken from the command, else from the input, else from the whole step as
        // JSON. A running step reports its start once, but after its completion the same index may
        // start again, as "t9" does.
        std::vector<E> events;
    } cases[] = {
        {"reply snapshots give only the new part",
         {reply(0, "Hel"), reply(0, "Hello"), reply(0, "Hello"), "progress 50%", "{bad json"},
         {E::textDelta("Hel"), E::textDelta("lo")}},
        {"a second step starts a paragraph unless one is open",
         {reply(0, "One"), reply(1, "Two"), reply(2, "\n\n"), reply(3, "Three")},
         {E::textDelta("One"), E::textDelta("\n\nTwo"), E::textDelta("\n\n\n\n"), E::textDelta("Three")}},
        {"deltas append to their step",
         {step({{"step_type", "RESPONSE"}, {"text_delta", "a"}}),
          step({{"step_type", "response"}, {"text_delta", "b"}}),
          step({{"step_type", "response"}, {"text", "ab"}}),
          step({{"step_index", 1}, {"step_type", "assistant"}, {"text_delta", "c"}})},
         {E::textDelta("a"), E::textDelta("b"), E::textDelta("\n\nc")}},
        {"a rewritten step is emitted whole, after a break even past a blank line",
         {reply(0, "First\n\n"), reply(0, "Other")},
         {E::textDelta("First\n\n"), E::textDelta("\n\nOther")}},
        {"reasoning titles: bold, first without a lead, later with one",
         {step({{"step_index", 0}, {"step_type", "thinking"}, {"title", " Plan "}, {"text_delta", "think"}}),
          step({{"step_index", 0}, {"step_type", "thinking"}, {"title", "Plan"}, {"text_delta", " more"}}),
          step({{"step_index", 1}, {"step_type", "reasoning"}, {"summary", "Next"}, {"text", "go"}}),
          step({{"step_index", 1}, {"step_type", "reasoning"}, {"text", "gone"}}),
          step({{"step_index", 1}, {"step_type", "reasoning"}, {"text", "rewritten"}})},
         {E::reasoningDelta("**Plan**\n"), E::reasoningDelta("think"), E::reasoningDelta(" more"),
          E::reasoningDelta("\n\n**Next**\n"), E::reasoningDelta("go"), E::reasoningDelta("ne")}},
        {"a blank title wins over the summary and leaves the step untitled",
         {step({{"step_type", "think"}, {"title", " "}, {"summary", "S"}, {"text_delta", "x"}}),
          step({{"step_type", "think"}, {"summary", "Later"}, {"text_delta", "y"}})},
         {E::reasoningDelta("x"), E::reasoningDelta("\n\n**Later**\n"), E::reasoningDelta("y")}},
        {"a thinking delta on a reply step is reasoning only",
         {step({{"step_type", "agent_response"}, {"thinking_delta", "hm"}, {"text", "ignored"}})},
         {E::reasoningDelta("hm")}},
        {"tools: one start per running step, completion clears it",
         {step(
              {{"step_index", 4}, {"step_type", "run_command"}, {"state", "running"}, {"tool_name", "bash"}}),
          step(
              {{"step_index", 4}, {"step_type", "run_command"}, {"state", "running"}, {"tool_name", "bash"}}),
          step({{"step_index", 4},
                {"step_type", "run_command"},
                {"state", "DONE"},
                {"tool_name", "bash"},
                {"output", "ok"}}),
          step({{"step_index", 4},
                {"step_type", "run_command"},
                {"state", "running"},
                {"tool_call_id", "t9"}})},
         {E::toolStart("step-4", "bash"), E::toolComplete("step-4", "bash", "ok"),
          E::toolStart("t9", "run_command")}},
        {"a completion without a start, output from result",
         {step({{"step_type", "view_file"}, {"state", "failed"}, {"result", "nope"}}),
          step({{"step_type", "user_input"}})},
         {E::toolComplete("step-0", "view_file", "nope")}},
        {"approval-like steps: a failed state still asks, a done one resolves",
         {step({{"step_type", "command_approval"},
                {"state", "failed"},
                {"request_id", "a1"},
                {"command", "rm -rf x"},
                {"input", {{"path", "/x"}}}}),
          step({{"step_type", "run"}, {"state", "Waiting_For_Approval"}, {"approval_id", "a2"}}),
          step({{"step_type", "command_approval"}, {"state", "resolved"}, {"request_id", "a1"}})},
         {E::ApprovalRequest{"a1", "command_approval", "command_approval",
                             "Antigravity 请求执行操作，请确认是否放行。", "rm -rf x", R"({"path":"/x"})"},
          E::ApprovalRequest{"a2", "run", "run", "Antigravity 请求执行操作，请确认是否放行。",
                             R"({"approval_id":"a2","state":"Waiting_For_Approval","step_type":"run"})",
                             R"({"approval_id":"a2","state":"Waiting_For_Approval","step_type":"run"})"},
          E::approvalResolved("a1")}},
        {"question-like steps: from the input, else the step; resolution",
         {step({{"step_type", "tool"},
                {"tool_name", "ask_question"},
                {"request_id", "q1"},
                {"arguments", {{"question", "Which?"}, {"options", Json::array({"a"})}}}}),
          step({{"step_type", "user_question"},
                {"request_id", "q2"},
                {"input", {{"x", 1}}},
                {"prompt", "Sure?"}}),
          step({{"step_type", "user_question"}, {"request_id", "q3"}}),
          step({{"step_type", "user_question"}, {"request_id", "q1"}, {"state", "cancelled"}})},
         {E::QuestionPrompt{"q1",
                            "Antigravity 询问",
                            "Which?",
                            {{"a", "a", ""}},
                            false,
                            true,
                            R"({"options":["a"],"question":"Which?"})"},
          E::QuestionPrompt{
              "q2",
              "Antigravity 询问",
              "Sure?",
              {},
              false,
              true,
              R"({"input":{"x":1},"prompt":"Sure?","request_id":"q2","step_type":"user_question"})"},
          E::questionResolved("q1")}},
        {"conversation ids: top level first, then the step's",
         {R"({"event":"step_update","conversation_id":"c1","step_update":{"conversation_id":"c2","step_type":"user_input"}})",
          R"({"event":"heartbeat","conversation_id":"c1"})", R"({"event":"step_update","step_update":"x"})"},
         {E::externalSessionID("c1"), E::externalSessionID("c2"), E::externalSessionID("c1")}},
        {"requests: a question tool without a question becomes an approval",
         {R"({"event":"control_request","request_id":"r1","request":{"tool_name":"ask_question","input":{"x":1}}})",
          R"({"event":"permission_request","approval_id":"r2","tool":"shell","reason":"why","summary":"s"})"},
         {E::ApprovalRequest{"r1", "ask_question", "ask_question",
                             "Antigravity 请求执行此操作，请确认是否放行。", R"({"x":1})", R"({"x":1})"},
          E::ApprovalRequest{
              "r2", "shell", "shell", "why", "s",
              R"({"approval_id":"r2","event":"permission_request","reason":"why","summary":"s","tool":"shell"})"}}},
        {"a request for a question",
         {R"({"event":"approval_request","request":{"request_id":"r3","name":"AskQuestion","arguments":{"question":"Q?"}}})"},
         {E::QuestionPrompt{"r3", "Antigravity 询问", "Q?", {}, false, true, R"({"question":"Q?"})"}}},
        {"result with usage, streamed text trimmed into the completion",
         {reply(0, "Answer\n"),
          R"({"event":"result","result":{"conversation_id":"c9","model":"m","usage":{"prompt_tokens":3,"completion_tokens":4},"total_cost_usd":0.5}})"},
         {E::textDelta("Answer\n"), E::externalSessionID("c9"), E::Usage{3, 4, 0.5, "m"},
          E::completed("Answer")}},
        {"result text used when nothing was streamed; zero usage is dropped",
         {R"({"event":"result","usage":{"input_tokens":0},"result":{"response":" Hi "}})"},
         {E::textDelta(" Hi "), E::completed("Hi")}},
        {"cost only from the line's usage object",
         {R"({"event":"result","result":{"total_cost_usd":1.5}})",
          R"({"event":"result","result":{"usage":{"total_cost_usd":0}}})"},
         {E::completed(), E::Usage{0, 0, 0.0, std::nullopt}, E::completed()}},
        {"error results and error lines",
         {R"({"event":"result","result":{"status":"Error"}})",
          R"({"event":"result","result":{"status":"FAILED","message":"m"}})",
          R"({"event":"error","error":"e1"})", R"({"event":"error","error":{"message":"e2"}})",
          R"({"event":"ERROR"})", R"({"event":"result","result":7})"},
         {E::failed("Antigravity 执行失败"), E::failed("m"), E::failed("e1"), E::failed("e2"),
          E::failed("未知错误")}},
    };
    // The result rows fix the closing order: conversation id, usage, then completion. The
    // completion text is trimmed while the delta is not, so "Answer\n" completes as "Answer". A
    // usage event needs a usage object: a cost of 1.5 without one is dropped, while 0.5 beside one
    // is used. A usage of zero tokens is dropped too, unless it states a cost, even 0. Error
    // status and event names match in any letter case.
    for (const auto& c : cases)
        EXPECT_EQ(feed(c.lines), c.events) << c.name;
}

// The id is random, so its format is checked and not its value. An approval needs some id, because
// the answer is later matched to the request by it.
TEST(AgyStreamParserTest, RequestWithoutIdGetsUuid) {
    auto events = feed({R"({"event":"control_request","request":{}})"});
    ASSERT_EQ(events.size(), 1u);
    const auto* approval = events[0].as<E::ApprovalRequest>();
    ASSERT_NE(approval, nullptr);
    EXPECT_TRUE(Uuid::isValid(approval->id));
    // With no tool named, the name falls back to "tool". The empty request object gives an empty
    // summary, not the text "{}".
    EXPECT_EQ(approval->toolName, "tool");
    EXPECT_EQ(approval->summary, "");
}

} // namespace
} // namespace zerva
