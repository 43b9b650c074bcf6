/*
 * Tests the relay's JSON frame in both directions: which keys an encoded frame carries, that kinds
 * and full frames survive a round trip, and which input the decoder refuses. Unset optional fields
 * are left out of the JSON rather than written as null, so several checks compare whole objects or
 * count keys.
 */
#include "core/net/RelayWireFrame.hpp"

#include <gtest/gtest.h>

using namespace zerva;

TEST(RelayWireFrame, PingAnswerHasExactlyItsKeys) {
    RelayWireFrame ping = RelayWireFrame::fromJson(Json::parse(R"({"id":"p1","kind":"ping"})"));
    EXPECT_EQ(ping.kind, RelayWireFrame::Kind::ping);
    RelayWireFrame answer = RelayWireFrame::make(ping.id, RelayWireFrame::Kind::ping);
    answer.status = 200;
    answer.text = "pong";
    EXPECT_EQ(answer.toJson(), Json::parse(R"({"id":"p1","kind":"ping","status":200,"text":"pong"})"));
}

TEST(RelayWireFrame, KindsAndRoundTrip) {
    for (const char* raw : {"http_req", "http_resp", "ws_open", "ws_text", "ws_close", "ping"}) {
        auto kind = RelayWireFrame::parseKind(raw);
        // Stops the test here on an unknown kind, since the next line dereferences the optional.
        ASSERT_TRUE(kind) << raw;
        EXPECT_EQ(RelayWireFrame::rawValue(*kind), raw);
    }
    RelayWireFrame full{"f",
                        RelayWireFrame::Kind::httpResponse,
                        "POST",
                        "/a?b=c",
                        201,
                        "Created",
                        std::map<std::string, std::string>{{"X-A", "1"}},
                        "aGk=",
                        "t",
                        "s1"};
    const Json j = full.toJson();
    EXPECT_EQ(RelayWireFrame::fromJson(j), full);
    for (const auto& [key, value] : j.items())
        EXPECT_FALSE(value.is_null()) << key;
    // The two keys are the id and the kind.
    EXPECT_EQ(RelayWireFrame::make("x", RelayWireFrame::Kind::ping).toJson().size(), 2u);
    // Taken rather than copied, the body and the text come out the same.
    RelayWireFrame taken = full;
    // The rvalue call may empty the frame, so it runs on a copy and is compared with JSON made
    // earlier.
    EXPECT_EQ(std::move(taken).toJson(), j);
}

TEST(RelayWireFrame, DecodingRules) {
    // In order: an unknown kind, a missing id, a missing kind, a non-string id, a non-string
    // header value, a status given as text, and a document that is no object.
    const char* refused[] = {
        R"({"id":"1","kind":"pong"})",
        R"({"kind":"ping"})",
        R"({"id":"1"})",
        R"({"id":1,"kind":"ping"})",
        R"({"id":"1","kind":"http_req","headers":{"a":1}})",
        R"({"id":"1","kind":"http_resp","status":"200"})",
        R"([1])",
    };
    for (const char* text : refused)
        EXPECT_THROW(RelayWireFrame::fromJson(Json::parse(text)), DecodeError) << text;
    // An unknown key is ignored, and an explicit null reads the same as an absent key.
    RelayWireFrame request =
        RelayWireFrame::fromJson(Json::parse(R"({"id":"1","kind":"http_req","extra":true,"path":null})"));
    EXPECT_FALSE(request.method);
    EXPECT_FALSE(request.path);
}
