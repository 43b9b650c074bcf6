#pragma once
// The choices the shared and input controls make from their parameters and the colour scheme: fills,
// foregrounds, strokes, shadows, visibility rules and the emblem's geometry. The QML controls only place
// what these return. Pure.
#include "app/presenters/ColorScheme.hpp"

#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>

namespace zerva::controls {

inline constexpr double kDisabledOpacity = 0.45;

struct Shadow {
    QColor color;
    double blur = 0;
    double offsetY = 0;
    bool operator==(const Shadow&) const = default;
};

// Opacity of a button's label: dimmed while disabled.
double buttonOpacity(bool disabled);
QColor primaryButtonFill(ColorScheme scheme, std::optional<QColor> tint);
// `paper` on the accent in the dark scheme; white on any tint, and on the accent in the light scheme.
QColor primaryButtonForeground(ColorScheme scheme, bool hasTint);
QColor secondaryButtonFill(ColorScheme scheme);

// White (dark) or ink (light) at `opacity`: the faint strokes and tracks of cards, fields and pills.
QColor faintInk(ColorScheme scheme, double opacity);

QColor cardFill(ColorScheme scheme);
// A clear shadow of radius 0 when not elevated.
Shadow cardShadow(ColorScheme scheme, bool elevated);
QColor hairline(ColorScheme scheme);

// Optional texts (a subtitle, a detail) show only when present and not empty.
bool showsText(const std::optional<QString>& text);

// The emblem: the largest centred square of the offered space, corner radius 0.225 × side.
struct EmblemGeometry {
    QRectF square;
    double radius = 0;
    bool operator==(const EmblemGeometry&) const = default;
};
EmblemGeometry emblemGeometry(double width, double height);

QColor textFieldFill(ColorScheme scheme);
QColor searchBarFill(ColorScheme scheme);
bool searchClearVisible(const QString& text);

struct SegmentLook {
    bool semibold = false;
    QColor color;
    bool operator==(const SegmentLook&) const = default;
};
SegmentLook segmentLook(ColorScheme scheme, bool selected);
QColor pillTrackFill(ColorScheme scheme);
QColor pillThumbFill(ColorScheme scheme);
Shadow pillThumbShadow(ColorScheme scheme);

} // namespace zerva::controls
