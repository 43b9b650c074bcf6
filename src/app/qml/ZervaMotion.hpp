#pragma once
// ZervaMotion: the two shared animations for QML (durations and eased values), and
// one switch that turns every animation off, so a screenshot shows the end state at once.
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZervaMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool animated READ animated WRITE setAnimated NOTIFY animatedChanged)
    Q_PROPERTY(int fadeDuration READ fadeDuration NOTIFY animatedChanged)
    Q_PROPERTY(int snappyDuration READ snappyDuration NOTIFY animatedChanged)

public:
    using QObject::QObject;

    bool animated() const { return animated_; }
    void setAnimated(bool on);
    int fadeDuration() const;
    int snappyDuration() const;
    // The curves' eased value at `progress` (0 to 1): views animate a linear progress and place items at
    // the eased value, which keeps the curves in one tested place.
    Q_INVOKABLE qreal fade(qreal progress) const;
    Q_INVOKABLE qreal snappy(qreal progress) const;

signals:
    void animatedChanged();

private:
    bool animated_ = true;
};

} // namespace zerva
