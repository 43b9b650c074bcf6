#pragma once
// The desktop palette: eight colour roles, two gradients and two glow colours, each with a light and a
// dark value. Pure constants; the QML singleton ZervaPaper serves them to the views.
#include "app/presenters/ColorScheme.hpp"

#include <QColor>

namespace zerva {

enum class PaperRole { ink, inkSoft, surface, paper, accent, statusPositive, statusWarning, statusDanger };

struct GradientStops {
    QColor start;
    QColor end;
    bool operator==(const GradientStops&) const = default;
};

QColor paperColor(PaperRole role, ColorScheme scheme);
// Rim of raised and selected elements, top centre to bottom centre.
GradientStops cardRimGradient(ColorScheme scheme);
// Fill of the user's own messages, top-leading to bottom-trailing corner.
GradientStops userBubbleGradient(ColorScheme scheme);
// Glows of the window background; clear in the dark scheme.
QColor ambientGlowColor(ColorScheme scheme);
QColor cornerGlowColor(ColorScheme scheme);

// `color` with its opacity multiplied by `factor`.
QColor withOpacity(QColor color, double factor);

} // namespace zerva
