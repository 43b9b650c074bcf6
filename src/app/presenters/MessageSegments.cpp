#include "app/presenters/MessageSegments.hpp"

#include "app/presenters/InlineMarkdown.hpp"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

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

bool isSentenceEnd(QChar ch) { return QStringView(u".!?;:").contains(ch); }
bool isWideSentenceEnd(QChar ch) { return QStringView(u"。！？；…").contains(ch); }
bool isWidePause(QChar ch) { return QStringView(u"，、").contains(ch); }
// Kana, ideographs and Hangul: a line may break between any two of them.
bool isIdeograph(QChar ch) {
    const char16_t c = ch.unicode();
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF);
}

// A code fence line's marker and its length (three or more backticks or tildes after at most three spaces);
// a null marker for any other line.
std::pair<QChar, qsizetype> fenceOf(QStringView line) {
    qsizetype at = 0;
    while (at < line.size() && at < 3 && line[at] == u' ') ++at;
    if (at >= line.size() || (line[at] != u'`' && line[at] != u'~')) return {};
    const QChar marker = line[at];
    qsizetype length = 0;
    while (at + length < line.size() && line[at + length] == marker) ++length;
    if (length < 3 || (marker == u'`' && line.mid(at + length).contains(u'`'))) return {};
    return {marker, length};
}

// Where to cut `window`, the start of a line's stretch that a block starts with, longer than
// kMaxBlockCharacters and at most kMaxBlockReach long: the offset the next block starts at.
qsizetype cutInLine(QStringView window) {
    const qsizetype size = window.size();
    std::vector<char> boundary(static_cast<size_t>(size) + 1, 0);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window.data(), size);
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
        boundary[static_cast<size_t>(at)] = 1;
    std::vector<char> safe = boundary;
    for (const auto& [first, last] : inlineMarkdownSpans(window))
        for (qsizetype at = first + 1; at < last; ++at)
            safe[static_cast<size_t>(at)] = 0;
    enum Rank { none, character, word, sentence };
    auto rank = [&](qsizetype at) {
        if (!safe[static_cast<size_t>(at)] || window[at].isSpace()) return none;
        const QChar before = window[at - 1];
        if (isWideSentenceEnd(before)) return sentence;
        if (before.isSpace()) {
            qsizetype last = at - 1;
            while (last > 0 && window[last].isSpace()) --last;
            return isSentenceEnd(window[last]) || isWideSentenceEnd(window[last]) ? sentence : word;
        }
        if (isWidePause(before) || (isIdeograph(before) && isIdeograph(window[at]))) return word;
        return character;
    };
    // The latest place of the best kind between half the bound and the bound.
    qsizetype best = -1;
    Rank bestRank = none;
    for (qsizetype at = kMaxBlockCharacters; at >= kMaxBlockCharacters / 2 && bestRank != sentence; --at) {
        const Rank here = rank(at);
        if (here > bestRank) {
            best = at;
            bestRank = here;
        }
    }
    if (best > 0) return best;
    // A construct over the bound: the first place after it, within reach.
    for (qsizetype at = kMaxBlockCharacters + 1; at < size; ++at)
        if (rank(at) != none) return at;
    // Markdown too long to keep whole: cut it, though never inside a character.
    for (qsizetype at = kMaxBlockCharacters; at > 0; --at)
        if (boundary[static_cast<size_t>(at)]) return at;
    return window[kMaxBlockCharacters - 1].isHighSurrogate() ? kMaxBlockCharacters - 1 : kMaxBlockCharacters;
}

