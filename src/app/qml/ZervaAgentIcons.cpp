/*
 * Works out how an agent's tile looks and flattens the decision into a map for QML. The raw kind
 * is parsed first, then the loader is asked for a logo, and the agenticons rules choose content,
 * gradient and badge from that.
 */
#include "app/qml/ZervaAgentIcons.hpp"

#include "app/presenters/AgentIconRules.hpp"

namespace zerva {
namespace {

QString contentName(agenticons::TileContent content) {
    switch (content) {
    case agenticons::TileContent::logo: return QStringLiteral("logo");
    case agenticons::TileContent::monogram: return QStringLiteral("monogram");
    case agenticons::TileContent::neutral: break;
    }
    // Also reached by a value outside the enumeration, so the name is never empty.
    return QStringLiteral("neutral");
}

} // namespace

void ZervaAgentIcons::setUseNativeLogos(bool on) {
    // Setting the same value again emits nothing, which spares bindings a needless run.
    if (on == loader_.useNativeLogos()) return;
    loader_.setUseNativeLogos(on);
    emit useNativeLogosChanged();
}

QVariantMap ZervaAgentIcons::tile(const QString& kindRaw, qreal size, bool) {
    const std::optional<AgentKind> kind = agentKindFrom(kindRaw.toStdString());
    // A kind this build does not know gets the neutral tile with the terminal symbol.
    const AgentKind shown = kind.value_or(AgentKind::claudeAI);
    const std::optional<QImage> image = kind ? loader_.image(*kind) : std::nullopt;
    // An unknown kind always arrives here as logos wanted but no image found, whatever the switch
    // says. With the switch off, a known kind passes false instead.
    const agenticons::Tile tile = agenticons::decideTile(shown, size, loader_.useNativeLogos() || !kind, image.has_value());
    const GradientStops gradient = agenticons::gradient(shown);
    // The "image" key is always present and holds a null QImage when no logo was found.
    QVariantMap out{{QStringLiteral("content"), contentName(tile.content)},
                    {QStringLiteral("monogram"), tile.monogram},
                    {QStringLiteral("symbol"), tile.symbol},
                    {QStringLiteral("gradientStart"), gradient.start},
                    {QStringLiteral("gradientEnd"), gradient.end},
                    {QStringLiteral("corner"), tile.corner},
                    {QStringLiteral("monogramFont"), tile.monogramFont},
                    {QStringLiteral("symbolFont"), tile.symbolFont},
                    {QStringLiteral("borderOpacity"), tile.borderOpacity},
                    {QStringLiteral("image"), image.value_or(QImage())}};
    const std::optional<agenticons::Badge> badge = kind ? agenticons::badge(*kind, size) : std::nullopt;
    // The flag is always written but the measures below only with a badge, so QML must test it
    // first or read undefined.
    out.insert(QStringLiteral("badge"), badge.has_value());
    if (badge) {
        out.insert(QStringLiteral("badgeSide"), badge->side);
        out.insert(QStringLiteral("badgeCorner"), badge->corner);
        out.insert(QStringLiteral("badgeFont"), badge->symbolFont);
        out.insert(QStringLiteral("badgeLine"), badge->lineWidth);
        out.insert(QStringLiteral("badgeOverhang"), badge->overhang);
    }
    return out;
}

} // namespace zerva
