#include "core/models/MessageText.hpp"
#include "platform/Text.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using MessageText::kKeptBytes;

namespace {

// A text of `bytes` bytes of three-byte characters, with `ascii` ASCII bytes in front to move the cut.
std::string chinese(size_t bytes, size_t ascii) {
    std::string out(ascii, 'a');
    while (out.size() + 3 <= bytes)
        out += "中";
    return out;
}

} // namespace

// A kept text is a start of the whole one on a character boundary, then the notice naming both sizes;
// kept() and the accumulator keep what keep() keeps however the text arrives, and keep() leaves a kept text
// alone.
TEST(MessageText, LongTextsAreCutOnACharacterAndMarked) {
    for (size_t ascii : {0, 1, 2}) {
        const std::string whole = chinese(kKeptBytes + 1000, ascii);
        std::string kept = whole;
        MessageText::keep(kept);
        ASSERT_LE(kept.size(), kKeptBytes);
        const size_t body = kept.rfind("\n\n[");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(kept.substr(body), MessageText::cutNotice(body, whole.size()));
        EXPECT_EQ(whole.compare(0, body, kept, 0, body), 0);
        EXPECT_TRUE(Text::isValidUtf8(kept.substr(0, body)));
        EXPECT_GT(body, kKeptBytes - 200);

        std::string again = kept;
        MessageText::keep(again);
        EXPECT_EQ(again, kept);
        EXPECT_EQ(MessageText::kept(whole), kept);
        // Cut in place, the text keeps the same and the part cut off follows what it keeps.
        std::string inPlace = whole, rest = "left over";
        EXPECT_EQ(MessageText::keepCuttingOff(inPlace, rest), body);
        EXPECT_EQ(inPlace, kept);
        EXPECT_EQ(inPlace.substr(0, body) + rest, whole);

        for (size_t piece : {size_t(7), size_t(4096), kKeptBytes}) {
            MessageText::Accumulator acc;
            for (size_t at = 0; at < whole.size(); at += piece)
                acc.append(std::string_view(whole).substr(at, piece));
            EXPECT_EQ(acc.totalBytes(), whole.size());
            EXPECT_TRUE(acc.endsWith("中"));
            ASSERT_EQ(acc.text(), kept) << ascii << " " << piece;
            EXPECT_EQ(acc.take(), kept);
            EXPECT_TRUE(acc.empty());
        }
    }
}

TEST(MessageText, ShortTextsStayWhole) {
    const std::string exact = chinese(kKeptBytes, 1);
    std::string kept = exact;
    MessageText::keep(kept);
    EXPECT_EQ(kept, exact);
    EXPECT_EQ(MessageText::kept(exact), exact);
    std::string inPlace = exact, rest = "left over";
    EXPECT_EQ(MessageText::keepCuttingOff(inPlace, rest), exact.size());
    EXPECT_EQ(inPlace, exact);
    EXPECT_EQ(rest, "");
    MessageText::Accumulator acc;
    EXPECT_TRUE(acc.empty());
    acc.append("Hello");
    acc.append("\n\n");
    EXPECT_TRUE(acc.endsWith("\n\n"));
    EXPECT_FALSE(acc.endsWith("x\n\n"));
    acc.append(std::string_view(exact).substr(0, kKeptBytes - 7));
    EXPECT_EQ(acc.take(), "Hello\n\n" + exact.substr(0, kKeptBytes - 7));
}
