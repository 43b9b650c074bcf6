/*
 * Maps each role and scheme to a fixed colour and builds the gradients and glows from fixed
 * colours with reduced opacity. Gradients that use a role go through `paperColor`, so changing the
 * light accent also changes the light user bubble. Nothing is stored, so results depend on the
 * arguments alone.
 */
#include "app/presenters/PaperColors.hpp"

namespace zerva {
namespace {

QColor rgb(int red, int green, int blue) { return QColor::fromRgb(red, green, blue); }

} // namespace

QColor paperColor(PaperRole role, ColorScheme scheme) {
    const bool dark = scheme == ColorScheme::dark;
    switch (role) {
    case PaperRole::ink: return dark ? rgb(0xF5, 0xF5, 0xF7) : rgb(0x18, 0x1B, 0x20);
    case PaperRole::inkSoft: return dark ? rgb(0x9A, 0x9A, 0xA3) : rgb(0x5D, 0x64, 0x70);
    case PaperRole::surface: return dark ? rgb(0x1C, 0x1C, 0x1F) : rgb(0xFF, 0xFF, 0xFF);
    case PaperRole::paper: return dark ? rgb(0x11, 0x11, 0x13) : rgb(0xF4, 0xF5, 0xF7);
    case PaperRole::accent: return dark ? rgb(0x7C, 0xA4, 0xC4) : rgb(0x2C, 0x58, 0x7C);
    case PaperRole::statusPositive: return dark ? rgb(0x4F, 0xD1, 0x8B) : rgb(0x1F, 0x8A, 0x5B);
    case PaperRole::statusWarning: return dark ? rgb(0xF2, 0xB8, 0x66) : rgb(0xC2, 0x78, 0x1A);
    case PaperRole::statusDanger: return dark ? rgb(0xF0, 0x75, 0x75) : rgb(0xC9, 0x3B, 0x3B);
    }
    // Reached only by a value outside the enum; the result is an invalid QColor. Having no default
    // case lets the compiler warn when a new role lacks a colour.
    return {};
}

GradientStops cardRimGradient(ColorScheme scheme) {
    const QColor white = Qt::white;
    if (scheme == ColorScheme::dark) return {withOpacity(white, 0.08), withOpacity(white, 0.03)};
    // The light rim runs from nearly opaque white to a faint trace of ink, while the dark one
    // stays white throughout.
    return {withOpacity(white, 0.92), withOpacity(paperColor(PaperRole::ink, scheme), 0.07)};
}

GradientStops userBubbleGradient(ColorScheme scheme) {
    // The dark bubble is a neutral grey of its own, not derived from the accent.
    if (scheme == ColorScheme::dark) return {rgb(0x2A, 0x2A, 0x2E), rgb(0x25, 0x25, 0x29)};
    const QColor accent = paperColor(PaperRole::accent, scheme);
    return {withOpacity(accent, 0.13), withOpacity(accent, 0.08)};
}

QColor ambientGlowColor(ColorScheme scheme) {
    if (scheme == ColorScheme::dark) return Qt::transparent;
    return withOpacity(rgb(220, 228, 236), 0.24);
}

QColor cornerGlowColor(ColorScheme scheme) {
    if (scheme == ColorScheme::dark) return Qt::transparent;
    return withOpacity(rgb(230, 234, 239), 0.16);
}

// Scales the existing alpha instead of replacing it: a colour at 0.5 with factor 0.24 ends at
// 0.12. The colour is taken by value, so the caller's copy is unchanged.
QColor withOpacity(QColor color, double factor) {
    color.setAlphaF(static_cast<float>(color.alphaF() * factor));
    return color;
}

} // namespace zerva
