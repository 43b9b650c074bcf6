#pragma once
// How an agent kind is drawn as a tile: its monogram and gradient, its logo resource name, its neutral
// symbol, and the decision between logo, monogram and neutral tile, with the Claude Code badge's
// geometry. Pure; the loader that finds logos is services/AgentIconLoader.
#include "app/presenters/PaperColors.hpp"
#include "core/models/AgentKind.hpp"

#include <QColor>
#include <QString>

#include <optional>

namespace zerva::agenticons {

// Empty where the kind has none (pylonAgent has no resource; the custom kinds have neither).
QString monogram(AgentKind kind);
QString resourceName(AgentKind kind);
// Top-leading to bottom-trailing.
GradientStops gradient(AgentKind kind);
QString fallbackSymbol(AgentKind kind);

enum class TileContent { logo, monogram, neutral };

struct Tile {
    TileContent content = TileContent::neutral;
    QString monogram;        // for TileContent::monogram
    QString symbol;          // for TileContent::neutral
    double corner = 0;       // size × 0.22
    double monogramFont = 0; // max(size × 0.36, 8)
    double symbolFont = 0;   // size × 0.42
    double borderOpacity = 0;
    bool operator==(const Tile&) const = default;
};

// `logoFound` is what the loader answered for this kind (always false while logos are off).
Tile decideTile(AgentKind kind, double size, bool useNativeLogos, bool logoFound);

// The terminal badge of Claude Code tiles from size 20 up.
struct Badge {
    double side = 0;
    double corner = 0;
    double symbolFont = 0;
    double lineWidth = 0;
    double overhang = 0;
    bool operator==(const Badge&) const = default;
};
std::optional<Badge> badge(AgentKind kind, double size);

} // namespace zerva::agenticons
