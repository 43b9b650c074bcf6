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

// The blocks of a text that grows at its end (a streamed answer), cut again at each change only from where
// they can still differ, so that a change costs the same however long the text is.
class GrowingMessageBlocks {
public:
    // Makes blocks() those of messageBlocks(raw); the index of the first block that differs from before
    // (blocks().size() when none does).
    size_t update(const QString& raw);
    const std::vector<MessageBlock>& blocks() const { return blocks_; }

private:
    QString raw_;
    std::vector<MessageBlock> blocks_;
    std::vector<qsizetype> starts_; // where each block starts in raw_
};

} // namespace zerva