// Appends the blocks of raw[from...] to `out`, each with its start in `raw` in `starts` and the cutting's
// state there in `states`. `from` is where a block starts (or 0), and `state` the state there.
void appendBlocks(QStringView raw, qsizetype from, const BlockCutState& state, std::vector<MessageBlock>& out,
                  std::vector<qsizetype>& starts, std::vector<BlockCutState>& states) {
    bool inText = state.inText;
    bool midLine = state.midLine; // the first line read starts inside a line
    bool cutBeforeLine = state.cutBeforeLine;
    QChar fence = state.fence;
    qsizetype fenceLength = state.fenceLength;
    qsizetype blockStart = from;
    BlockCutState open = state; // where the open text block starts
    qsizetype lines = 0;
    bool previousHasText = false;
    auto pushText = [&](qsizetype end) {
        out.push_back({MessageSegment::Kind::text, raw.mid(blockStart, end - blockStart).toString(),
                       open.startsSegment, open.midLine});
        starts.push_back(blockStart);
        states.push_back(open);
    };
    // A new text block from `at` on.
    auto startBlock = [&](qsizetype at, bool startsSegment, bool inLine) {
        blockStart = at;
        lines = 0;
        open = {true, startsSegment, inLine, inLine && cutBeforeLine, fence, fenceLength};
    };
    for (qsizetype at = from; at <= raw.size();) {
        qsizetype end = raw.indexOf(u'\n', at);
        if (end < 0) end = raw.size();
        const QStringView line = raw.mid(at, end - at);
        const bool wholeLine = !midLine;
        midLine = false;
        const std::optional<QStringView> path = wholeLine ? picturePath(line) : std::nullopt;
        if (path) {
            if (inText && lines > 0) pushText(at - 1);
            inText = false;
            cutBeforeLine = false;
            fence = QChar();
            fenceLength = 0;
            if (!path->isEmpty()) {
                out.push_back({MessageSegment::Kind::image, path->toString(), true, false});
                starts.push_back(at);
                states.push_back({});
            }
            at = end + 1;
            continue;
        }
        if (!inText) {
            inText = true;
            cutBeforeLine = false;
            startBlock(at, true, false);
        }
        const bool empty = line.isEmpty();
        if (wholeLine) {
            const auto [marker, length] = fenceOf(line);
            const bool opens = fence.isNull() && !marker.isNull();
            const bool closes = !fence.isNull() && marker == fence && length >= fenceLength &&
                                trimBlanks(line).size() == length;
            if (lines > 0 && ((fence.isNull() && empty && previousHasText) || lines == kMaxBlockLines || opens ||
                              cutBeforeLine || end - blockStart > kMaxBlockCharacters)) {
                pushText(at - 1);
                cutBeforeLine = false;
                startBlock(at, false, false);
            }
            cutBeforeLine = closes;
            if (opens) {
                fence = marker;
                fenceLength = length;
            } else if (closes) {
                fence = QChar();
                fenceLength = 0;
            }
        }
        ++lines;
        previousHasText = !empty;
        // A line too long for one block: the open block is this line's stretch from blockStart.
        while (end - blockStart > kMaxBlockCharacters) {
            const qsizetype cut =
                blockStart + cutInLine(raw.mid(blockStart, std::min(end - blockStart, kMaxBlockReach)));
            pushText(cut);
            startBlock(cut, false, true);
            lines = 1;
        }
        at = end + 1;
    }
    if (inText && lines > 0) pushText(raw.size());
}

// Whether the text's last line, from `end` back, may still become a picture line as text is added: blanks,
// then the start of the marker. Where that line starts, or -1.
qsizetype possiblePictureLine(QStringView text) {
    qsizetype at = text.size();
    qsizetype marker = 0;
    while (at > 0 && text[at - 1] != u'\n' && !isBlank(text[at - 1])) {
        --at;
        ++marker;
        if (marker > kPictureMarker.size()) return -1;
    }
    if (!kPictureMarker.startsWith(text.mid(at, marker))) return -1;
    while (at > 0 && text[at - 1] != u'\n') {
        if (!isBlank(text[at - 1])) return -1;
        --at;
    }
    return at;
}

} // namespace

std::vector<MessageBlock> messageBlocks(QStringView raw) {
    std::vector<MessageBlock> out;
    std::vector<qsizetype> starts;
    std::vector<BlockCutState> states;
    appendBlocks(raw, 0, {}, out, starts, states);
    return out;
}

size_t GrowingMessageBlocks::reset(QStringView raw) {
    text_ = raw.toString();
    tailStart_ = 0;
    tailBlock_ = 0;
    tailState_ = {};
    return split(0);
}

size_t GrowingMessageBlocks::append(QStringView more) {
    text_.append(more);
    return split(tailBlock_);
}

size_t GrowingMessageBlocks::split(size_t from) {
    std::vector<MessageBlock> before(std::make_move_iterator(blocks_.begin() + static_cast<std::ptrdiff_t>(from)),
                                     std::make_move_iterator(blocks_.end()));
    blocks_.resize(from);
    starts_.resize(from);
    states_.resize(from);
    appendBlocks(text_, tailStart_, tailState_, blocks_, starts_, states_);
    // Text added at the end changes at most the last two blocks (the last line may still become a picture
    // line, or stop being the empty line that began the last block), the blocks whose cut looked at less
    // than kMaxBlockReach characters, and those of a last line that may still become a picture line.
    size_t tail = blocks_.size() >= 2 ? blocks_.size() - 2 : from;
    while (tail > from && starts_[tail - 1] + kMaxBlockReach >= text_.size()) --tail;
    if (const qsizetype line = possiblePictureLine(text_); line >= 0 && tail > from) {
        const auto after = std::upper_bound(starts_.begin() + static_cast<std::ptrdiff_t>(from), starts_.end(), line);
        tail = std::min(tail, static_cast<size_t>(std::max<std::ptrdiff_t>(
                                  static_cast<std::ptrdiff_t>(from), after - starts_.begin() - 1)));
    }
    if (tail > from) {
        tailBlock_ = tail;
        tailStart_ = starts_[tail];
        tailState_ = states_[tail];
    }
    size_t same = 0;
    while (same < before.size() && from + same < blocks_.size() && before[same] == blocks_[from + same]) ++same;
    return from + same;
}

} // namespace zerva
