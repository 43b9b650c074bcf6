#include "app/presenters/MessageSegments.hpp"

#include <QStringList>

#include <iterator>
#include <optional>

namespace zerva {
namespace {

// Blanks of any kind and tabs; line breaks (a carriage return included) are not trimmed.
bool isBlank(QChar ch) { return ch == u'\t' || ch.category() == QChar::Separator_Space; }

QStringView trimBlanks(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

const QLatin1String kPictureMarker("@image:");

// The path of a picture line, or none (an empty path included) for any other line.
std::optional<QStringView> picturePath(QStringView line) {
    const QStringView trimmed = trimBlanks(line);
    if (!trimmed.startsWith(kPictureMarker)) return std::nullopt;
    QStringView path = trimBlanks(trimmed.mid(kPictureMarker.size()));
    if (path.size() >= 2 && path.startsWith(u'<') && path.endsWith(u'>')) path = path.mid(1, path.size() - 2);
    return path;
}

} // namespace

std::vector<MessageSegment> segmentMessage(QStringView raw) {
    std::vector<MessageSegment> out;
    QStringList pending;
    auto flush = [&] {
        if (pending.isEmpty()) return;
        out.push_back({MessageSegment::Kind::text, pending.join(u'\n')});
        pending.clear();
    };
    for (QStringView line : raw.split(u'\n')) {
        const std::optional<QStringView> path = picturePath(line);
        if (!path) {
            pending.append(line.toString());
            continue;
        }
        flush();
        if (!path->isEmpty()) out.push_back({MessageSegment::Kind::image, path->toString()});
    }
    flush();
    return out;
}

namespace {

// Appends the blocks of raw[from...] to `out`, each with its start in `raw` in `starts`. `from` is where a
// block of the whole text starts, or 0; `textStartsSegment` tells, when that block is a text block,
// whether it starts its segment (none: it is a picture line, or `from` is 0).
void appendBlocks(QStringView raw, qsizetype from, std::optional<bool> textStartsSegment,
                  std::vector<MessageBlock>& out, std::vector<qsizetype>& starts) {
    bool inText = textStartsSegment.has_value();
    bool first = textStartsSegment.value_or(true);
    qsizetype blockStart = from;
    qsizetype lines = 0;
    bool previousHasText = false;
    auto push = [&](MessageSegment::Kind kind, QStringView value, bool startsSegment, qsizetype start) {
        out.push_back({kind, value.toString(), startsSegment});
        starts.push_back(start);
    };
    for (qsizetype at = from; at <= raw.size();) {
        qsizetype end = raw.indexOf(u'\n', at);
        if (end < 0) end = raw.size();
        const QStringView line = raw.mid(at, end - at);
        if (const std::optional<QStringView> path = picturePath(line)) {
            if (inText && lines > 0)
                push(MessageSegment::Kind::text, raw.mid(blockStart, at - 1 - blockStart), first, blockStart);
            inText = false;
            if (!path->isEmpty()) push(MessageSegment::Kind::image, *path, true, at);
        } else {
            if (!inText) {
                inText = true;
                first = true;
                blockStart = at;
                lines = 0;
            }
            const bool empty = line.isEmpty();
            if (lines > 0 && ((empty && previousHasText) || lines == kMaxBlockLines)) {
                push(MessageSegment::Kind::text, raw.mid(blockStart, at - 1 - blockStart), first, blockStart);
                first = false;
                blockStart = at;
                lines = 0;
            }
            ++lines;
            previousHasText = !empty;
        }
        at = end + 1;
    }
    if (inText && lines > 0) push(MessageSegment::Kind::text, raw.mid(blockStart), first, blockStart);
}

} // namespace

std::vector<MessageBlock> messageBlocks(QStringView raw) {
    std::vector<MessageBlock> out;
    std::vector<qsizetype> starts;
    appendBlocks(raw, 0, std::nullopt, out, starts);
    return out;
}

size_t GrowingMessageBlocks::reset(QStringView raw) {
    tail_ = raw.toString();
    tailStart_ = 0;
    tailBlock_ = 0;
    size_ = raw.size();
    return split(0);
}

size_t GrowingMessageBlocks::append(QStringView more) {
    tail_.append(more);
    size_ += more.size();
    return split(tailBlock_);
}

size_t GrowingMessageBlocks::split(size_t from) {
    std::optional<bool> startsSegment;
    // A line that starts the tail and has no block is a picture line whose path is still empty.
    if (from > 0 && from < blocks_.size() && blocks_[from].kind == MessageSegment::Kind::text)
        startsSegment = blocks_[from].startsSegment;
    std::vector<MessageBlock> before(std::make_move_iterator(blocks_.begin() + static_cast<std::ptrdiff_t>(from)),
                                     std::make_move_iterator(blocks_.end()));
    blocks_.resize(from);
    starts_.resize(from);
    appendBlocks(tail_, 0, startsSegment, blocks_, starts_);
    for (size_t i = from; i < starts_.size(); ++i)
        starts_[i] += tailStart_;
    // Text added at the end changes at most the last two blocks: the last line may still become a picture
    // line, or stop being the empty line that began the last block.
    if (blocks_.size() >= 2 && blocks_.size() - 2 > from) {
        tailBlock_ = blocks_.size() - 2;
        tail_.remove(0, starts_[tailBlock_] - tailStart_);
        tailStart_ = starts_[tailBlock_];
    }
    size_t same = 0;
    while (same < before.size() && from + same < blocks_.size() && before[same] == blocks_[from + same]) ++same;
    return from + same;
}

} // namespace zerva
