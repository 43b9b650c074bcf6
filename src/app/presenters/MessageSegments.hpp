#pragma once
// Cuts a message into runs of text and picture lines. A picture line is "@image:" (exact case) after
// optional blanks, then a path, optionally in angle brackets; it always ends the text run before it, and
// one with an empty path adds no picture. Pure.
#include <QString>
#include <QStringView>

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

} // namespace zerva
