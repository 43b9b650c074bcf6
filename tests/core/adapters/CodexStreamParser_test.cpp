/*
 * Feeds lines of a JSON event stream to the parser and compares the turn events it returns, field
 * by field. The parser remembers the text already emitted for an item, so the lines of one turn
 * must pass through one object in their order, and a later snapshot of the same item yields just
 * what is new. Small helpers wrap an item body in its envelope and gather the events of several
 * lines. A table compares whole event lists, while a generated id and an injected media walker
 * need tests of their own.
 */
#include "core/adapters/CodexStreamParser.hpp"
#include "platform/Random.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;

// Keeps the events of all lines in one flat list, so a test checks their order across lines but
// not which line gave which event. The caller owns the parser and can give it a media walker
// first.
std::vector<E> feed(CodexStreamParser& parser, const std::vector<std::string>& lines) {
    std::vector<E> all;
    for (const auto& line : lines)
        for (auto& e : parser.parseLine(line))
            all.push_back(std::move(e));
    return all;
}

// Starts from a fresh parser on each call. The table reuses ids such as m1 and c1, and text
// remembered from an earlier row would otherwise turn a first snapshot into a partial delta.
std::vector<E> feed(const std::vector<std::string>& lines) {
    CodexStreamParser parser;
    return feed(parser, lines);
}

std::string item(const std::string& event, const Json& body) {
    // dump() without an indent writes one line and escapes line breaks inside strings, so text
    // such as "a\nb" still reaches the parser as a single line.
    return Json{{"type", event}, {"item", body}}.dump();
}
// The text is the whole message so far, not an increment. Sending "Hello" and then "Hello world"
// under one id must give the deltas "Hello" and " world".
Json message(const std::string& id, const std::string& text) {
    return {{"id", id}, {"type", "agent_message"}, {"text", text}};
}

// Each row is a whole turn or a piece of one. An unchanged snapshot adds nothing, a snapshot that
// extends the last one adds its tail, and a snapshot that does not start with the old text is
// emitted whole: "Draft" then "Final" gives both. Reasoning differs in the last case, since a
// rewrite there is set off by a line break, as in "\nother".
TEST(CodexStreamParserTest, EventTable) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // An empty list means that the lines must give nothing at all. For usage, input 100 with
        // 31 cached gives 85, because half of 31 is taken as 15 in whole numbers and subtracted.
        // Input 10 with 100 cached would be negative and becomes 0. Counts that are all zero give
        // no usage event, just the completion.
        std::vector<E> events;
    } cases[] = {
        {"thread id, padded; empty id and non-objects give nothing",
         {R"(  {"type":"thread.started","thread_id":"th-1"}  )",
          R"({"type":"thread.started","thread_id":""})", R"("type":"thread.started"})", "[1,2]", ""},
         {E::externalSessionID("th-1")}},
        {"an item's growing text is emitted once, in parts",
         {item("item.started", message("m1", "")), item("item.updated", message("m1", "Hello")),
          item("item.completed", message("m1", "Hello world")),
          item("item.completed", message("m1", "Hello world")), R"({"type":"turn.completed"})"},
         {E::textDelta("Hello"), E::textDelta(" world"), E::completed("Hello world")}},
        {"a second message starts a paragraph",
         {item("item.completed", message("m1", "One")), item("item.completed", message("m2", "Two")),
          R"({"type":"turn.completed"})"},
         {E::textDelta("One"), E::textDelta("\n\nTwo"), E::completed("One\n\nTwo")}},
        {"no second break after a blank line",
         {item("item.completed", message("m1", "One\n\n")), item("item.completed", message("m2", "Two"))},
         {E::textDelta("One\n\n"), E::textDelta("Two")}},
        {"a rewritten item is emitted whole",
         {item("item.updated", message("m1", "Draft")), item("item.completed", message("m1", "Final"))},
         {E::textDelta("Draft"), E::textDelta("Final")}},
        {"a combining mark after a prefix is not lost",
         {item("item.updated", message("m1", "caf")), item("item.completed", message("m1", "cafe\xCC\x81"))},
         {E::textDelta("caf"), E::textDelta("e\xCC\x81")}},
        {"reasoning from a summary of objects, then a rewrite",
         {item("item.completed",
               {{"id", "r1"},
                {"type", "reasoning"},
                {"text", ""},
                {"summary", Json::array({{{"text", "a"}}, {{"type", "x"}}, {{"text", "b"}}})}}),
          item("item.completed", {{"id", "r2"}, {"type", "Reasoning"}, {"summary", Json::array({"x", "y"})}}),
          item("item.completed", {{"id", "r2"}, {"type", "reasoning"}, {"text", "other"}})},
         {E::reasoningDelta("a\nb"), E::reasoningDelta("x\ny"), E::reasoningDelta("\nother")}},
        {"reasoning deltas by event kind",
         {R"({"type":"agent_reasoning","text":"t"})",
          R"({"type":"item.reasoning.delta","delta":"d","text":"x"})",
          R"({"type":"response.reasoning_summary_text.delta","delta":""})"},
         {E::reasoningDelta("t"), E::reasoningDelta("d")}},
        {"tool items: start, update ignored, completion with output",
         {item("item.started", {{"id", "c1"}, {"type", "command_execution"}, {"command", "ls -la"}}),
          item("item.updated", {{"id", "c1"}, {"type", "command_execution"}, {"command", "ls -la"}}),
          item("item.completed", {{"id", "c1"},
                                  {"type", "command_execution"},
                                  {"command", "ls -la"},
                                  {"aggregated_output", "a\nb"}}),
          item("item.started", {{"id", "c2"}, {"type", "Custom_Tool_Call"}}),
          item("item.completed",
               {{"id", "c3"}, {"type", "mcp_tool_call"}, {"tool", "search"}, {"output", "ok"}})},
         {E::toolStart("c1", "ls -la"), E::toolComplete("c1", "ls -la", "a\nb"),
          E::toolStart("c2", "custom_tool_call"), E::toolComplete("c3", "search", "ok")}},
        {"user messages and unknown items give nothing",
         {item("item.completed", {{"id", "u"}, {"type", "user_message"}, {"text", "hi"}}),
          item("item.completed", {{"id", "f"}, {"type", "file_change"}}), R"({"type":"item.completed"})"},
         {}},
        {"usage: cached input counts half, names of both families",
         {R"({"type":"turn.completed","model":"gpt-x","usage":{"input_tokens":100,"cached_input_tokens":31,"output_tokens":5}})",
          R"({"type":"turn.completed","usage":{"prompt_tokens":10,"cached_input_tokens":100,"completion_tokens":2}})",
          R"({"type":"turn.completed","usage":{"input_tokens":0,"output_tokens":0}})"},
         {E::Usage{85, 5, std::nullopt, "gpt-x"}, E::completed(), E::Usage{0, 2, std::nullopt, std::nullopt},
          E::completed(), E::completed()}},
        {"errors, every one",
         {R"({"type":"error","message":"boom"})", R"({"type":"turn.failed","error":{"message":"bad"}})",
          R"({"type":"error","error":{}})"},
         {E::failed("boom"), E::failed("bad"), E::failed("Codex 执行失败")}},
        {"approval with its fields",
         {R"({"type":"exec_approval_request","call_id":"c9","tool":"shell","reason":"why","command":"rm x"})"},
         {E::ApprovalRequest{
             "c9", "shell", "shell", "why", "rm x",
             R"({"call_id":"c9","command":"rm x","reason":"why","tool":"shell","type":"exec_approval_request"})"}}},
        {"a question without text or options falls through to the item rule",
         {R"({"type":"question","id":"q1"})"},
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed(c.lines), c.events) << c.name;
}

