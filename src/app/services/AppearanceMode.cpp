/*
 * Maps the two enumerations to their stored texts and back. Parsing compares against rawValue()
 * for each entry of the kAll arrays, so the spelling lives in one place, but a new enumerator
 * needs both a case and an array entry.
 */
#include "app/services/AppearanceMode.hpp"

namespace zerva {

QString rawValue(ZervaThemeID theme) {
    switch (theme) {
    case ZervaThemeID::paper: return QStringLiteral("paper");
    case ZervaThemeID::slate: return QStringLiteral("slate");
    case ZervaThemeID::mist: return QStringLiteral("mist");
    case ZervaThemeID::dusk: return QStringLiteral("dusk");
    case ZervaThemeID::grove: return QStringLiteral("grove");
    }
    // Reached only by a value outside the enumeration, since each case returns.
    return {};
}

std::optional<ZervaThemeID> themeIDFrom(QStringView raw) {
    for (ZervaThemeID theme : kAllThemeIDs)
        if (raw == rawValue(theme)) return theme;
    return std::nullopt;
}

QString rawValue(ZervaAppearanceMode mode) {
    switch (mode) {
    case ZervaAppearanceMode::system: return QStringLiteral("system");
    case ZervaAppearanceMode::light: return QStringLiteral("light");
    case ZervaAppearanceMode::dark: return QStringLiteral("dark");
    }
    return {};
}

std::optional<ZervaAppearanceMode> appearanceModeFrom(QStringView raw) {
    for (ZervaAppearanceMode mode : kAllAppearanceModes)
        if (raw == rawValue(mode)) return mode;
    // No default is chosen here; the caller decides what an unknown text means.
    return std::nullopt;
}

// Display text only: it is never parsed back, so rewording it leaves stored settings valid.
QString label(ZervaAppearanceMode mode) {
    switch (mode) {
    case ZervaAppearanceMode::system: return QStringLiteral("跟随系统");
    case ZervaAppearanceMode::light: return QStringLiteral("浅色");
    case ZervaAppearanceMode::dark: return QStringLiteral("深色");
    }
    return {};
}

} // namespace zerva
