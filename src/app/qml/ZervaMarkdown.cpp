/*
 * Turns a raw message into what QML can draw: segments() splits it into maps in message order,
 * html() renders one text run, and the path helpers resolve an image segment's path.
 */
#include "app/qml/ZervaMarkdown.hpp"

#include "app/presenters/InlineMarkdown.hpp"
#include "app/presenters/MessageSegments.hpp"
#include "app/qml/ZervaStyle.hpp"
#include "core/storage/SessionStore.hpp"

#include <QFileInfo>
#include <QVariantMap>

namespace zerva {

QVariantList ZervaMarkdown::segments(const QString& raw) const {
    QVariantList out;
    for (const MessageSegment& segment : segmentMessage(raw)) {
        if (segment.kind == MessageSegment::Kind::text)
            out.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("text")}, {QStringLiteral("text"), segment.value}});
        else
            out.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("image")}, {QStringLiteral("path"), segment.value}});
    }
    return out;
}

QString ZervaMarkdown::html(const QString& run, const QColor& linkColor) const {
    return inlineMarkdownToHtml(run, {linkColor, ZervaStyle::monoFamily()});
}

QString ZervaMarkdown::expandedPath(const QString& path) const {
    // The store works on std::string, so the path goes to UTF-8 and back.
    return QString::fromStdString(SessionStore::expandTilde(path.toStdString()));
}

// QFileInfo only parses the text here, so the file need not exist: "~/a/b.png" gives "b.png".
QString ZervaMarkdown::fileName(const QString& path) const { return QFileInfo(expandedPath(path)).fileName(); }

} // namespace zerva
