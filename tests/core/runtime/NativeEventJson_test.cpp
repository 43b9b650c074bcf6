#include "core/runtime/NativeEventJson.hpp"

#include <gtest/gtest.h>

namespace zerva {
namespace {

std::string nested(int levels) {
    std::string text;
    for (int i = 0; i < levels - 1; ++i)
        text += "{\"a\":";
    text += "{}";
    for (int i = 0; i < levels - 1; ++i)
        text += "}";
    return text;
}

TEST(NativeEventParser, BuildsOnlyTheKeptMembersLikeTheSlowPath) {
    const std::vector<std::string_view> kept = {"choices", "delta", "content", "a"};
    const std::vector<std::string_view> whole = {"args"};
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"id":"x","choices":[{"index":0,"delta":{"content":"hi","role":"assistant"}},5,"s",null]})",
         R"({"choices":[{"delta":{"content":"hi"}},5,"s",null]})"},
        {R"({"args":{"id":1,"b":[{"q":true}]},"skip":{"args":2}})", R"({"args":{"b":[{"q":true}],"id":1}})"},
        {R"({"args":3,"a":{"x":1}})", R"({"a":{},"args":3})"},
        {R"({"content":1,"content":2})", R"({"content":2})"},
        {R"({"content":1.5,"a":-3,"choices":18446744073709551615})",
         R"({"a":-3,"choices":18446744073709551615,"content":1.5})"},
        // Beyond 64 bits simdjson gives up; the value is nlohmann's double.
        {R"({"content":123456789012345678901234567890})", R"({"content":1.2345678901234568e+29})"},
        {R"({"content":"\u4e2d\ud83d\ude00\n"})", "{\"content\":\"中😀\\n\"}"},
        {R"([1,2])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"content":)", std::nullopt},
        {R"({"content":"x"} trailing)", std::nullopt},
        {"{\"content\":\"\xff\"}", std::nullopt},
        {"", std::nullopt},
        {nested(kMaxJsonDepth), nested(kMaxJsonDepth)},
        {nested(kMaxJsonDepth + 1), std::nullopt},
    };
    NativeEventParser parser({"choices", "delta", "content", "a"}, {"args"});
    for (const auto& [payload, expected] : cases) {
        auto fast = parser.parseObject(payload);
        auto slow = parseEventObjectSlowly(payload, kept, whole);
        const std::string shown = payload.substr(0, 80);
        ASSERT_EQ(fast.has_value(), expected.has_value()) << shown;
        ASSERT_EQ(slow.has_value(), expected.has_value()) << shown;
        if (!expected) continue;
        EXPECT_EQ(*fast, Json::parse(*expected)) << shown;
        EXPECT_EQ(*slow, *fast) << shown;
    }
}

TEST(NativeEventParser, ReadsDataLinesOnly) {
    NativeEventParser parser({"type"});
    EXPECT_EQ(parser.parseDataLine("data: \t{\"type\":\"ping\",\"x\":1} \t"),
              Json::parse(R"({"type":"ping"})"));
    EXPECT_EQ(parser.parseDataLine("data:{\"type\":\"a\"}"), Json::parse(R"({"type":"a"})"));
    EXPECT_EQ(parser.parseDataLine("event: {\"type\":\"a\"}"), std::nullopt);
    EXPECT_EQ(parser.parseDataLine("data:"), std::nullopt);
    EXPECT_EQ(parser.parseDataLine("{\"type\":\"a\"}"), std::nullopt);
}

} // namespace
} // namespace zerva
