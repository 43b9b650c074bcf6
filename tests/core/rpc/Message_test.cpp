/*
 * Checks how incoming JSON is sorted into message kinds, how ids become lookup keys, and how
 * outgoing messages are built. Expected messages are written as literal JSON, so a change in a
 * member's name, type or presence shows up as a mismatch.
 */
#include "core/rpc/Message.hpp"

#include <gtest/gtest.h>

namespace zerva::rpc {
namespace {

// One row: `text` is parsed, classified under `rule` and compared with `kind`. The raw text also
// labels a failure.
struct ClassifyCase {
    const char* text;
    IdRule rule;
    MessageKind kind;
};

TEST(RpcMessage, ClassifiesByMethodIdAndError) {
    // An id that the rule does not accept counts as absent, so the same text can change kind: with
    // a method, id 1.5 makes a request under stringOrNumber but a notification under
    // stringOrInteger. A null id counts as absent even under anyValue. Without a method, an
    // accepted id is enough for a result, even when there is no result member, while a message
    // with neither is invalid.
    const ClassifyCase cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"a","params":{}})", IdRule::stringOrNumber,
         MessageKind::request},
        {R"({"id":"x","method":"a"})", IdRule::stringOrNumber, MessageKind::request},
        {R"({"method":"a","params":[1]})", IdRule::stringOrNumber, MessageKind::notification},
        {R"({"id":null,"method":"a"})", IdRule::anyValue, MessageKind::notification},
        {R"({"id":{"k":1},"method":"a"})", IdRule::stringOrNumber, MessageKind::notification},
        {R"({"id":{"k":1},"method":"a"})", IdRule::anyValue, MessageKind::request},
        {R"({"id":1.5,"method":"a"})", IdRule::stringOrNumber, MessageKind::request},
        {R"({"id":1.5,"method":"a"})", IdRule::stringOrInteger, MessageKind::notification},
        {R"({"id":3,"result":{"ok":true}})", IdRule::stringOrNumber, MessageKind::result},
        {R"({"id":3})", IdRule::stringOrNumber, MessageKind::result},
        {R"({"id":3,"error":{"code":-1,"message":"no"}})", IdRule::stringOrNumber,
         MessageKind::errorResponse},
        {R"({"id":3,"error":"no"})", IdRule::stringOrNumber,
         MessageKind::result}, // an error must be an object
        {R"({"method":7,"id":1})", IdRule::stringOrNumber, MessageKind::invalid},
        {R"({"result":1})", IdRule::stringOrNumber, MessageKind::invalid},
        {R"([1,2])", IdRule::stringOrNumber, MessageKind::invalid},
        {R"("text")", IdRule::stringOrNumber, MessageKind::invalid},
    };
    for (const auto& c : cases) {
        Message m = classify(Json::parse(c.text), c.rule);
        EXPECT_EQ(m.kind, c.kind) << c.text;
    }
}

TEST(RpcMessage, KeepsTheMembersItActsOn) {
    Message req = classify(Json::parse(R"({"id":"r1","method":"item/x","params":{"a":1}})"));
    EXPECT_EQ(req.id, "r1");
    EXPECT_EQ(req.method, "item/x");
    EXPECT_EQ(req.params, Json::parse(R"({"a":1})"));
    Message err = classify(Json::parse(R"({"id":2,"error":{"code":-32000,"message":"boom"}})"));
    EXPECT_EQ(err.errorMessage(), "boom");
    EXPECT_EQ(err.errorCode(), -32000);
    // A message that is not a string yields no text, and reading it must not throw.
    Message noText = classify(Json::parse(R"({"id":2,"error":{"message":5}})"));
    EXPECT_EQ(noText.errorMessage(), std::nullopt);
}

TEST(RpcMessage, IdKeysMatchNumbersByValueAndKeepStringsApart) {
    // The prefixes keep the number 1 and the string "1" apart. Number keys drop the fraction, so
    // 1, 1.0 and 1.9 all give n:1 and cannot be told apart by key.
    EXPECT_EQ(idKey(Json(1)), "n:1");
    EXPECT_EQ(idKey(Json(1.0)), "n:1");
    EXPECT_EQ(idKey(Json(1.9)), "n:1");
    EXPECT_EQ(idKey(Json(-2)), "n:-2");
    EXPECT_EQ(idKey(Json("1")), "s:1");
    EXPECT_EQ(idKey(Json()), std::nullopt);
    EXPECT_EQ(idKey(Json::array()), std::nullopt);
    // Far beyond the range of a 64-bit integer, so there is no key at all instead of an
    // overflowing conversion.
    EXPECT_EQ(idKey(Json(1e300)), std::nullopt);
}

TEST(RpcMessage, BuildersOmitTheVersionOnRequestAndAbsentParams) {
    EXPECT_EQ(makeRequest(1, "initialize", Json::object()),
              Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
    // A null Json means "no params" and drops the member, whereas the empty object above is sent
    // as it is.
    EXPECT_EQ(makeNotification("initialized", Json(), false), Json::parse(R"({"method":"initialized"})"));
    EXPECT_EQ(makeResult("a", {{"decision", "accept"}}, false),
              Json::parse(R"({"id":"a","result":{"decision":"accept"}})"));
    EXPECT_EQ(makeError(7, ErrorCode::methodNotFound, "nope"),
              Json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope"}})"));
}

TEST(RpcMessage, AnswersForEchoTheIdOnlyWhenTheRequestHadOne) {
    // The id is passed by pointer to keep two cases distinct: nullptr means the request had no id
    // and the member is left out, while a pointer to a null value writes "id":null.
    const Json null;
    const Json seven = 7;
    EXPECT_EQ(makeResultFor(nullptr, Json::object()), Json::parse(R"({"jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(makeResultFor(&null, Json::object()),
              Json::parse(R"({"jsonrpc":"2.0","id":null,"result":{}})"));
    EXPECT_EQ(makeErrorFor(&seven, ErrorCode::invalidParams, "x", false),
              Json::parse(R"({"id":7,"error":{"code":-32602,"message":"x"}})"));
    EXPECT_EQ(makeErrorFor(nullptr, ErrorCode::parseError, "bad"),
              Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"bad"}})"));
}

} // namespace
} // namespace zerva::rpc
