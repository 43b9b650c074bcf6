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

} // namespace zerva
