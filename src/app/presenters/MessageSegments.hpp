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

// What a message is drawn in: its segments, each text run cut into blocks so that a message growing at its
// end (a streamed answer) changes its last block only, the blocks before keeping their layout, and no block
// costs much to lay out. A block ends before every empty line that follows a line with text (outside a
// code fence), before a fence's opening line and after its closing one, after kMaxBlockLines lines, and
// before kMaxBlockCharacters characters: then before its last line, or, for one longer line, inside it,
// after a sentence, else a word, else any character (never inside one a reader sees, nor inside a link,
// emphasis or code span), between half the bound and the bound; only where the line offers no such place
// up to kMaxBlockReach characters is Markdown cut. The blocks of one run, joined by "\n" (nothing before
// a block that continues its line), are the run.
struct MessageBlock {
    MessageSegment::Kind kind = MessageSegment::Kind::text;
    QString value;             // the block's text, or the picture path
    bool startsSegment = true; // the first block of its segment
    bool continuesLine = false; // starts inside the line the block before ends in
    bool operator==(const MessageBlock&) const = default;
};
constexpr qsizetype kMaxBlockLines = 24;
constexpr qsizetype kMaxBlockCharacters = 2000;
constexpr qsizetype kMaxBlockReach = 3000;
std::vector<MessageBlock> messageBlocks(QStringView raw);

// Where the cutting stands at the start of a block, so that it can go on from there.
struct BlockCutState {
    bool inText = false;        // a text block is open: the block starts inside a text run
    bool startsSegment = true;  // that block is its segment's first
    bool midLine = false;       // the block starts inside a line
    bool cutBeforeLine = false; // the line before closed a code fence
    QChar fence;                // the open code fence's marker, null outside one
    qsizetype fenceLength = 0;
    bool operator==(const BlockCutState&) const = default;
};

// The blocks of a text that grows at its end (a streamed answer). An added piece cuts again only the text
// from where the blocks can still differ, so that a piece costs the same however long the text is.
class GrowingMessageBlocks {
public:
    // Makes blocks() those of messageBlocks(raw); the index of the first block that differs from before
    // (blocks().size() when none does).
    size_t reset(QStringView raw);
    // Makes blocks() those of the text so far followed by `more`; the index as for reset.
    size_t append(QStringView more);
    const std::vector<MessageBlock>& blocks() const { return blocks_; }
    // The text so far.
    const QString& text() const { return text_; }
    qsizetype size() const { return text_.size(); }

private:
    // Cuts the text again from block `from` on (tailBlock_, the block at tailStart_), then moves tailBlock_
    // to the first block that a later piece can still change.
    size_t split(size_t from);

    QString text_;
    qsizetype tailStart_ = 0; // where block tailBlock_ starts, or 0
    size_t tailBlock_ = 0;    // blocks_.size() when that line has no block yet
    BlockCutState tailState_; // the cutting's state at tailStart_
    std::vector<MessageBlock> blocks_;
    std::vector<qsizetype> starts_;     // where each block starts in the text
    std::vector<BlockCutState> states_; // the cutting's state where each block starts
};

} // namespace zerva
