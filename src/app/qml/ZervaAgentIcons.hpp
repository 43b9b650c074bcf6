#pragma once
// ZervaAgentIcons: the agent tile's decision for QML, with the logo loader of the engine. The view model
// sets `useNativeLogos` once from the configuration.
#include "app/services/AgentIconLoader.hpp"

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZervaAgentIcons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool useNativeLogos READ useNativeLogos WRITE setUseNativeLogos NOTIFY useNativeLogosChanged)

public:
    using QObject::QObject;

    bool useNativeLogos() const { return loader_.useNativeLogos(); }
    void setUseNativeLogos(bool on);
    AgentIconLoader& loader() { return loader_; }

    // For a kind's raw value ("claudeCode") and a side: {content: "logo"/"monogram"/"neutral", image,
    // monogram, symbol, gradientStart, gradientEnd, corner, monogramFont, symbolFont, borderOpacity, badge,
    // badgeSide, badgeCorner, badgeFont, badgeLine, badgeOverhang}. An unknown kind draws the neutral tile.
    // `useNativeLogos` is only there for bindings to depend on the switch; the loader's own value decides.
    Q_INVOKABLE QVariantMap tile(const QString& kind, qreal size, bool useNativeLogos = true);

signals:
    void useNativeLogosChanged();

private:
    AgentIconLoader loader_;
};

} // namespace zerva
