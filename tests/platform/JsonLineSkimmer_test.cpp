#include "platform/JsonLineSkimmer.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

std::string skimmed(JsonLineSkimmer& skimmer, std::string_view text, size_t piece) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += piece)
        skimmer.append(out, text.substr(at, piece));
    skimmer.endText();
    return out;
}

// Read in pieces of any size, across escapes and keys, a text is skimmed as when it comes whole.
TEST(JsonLineSkimmer, SkimsATextInPiecesAsWhole) {
    const std::string l(40, 'x');
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"type":"result","result":")" + l + R"(","n":1})", R"({"type":"result","result":"","n":1})"},
        {R"({"text":"short","result" : ")" + l + R"(\"\\\\\"","text":["text"]})",
         R"({"text":"short","result" : "","text":["text"]})"},
        {R"({"a":{"text":")" + l + R"("},"b":[{"text":")" + l + R"("}],"other":")" + l + R"("})",
         R"({"a":{"text":""},"b":[{"text":""}],"other":")" + l + R"("})"},
        // A key long enough to be left out is a key, not a value.
        {R"({")" + l + R"(":1,"text":"kept"})", R"({")" + l + R"(":1,"text":"kept"})"},
        // A NUL keeps the value; one in what is left out leaves the text not JSON, as it was.
        {std::string(R"({"text":"a)") + '\0' + l + R"("})",
         std::string(R"({"text":"a)") + '\0' + l + R"("})"},
        {R"({"text":")" + l + '\0' + R"("})", std::string(R"({"text":")") + '\0' + R"("})"},
        // Escapes inside a value that is being left out, and after its start.
        {R"({"text":"ab\n)" + l + R"(\"\n\\)" + l + R"(","n":"\"x"})", R"({"text":"","n":"\"x"})"},
        // An unfinished value goes to the end.
        {R"({"text":")" + l, R"({"text":")"},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.text.size()}) {
            JsonLineSkimmer skimmer({"text", "result"}, 32);
            EXPECT_EQ(skimmed(skimmer, c.text, piece), c.expected) << c.text << " in pieces of " << piece;
        }
}

// Values go only where the text's top-level type allows it, asked with the type read so far; each text
// starts afresh.
TEST(JsonLineSkimmer, LeavesOutOnlyForTheTypesItIsAllowed) {
    const std::string l(40, 'y');
    std::vector<std::string> asked;
    JsonLineSkimmer skimmer({"text"}, 32, [&](std::string_view type) {
        asked.emplace_back(type);
        return type == "assistant";
    });
    const std::string assistant = R"({"type":"assistant","message":{"type":"text","text":")" + l + R"("}})";
    EXPECT_EQ(skimmed(skimmer, assistant, 5), R"({"type":"assistant","message":{"type":"text","text":""}})");
    const std::string user = R"({"type":"user","message":{"text":")" + l + R"("}})";
    EXPECT_EQ(skimmed(skimmer, user, 5), user);
    const std::string untyped = R"({"message":{"text":")" + l + R"("},"type":"assistant"})";
    EXPECT_EQ(skimmed(skimmer, untyped, 5), untyped);
    EXPECT_EQ(asked, (std::vector<std::string>{"assistant", "user", ""}));
}

} // namespace
} // namespace zerva
