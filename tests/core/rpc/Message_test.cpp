#include "core/rpc/LineFraming.hpp"
#include "core/rpc/Message.hpp"

#include <gtest/gtest.h>

namespace zerva::rpc {
namespace {

struct ClassifyCase {
    const char* text;
    IdRule rule;
    MessageKind kind;
};

TEST(RpcMessage, ClassifiesByMethodIdAndError) {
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
    Message noText = classify(Json::parse(R"({"id":2,"error":{"message":5}})"));
    EXPECT_EQ(noText.errorMessage(), std::nullopt);
}

TEST(RpcMessage, IdKeysMatchNumbersByValueAndKeepStringsApart) {
    EXPECT_EQ(idKey(Json(1)), "n:1");
    EXPECT_EQ(idKey(Json(1.0)), "n:1");
    EXPECT_EQ(idKey(Json(1.9)), "n:1");
    EXPECT_EQ(idKey(Json(-2)), "n:-2");
    EXPECT_EQ(idKey(Json("1")), "s:1");
    EXPECT_EQ(idKey(Json()), std::nullopt);
    EXPECT_EQ(idKey(Json::array()), std::nullopt);
    EXPECT_EQ(idKey(Json(1e300)), std::nullopt);
}

TEST(RpcMessage, BuildersOmitTheVersionOnRequestAndAbsentParams) {
    EXPECT_EQ(makeRequest(1, "initialize", Json::object()),
              Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
    EXPECT_EQ(makeNotification("initialized", Json(), false), Json::parse(R"({"method":"initialized"})"));
    EXPECT_EQ(makeResult("a", {{"decision", "accept"}}, false),
              Json::parse(R"({"id":"a","result":{"decision":"accept"}})"));
    EXPECT_EQ(makeError(7, ErrorCode::methodNotFound, "nope"),
              Json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope"}})"));
}

TEST(RpcLineFraming, OneFramePerLineEvenWithLineFeedsInStrings) {
    std::string frame = encodeLine({{"text", "a\nb"}});
    EXPECT_EQ(frame, "{\"text\":\"a\\nb\"}\n");
    EXPECT_EQ(decodeLine(" {\"a\":1}\r"), Json::parse(R"({"a":1})"));
    EXPECT_EQ(decodeLine("[1]"), std::nullopt);
    EXPECT_EQ(decodeLine("{broken"), std::nullopt);
}

TEST(RpcLineFraming, SplitterJoinsChunksAndDropsOverlongLines) {
    LineSplitter splitter(10);
    EXPECT_TRUE(splitter.feed("{\"a\":").empty());
    EXPECT_EQ(splitter.feed("1}\nx\ny"), (std::vector<std::string>{"{\"a\":1}", "x"}));
    EXPECT_EQ(splitter.feed("z\n"), (std::vector<std::string>{"yz"}));
    EXPECT_EQ(splitter.feed("0123456789abc"), std::vector<std::string>{});
    EXPECT_EQ(splitter.feed("def\nok\n"), (std::vector<std::string>{"ok"})); // the long line is gone whole
    EXPECT_EQ(splitter.feed("\n"), (std::vector<std::string>{""}));
    EXPECT_TRUE(splitter.feed("rest").empty());
    EXPECT_EQ(splitter.finish(), "rest");
    EXPECT_EQ(splitter.finish(), std::nullopt);
}

} // namespace
} // namespace zerva::rpc
