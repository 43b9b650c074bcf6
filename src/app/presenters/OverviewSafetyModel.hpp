#pragma once
// The overview's safety card: whether any account cools down or has its circuit open, the guard switch,
// the minimum-interval line, and one tile per account bucket (Google, OpenAI, Anthropic, Hermes) whose
// badge counts a cooldown down from the snapshot the view model last published. An alert keeps the card
// open whatever the user chose. While open the tiles redraw every `refreshIntervalMs`. Main thread only.
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <functional>

namespace zerva {

class OverviewSafetyModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(bool alert READ alert NOTIFY changed)
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusRole READ statusRole NOTIFY changed)
    Q_PROPERTY(bool guardEnabled READ guardEnabled NOTIFY changed)
    Q_PROPERTY(int refreshIntervalMs READ refreshIntervalMs NOTIFY changed)
    // Each tile: bucket, displayName, label, role (a ZervaPaper colour name), canReset.
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY tilesChanged)

public:
    using Clock = std::function<qint64()>; // milliseconds, monotonic enough for a countdown
    explicit OverviewSafetyModel(QObject* parent = nullptr);
    OverviewSafetyModel(QObject* vm, Clock clock, QObject* parent = nullptr);

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);

    bool alert() const;
    bool expanded() const { return userExpanded_ || alert(); }
    QString statusText() const;
    QString statusRole() const { return alert() ? QStringLiteral("statusWarning") : QStringLiteral("inkSoft"); }
    bool guardEnabled() const;
    int refreshIntervalMs() const;
    QVariantList tiles() const;

    Q_INVOKABLE void toggleExpanded();
    Q_INVOKABLE void setGuardEnabled(bool enabled);
    Q_INVOKABLE void resetBucket(const QString& bucket);
    Q_INVOKABLE void tick() { emit tilesChanged(); }

signals:
    void vmChanged();
    void changed();
    void tilesChanged();

private:
    QVariantMap statusOf(const QString& bucket) const;
    void reschedule();

    ViewModelAccess vm_{nullptr};
    Clock clock_;
    qint64 snapshotAt_ = 0;
    bool userExpanded_ = false;
    QTimer ticker_;
};

} // namespace zerva