// Covers an approval that has nothing but its type, so every field shown must come from a default,
// and a question with its options.
TEST(CodexStreamParserTest, ApprovalDefaultsAndQuestions) {
    auto events = feed({R"({"type":"permission_request"})"});
    ASSERT_EQ(events.size(), 1u);
    // as() gives a pointer into the event, or null when the event is of another kind. The check
    // below has to stop the test before the pointer is used.
    const auto* approval = events[0].as<E::ApprovalRequest>();
    ASSERT_NE(approval, nullptr);
    // Without a call_id the parser makes up an id. It differs on each run, so its form is checked
    // rather than its value, which is why this case cannot sit in the table.
    EXPECT_TRUE(Uuid::isValid(approval->id));
    EXPECT_EQ(approval->toolName, "codex_exec");
    // The title follows the tool name, here the default one; in the table both are "shell".
    EXPECT_EQ(approval->title, "codex_exec");
    EXPECT_EQ(approval->reason, "Codex 请求执行此操作，请确认是否放行。");
    // With no command to show, the summary falls back to the JSON of the event itself. In the
    // table the command "rm x" is the summary.
    EXPECT_EQ(approval->summary, R"({"type":"permission_request"})");

    // Assigning the new list destroys the event that approval points into, so approval must not be
    // used from here on.
    events =
        feed({R"({"type":"request_user_input","request_id":"r1","question":"Which?","options":["a","b"]})"});
    ASSERT_EQ(events.size(), 1u);
    const auto* question = events[0].as<E::QuestionPrompt>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->id, "r1");
    EXPECT_EQ(question->title, "Codex 询问");
    EXPECT_EQ(question->question, "Which?");
    EXPECT_EQ(question->options.size(), 2u);
}

TEST(CodexStreamParserTest, MediaOfCompletedItemsComesFirst) {
    std::vector<std::string> walked;
    // Replaces the search for media with a small one that needs no files. The parser supplies the
    // item, the list to append to and the set of paths already reported.
    CodexStreamParser parser(
        [&](const Json& value, std::vector<std::string>& found, std::set<std::string>& seen) {
            // Noted before any filtering, so the list shows each call, even one that finds no
            // path.
            walked.push_back(value.value("id", ""));
            for (const char* key : {"text", "aggregated_output"}) {
                std::string s = value.value(key, "");
                // The size test keeps the subtraction from wrapping on short strings and also
                // rejects a bare ".png". insert().second is true just for the first sighting, so a
                // path is reported once.
                if (s.size() > 4 && s.substr(s.size() - 4) == ".png" && seen.insert(s).second)
                    found.push_back(s);
            }
        });
    auto events = feed(
        parser, {
                    item("item.started", {{"id", "c1"}, {"type", "command_execution"}, {"command", "draw"}}),
                    item("item.completed", {{"id", "c1"},
                                            {"type", "command_execution"},
                                            {"command", "draw"},
                                            {"aggregated_output", "/tmp/a.png"}}),
                    item("item.completed", {{"id", "u1"}, {"type", "user_message"}, {"text", "/tmp/u.png"}}),
                    item("item.updated", message("m1", "/tmp/early.png")),
                    item("item.completed", message("m1", "/tmp/early.png")),
                });
    // Media precedes the completion of its tool. The message text was already emitted by the
    // update, where the walker does not run, so its completion adds the media event and no second
    // delta.
    std::vector<E> expected = {E::toolStart("c1", "draw"), E::mediaGenerated("/tmp/a.png"),
                               E::toolComplete("c1", "draw", "/tmp/a.png"), E::textDelta("/tmp/early.png"),
                               E::mediaGenerated("/tmp/early.png")};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(walked, (std::vector<std::string>{"c1", "m1"})); // never user messages, only completed items
}

} // namespace
} // namespace zerva
