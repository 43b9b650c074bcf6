/*
 * Computes the look of the controls from the scheme and a few flags, with no state, so equal
 * inputs give equal results. Most colours start from a palette role and get an opacity that
 * differs between dark and light. Overlays and shadows switch base colour as well: white or black
 * in the dark scheme, ink in the light one.
 */
#include "app/presenters/ControlStyle.hpp"

#include "app/presenters/PaperColors.hpp"

#include <algorithm>

namespace zerva::controls {
namespace {

bool isDark(ColorScheme scheme) { return scheme == ColorScheme::dark; }
QColor role(PaperRole which, ColorScheme scheme) { return paperColor(which, scheme); }

} // namespace

double buttonOpacity(bool disabled) { return disabled ? kDisabledOpacity : 1.0; }

QColor primaryButtonFill(ColorScheme scheme, std::optional<QColor> tint) {
    return tint.value_or(role(PaperRole::accent, scheme));
}

// The tint itself is not looked at, only whether there is one, so a very light tint still gets
// white text.
QColor primaryButtonForeground(ColorScheme scheme, bool hasTint) {
    if (isDark(scheme) && !hasTint) return role(PaperRole::paper, scheme);
    return Qt::white;
}

QColor secondaryButtonFill(ColorScheme scheme) {
    return withOpacity(role(PaperRole::surface, scheme), isDark(scheme) ? 0.72 : 0.9);
}

// Ink in the dark scheme would not serve as a light overlay, so plain white replaces the palette
// role there.
QColor faintInk(ColorScheme scheme, double opacity) {
    return withOpacity(isDark(scheme) ? QColor(Qt::white) : role(PaperRole::ink, scheme), opacity);
}

QColor cardFill(ColorScheme scheme) {
    return withOpacity(role(PaperRole::surface, scheme), isDark(scheme) ? 0.9 : 0.97);
}

Shadow cardShadow(ColorScheme scheme, bool elevated) {
    // Returns a full value with nothing to draw, so callers need no separate case for flat cards.
    if (!elevated) return {QColor(Qt::transparent), 0, 0};
    const QColor base = isDark(scheme) ? QColor(Qt::black) : role(PaperRole::ink, scheme);
    return {withOpacity(base, isDark(scheme) ? 0.24 : 0.05), 12, 4};
}

QColor hairline(ColorScheme scheme) { return faintInk(scheme, 0.09); }

// An absent text and an empty one are treated alike.
bool showsText(const std::optional<QString>& text) { return text.has_value() && !text->isEmpty(); }

EmblemGeometry emblemGeometry(double width, double height) {
    // The outer max turns a negative size into side 0. A space of 100 × 60 gives side 60 at x 20,
    // y 0, with radius 13.5.
    const double side = std::max(0.0, std::min(width, height));
    return {QRectF((width - side) / 2, (height - side) / 2, side, side), side * 0.225};
}

QColor textFieldFill(ColorScheme scheme) {
    // White at 0.08 then 0.85 (dark), ink at 0.05 then 0.75 (light).
    if (isDark(scheme)) return withOpacity(QColor(Qt::white), 0.08 * 0.85);
    // Two layered opacities are multiplied into one: 0.0375 here and 0.068 in the dark scheme.
    return withOpacity(role(PaperRole::ink, scheme), 0.05 * 0.75);
}

QColor searchBarFill(ColorScheme scheme) {
    return withOpacity(role(PaperRole::surface, scheme), isDark(scheme) ? 0.78 : 0.92);
}

bool searchClearVisible(const QString& text) { return !text.isEmpty(); }

// Selection changes weight and colour together: semibold ink when selected, regular soft ink
// otherwise.
SegmentLook segmentLook(ColorScheme scheme, bool selected) {
    return {selected, role(selected ? PaperRole::ink : PaperRole::inkSoft, scheme)};
}

QColor pillTrackFill(ColorScheme scheme) { return faintInk(scheme, isDark(scheme) ? 0.08 : 0.05); }

QColor pillThumbFill(ColorScheme scheme) {
    return withOpacity(role(PaperRole::surface, scheme), isDark(scheme) ? 0.94 : 0.98);
}

// The dark scheme needs a much stronger shadow, 0.25 against 0.05, to show on a dark track.
Shadow pillThumbShadow(ColorScheme scheme) {
    const QColor base = isDark(scheme) ? QColor(Qt::black) : role(PaperRole::ink, scheme);
    return {withOpacity(base, isDark(scheme) ? 0.25 : 0.05), 4, 1.5};
}

} // namespace zerva::controls
