#include "core/adapters/StreamParserHelpers.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

namespace H = StreamParserHelpers;

TEST(StreamParserHelpersTest, ParseOptionsTable) {
    struct Case {
        const char* json;
        std::vector<AgentPromptOption> options;
    } cases[] = {
        {R"(["  one ", "", "two"])", {{"one", "one", ""}, {"two", "two", ""}}},
        {R"([{"title":"T"}, {"label":"  "}, {"label":"L","value":""}])",
         {{"T", "T", ""}, {"opt-2", "L", ""}}},
        {R"([{"value":"v"}])", {{"v", "v", ""}}},
        {R"([{"label":" L ","id":"i","hint":"h"}])", {{"i", "L", "h"}}},
        {R"([{"label":"L","value":"v","id":"i","description":"d","hint":"h"}])", {{"v", "L", "d"}}},
        {R"([{"label":7,"text":"from text"}])", {{"from text", "from text", ""}}},
        {R"(["a", {"label":"b"}])", {}},
        {R"({"label":"x"})", {}},
        {R"(3)", {}},
        {R"(null)", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(H::parseOptions(Json::parse(c.json)), c.options) << c.json;
}

TEST(StreamParserHelpersTest, ParseQuestionPromptTable) {
    using Q = AgentTurnEvent::QuestionPrompt;
    struct Case {
        const char* input;
        std::optional<Q> expected; // rawInputJSON is checked separately
    } cases[] = {
        // First question with a header and options but no text: header is title and question.
        {R"({"questions":[{"header":"Pick","options":["a","b"]},{"question":"ignored"}]})",
         Q{"r", "Pick", "Pick", {{"a", "a", ""}, {"b", "b", ""}}, false, true, ""}},
        // Only a header in the first question: flat form over the whole input; the header is not the title.
        {R"({"questions":[{"header":"H"}],"prompt":"Flat?"})", Q{"r", "默认", "Flat?", {}, false, true, ""}},
        {R"({"questions":[{"question":" Q? ","multiSelect":"yes","is_multi_select":true}],"allow_free_text":false})",
         Q{"r", "默认", "Q?", {}, true, true, ""}},
        {R"({"question":"   ","choices":[]})", std::nullopt},
        {R"({"question":"Go?","allow_free_text":false,"options":"plain","choices":["x"]})",
         Q{"r", "默认", "Go?", {}, false, false, ""}},
        {R"({"message":" as is ","header":"Hd","choices":["x"],"allow_multiple":1})",
         Q{"r", "Hd", " as is ", {{"x", "x", ""}}, true, true, ""}},
        {R"({"multiSelect":"true"})", std::nullopt},
    };
    for (const auto& c : cases) {
        Json input = Json::parse(c.input);
        auto got = H::parseQuestionPrompt("r", input, "默认");
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.input;
        if (!got) continue;
        EXPECT_EQ(got->rawInputJSON, H::jsonString(input));
        got->rawInputJSON.clear();
        EXPECT_EQ(*got, *c.expected) << c.input;
    }
}

TEST(StreamParserHelpersTest, SummarizeToolInput) {
    EXPECT_EQ(H::summarizeToolInput(Json::parse(R"({"command":"  ","path":"  /a/b  ","url":"u"})")), "/a/b");
    EXPECT_EQ(H::summarizeToolInput(Json::object()), "");
    std::string content(500, 'c');
    std::string summary = H::summarizeToolInput(Json{{"content", content}, {"a", 1}});
    EXPECT_EQ(summary.size(), 400u);
    EXPECT_EQ(summary.substr(0, 12), R"({"a":1,"cont)");
    // Characters, not bytes: a multi-byte text is cut after 400 of them.
    std::string text(300, 'x');
    for (int i = 0; i < 300; ++i)
        text += "界";
    std::string wide = H::summarizeToolInput(Json{{"content", text}});
    EXPECT_EQ(wide.size(), 12u + 300u + 88u * 3u);
    EXPECT_EQ(wide.substr(wide.size() - 3), "界");
}

TEST(StreamParserHelpersTest, JsonStringOnlyForContainers) {
    EXPECT_EQ(H::jsonString(Json("text")), "{}");
    EXPECT_EQ(H::jsonString(Json(3)), "{}");
    EXPECT_EQ(H::jsonString(Json()), "{}");
    EXPECT_EQ(H::jsonString(Json::parse(R"({"b":1,"a":[true,"x"]})")), R"({"a":[true,"x"],"b":1})");
}

TEST(StreamParserHelpersTest, LongValuesOfNamedKeysReadAsEmpty) {
    const std::string longText(64, 'x');
    struct Case {
        std::string text;
        std::optional<std::string> expected; // dumped; nullopt when the text is not JSON
    } cases[] = {
        // Only a value of a named key, and only one at least as long as asked.
        {R"({"text":")" + longText + R"(","b":"short","other":")" + longText + "\"}",
         R"({"b":"short","other":")" + longText + R"(","text":""})"},
        {R"({"text":"short"})", R"({"text":"short"})"},
        // Escaped quotes and backslashes stay inside the string; a key named like a value is kept.
        {R"({"result" : ")" + longText + R"(\"\\\\\"","text":["text"],"n":1})",
         R"({"n":1,"result":"","text":["text"]})"},
        {R"({"a":{"text":")" + longText + R"("},"b":[{"text":")" + longText + R"("}]})",
         R"({"a":{"text":""},"b":[{"text":""}]})"},
        // Not JSON stays not JSON, cut or not.
        {R"({"text":")" + longText + R"(",)", std::nullopt},
        {R"({"text":")" + longText, std::nullopt},
        {R"({"text":")" + longText + "\"\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = H::parseWithoutLongValues(c.text, {"text", "result"}, 64).value;
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->dump(), *c.expected) << c.text;
        }
    }
    // Nothing cut: the same value as the whole parse.
    const std::string plain = R"({"text":"a\"b","x":[1,2,{"y":null}]})";
    EXPECT_EQ(H::parseWithoutLongValues(plain, {"text"}, 100).value, loose::parse(plain));
}

} // namespace
} // namespace zerva
