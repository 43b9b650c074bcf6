/*
 * Checks how a request body becomes a JSON object and how a refusal becomes an HTTP answer. Bodies
 * that are not objects read as an empty object, so a route can look up keys without a type check.
 */
#include "core/router/RequestBody.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

HTTPRequestData post(std::string body) {
    return HTTPRequestData("POST", "/api/x", {}, std::move(body), std::nullopt);
}

} // namespace

TEST(RequestBody, AnythingButAnObjectReadsAsEmptyAndDeepNestingIsRefused) {
    struct Case {
        std::string body;
        Json expected;
    } cases[] = {
        {"", Json::object()},
        {"not json", Json::object()},
        {"[1,2]", Json::object()},
        {"\"text\"", Json::object()},
        {R"({"session_id":"s1","n":[1]})", Json{{"session_id", "s1"}, {"n", {1}}}},
    };
    for (const Case& c : cases) {
        Result<Json> read = requestBodyObject(post(c.body));
        ASSERT_TRUE(read.ok()) << c.body;
        EXPECT_EQ(*read, c.expected) << c.body;
    }

    // The arrays alone use up kMaxJsonDepth levels and the object around them adds one more, so
    // this body is one level past the limit. The brackets are balanced, so depth is the reason for
    // the refusal, not broken syntax.
    const std::string deep =
        "{\"session_id\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
    Result<Json> refused = requestBodyObject(post(deep));
    ASSERT_FALSE(refused.ok());
    const auto answer = badRequestBody(refused.status());
    ASSERT_TRUE(answer.asBuffered());
    EXPECT_EQ(answer.asBuffered()->status, 400);
    EXPECT_EQ(Json::parse(answer.asBuffered()->body),
              Json({{"error", {{"message", "JSON body nested deeper than 256 levels"}}}}));
}
