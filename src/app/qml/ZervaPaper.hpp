#pragma once
// ZervaPaper: the palette of the scheme in force, one instance per QML engine. Views bind to its colours;
// `dark` follows the appearance store once followAppearance() wired them (which also hands the store to
// QML as `appearance`, for the settings sheet), and a screenshot may set it.
#include "app/presenters/ColorScheme.hpp"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include "app/services/AppearanceStore.hpp"

class QQmlEngine;

namespace zerva {

class ZervaPaper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
    Q_PROPERTY(QString theme READ theme CONSTANT)
    Q_PROPERTY(QColor ink READ ink NOTIFY changed)
    Q_PROPERTY(QColor inkSoft READ inkSoft NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor paper READ paper NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor statusPositive READ statusPositive NOTIFY changed)
    Q_PROPERTY(QColor statusWarning READ statusWarning NOTIFY changed)
    Q_PROPERTY(QColor statusDanger READ statusDanger NOTIFY changed)
    Q_PROPERTY(QColor cardRimStart READ cardRimStart NOTIFY changed)
    Q_PROPERTY(QColor cardRimEnd READ cardRimEnd NOTIFY changed)
    Q_PROPERTY(QColor userBubbleStart READ userBubbleStart NOTIFY changed)
    Q_PROPERTY(QColor userBubbleEnd READ userBubbleEnd NOTIFY changed)
    Q_PROPERTY(QColor ambientGlow READ ambientGlow NOTIFY changed)
    Q_PROPERTY(QColor cornerGlow READ cornerGlow NOTIFY changed)
    Q_PROPERTY(zerva::ZervaAppearanceStore* appearance READ appearance NOTIFY appearanceChanged)

public:
    using QObject::QObject;

    bool dark() const { return scheme_ == ColorScheme::dark; }
    void setDark(bool dark);
    ColorScheme scheme() const { return scheme_; }
    QString theme() const { return QStringLiteral("slate"); }

    QColor ink() const;
    QColor inkSoft() const;
    QColor surface() const;
    QColor paper() const;
    QColor accent() const;
    QColor statusPositive() const;
    QColor statusWarning() const;
    QColor statusDanger() const;
    QColor cardRimStart() const;
    QColor cardRimEnd() const;
    QColor userBubbleStart() const;
    QColor userBubbleEnd() const;
    QColor ambientGlow() const;
    QColor cornerGlow() const;

    ZervaAppearanceStore* appearance() const { return appearance_; }
    void setAppearance(ZervaAppearanceStore* store);

    // `color` with its opacity multiplied by `factor` ("ink at 0.08").
    Q_INVOKABLE QColor fade(const QColor& color, qreal factor) const;

signals:
    void changed();
    void appearanceChanged();

private:
    ColorScheme scheme_ = ColorScheme::light;
    QPointer<ZervaAppearanceStore> appearance_;
};

// Keeps the engine's palette on the store's scheme from now on; both must outlive the connection's use
// (it ends with either object).
void followAppearance(QQmlEngine& engine, ZervaAppearanceStore& store);

} // namespace zerva
