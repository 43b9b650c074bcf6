#pragma once
// ZervaMarkdown: the message view's helpers for QML: the segments of a message, a text run as rich text,
// and a picture path expanded (a leading "~/" is the home folder) with its file name for the fallback label.
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZervaMarkdown : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // [{kind: "text", text} or {kind: "image", path}], in order.
    Q_INVOKABLE QVariantList segments(const QString& raw) const;
    Q_INVOKABLE QString html(const QString& run, const QColor& linkColor) const;
    Q_INVOKABLE QString expandedPath(const QString& path) const;
    Q_INVOKABLE QString fileName(const QString& path) const;
};

} // namespace zerva
