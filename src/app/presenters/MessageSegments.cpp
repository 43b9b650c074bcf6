#include "app/presenters/MessageSegments.hpp"

#include <QStringList>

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

} // namespace

std::vector<MessageSegment> segmentMessage(QStringView raw) {
    std::vector<MessageSegment> out;
    QStringList pending;
    auto flush = [&] {
        if (pending.isEmpty()) return;
        out.push_back({MessageSegment::Kind::text, pending.join(u'\n')});
        pending.clear();
    };
    const QLatin1String marker("@image:");
    for (QStringView line : raw.split(u'\n')) {
        const QStringView trimmed = trimBlanks(line);
        if (!trimmed.startsWith(marker)) {
            pending.append(line.toString());
            continue;
        }
        QStringView path = trimBlanks(trimmed.mid(marker.size()));
        if (path.size() >= 2 && path.startsWith(u'<') && path.endsWith(u'>')) path = path.mid(1, path.size() - 2);
        flush();
        if (!path.isEmpty()) out.push_back({MessageSegment::Kind::image, path.toString()});
    }
    flush();
    return out;
}

std::vector<MessageBlock> messageBlocks(QStringView raw) {
    std::vector<MessageBlock> out;
    for (MessageSegment& segment : segmentMessage(raw)) {
        if (segment.kind == MessageSegment::Kind::image) {
            out.push_back({segment.kind, std::move(segment.value), true});
            continue;
        }
        const QStringView text(segment.value);
        bool first = true;
        qsizetype blockStart = 0;
        qsizetype lines = 0;
        bool previousHasText = false;
        for (qsizetype at = 0; at <= text.size();) {
            qsizetype end = text.indexOf(u'\n', at);
            if (end < 0) end = text.size();
            const bool empty = end == at;
            if (lines > 0 && ((empty && previousHasText) || lines == kMaxBlockLines)) {
                out.push_back({MessageSegment::Kind::text, text.mid(blockStart, at - 1 - blockStart).toString(), first});
                first = false;
                blockStart = at;
                lines = 0;
            }
            ++lines;
            previousHasText = !empty;
            at = end + 1;
        }
        out.push_back({MessageSegment::Kind::text, text.mid(blockStart).toString(), first});
    }
    return out;
}

} // namespace zerva
