#pragma once
// Cuts a message into runs of text and picture lines. A picture line is "@image:" (exact case) after
// optional blanks, then a path, optionally in angle brackets; it always ends the text run before it, and
// one with an empty path adds no picture. Pure.
#include <QString>
#include <QStringView>

#include <cstddef>
#include <vector>

namespace zerva {

struct MessageSegment {
    enum class Kind { text, image };
    Kind kind = Kind::text;
    // The run's text (lines joined by "\n"), or the picture path as written, before any expansion.
    QString value;
    bool operator==(const MessageSegment&) const = default;
};

std::vector<MessageSegment> segmentMessage(QStringView raw);

// What a message is drawn in: its segments, each text run cut into blocks before every empty line that
// follows a line with text and after every kMaxBlockLines lines of a block, so that a message growing at
// its end (a streamed answer) changes its last block only and the blocks before keep their layout. The
// blocks of one run, joined by "\n", are the run.
struct MessageBlock {
    MessageSegment::Kind kind = MessageSegment::Kind::text;
    QString value;             // the block's text, or the picture path
    bool startsSegment = true; // the first block of its segment
    bool operator==(const MessageBlock&) const = default;
};
constexpr qsizetype kMaxBlockLines = 24;
std::vector<MessageBlock> messageBlocks(QStringView raw);

// The blocks of a text that grows at its end (a streamed answer). An added piece cuts again only the text
// from where the blocks can still differ, and only that tail is kept besides the blocks, so that a piece
// costs the same however long the text is.
class GrowingMessageBlocks {
public:
    // Makes blocks() those of messageBlocks(raw); the index of the first block that differs from before
    // (blocks().size() when none does).
    size_t reset(QStringView raw);
    // Makes blocks() those of the text so far followed by `more`; the index as for reset.
    size_t append(QStringView more);
    const std::vector<MessageBlock>& blocks() const { return blocks_; }
    // The length of the text so far.
    qsizetype size() const { return size_; }

private:
    // Cuts tail_ again from block `from` on (tailBlock_, the block it starts with), then keeps in tail_ only
    // the text of the blocks that a later piece can still change.
    size_t split(size_t from);

    QString tail_;             // the text from tailStart_ on
    qsizetype tailStart_ = 0;  // where block tailBlock_ starts, or 0
    size_t tailBlock_ = 0;     // blocks_.size() when that line has no block yet
    qsizetype size_ = 0;
    std::vector<MessageBlock> blocks_;
    std::vector<qsizetype> starts_; // where each block starts in the text
};

} // namespace zerva
