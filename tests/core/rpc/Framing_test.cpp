/*
 * Checks how JSON becomes text frames and is read back, and how a splitter rebuilds lines from
 * chunks cut at arbitrary points. The splitter keeps unfinished input between feed() calls, so the
 * steps of its test depend on their order.
 */
#include "core/rpc/Framing.hpp"

#include <gtest/gtest.h>

namespace zerva::rpc {
namespace {

TEST(RpcFraming, OneFramePerLineEvenWithLineFeedsInStrings) {
    std::string frame = encodeLine({{"text", "a\nb"}});
    EXPECT_EQ(frame, "{\"text\":\"a\\nb\"}\n");
    // The line decoder tolerates a leading blank and a trailing carriage return but refuses an
    // array, which the text decoder below accepts.
    EXPECT_EQ(decodeLine(" {\"a\":1}\r"), Json::parse(R"({"a":1})"));
    EXPECT_EQ(decodeLine("[1]"), std::nullopt);
    EXPECT_EQ(decodeLine("{broken"), std::nullopt);
    EXPECT_EQ(encodeText({{"a", 1}}), R"({"a":1})");
    EXPECT_EQ(decodeText(R"([{"id":1}])"), Json::parse(R"([{"id":1}])"));
    EXPECT_EQ(decodeText("42"), std::nullopt);
}

TEST(RpcFraming, SplitterJoinsChunksAndDropsOverlongLines) {
    LineSplitter splitter(10);
    EXPECT_TRUE(splitter.feed("{\"a\":").empty());
    EXPECT_EQ(splitter.feed("1}\nx\ny"), (std::vector<std::string>{"{\"a\":1}", "x"}));
    EXPECT_EQ(splitter.feed("z\n"), (std::vector<std::string>{"yz"}));
    // Thirteen bytes without a line feed exceed the limit of 10, so the line's remainder, "def",
    // is discarded as well, up to its line feed.
    EXPECT_EQ(splitter.feed("0123456789abc"), std::vector<std::string>{});
    EXPECT_EQ(splitter.feed("def\nok\n"), (std::vector<std::string>{"ok"})); // the long line is gone whole
    EXPECT_EQ(splitter.feed("\n"), (std::vector<std::string>{""}));
    EXPECT_TRUE(splitter.feed("rest").empty());
    EXPECT_EQ(splitter.finish(), "rest");
    // finish() hands over the unterminated rest once and leaves nothing behind.
    EXPECT_EQ(splitter.finish(), std::nullopt);
}

} // namespace
} // namespace zerva::rpc
