#pragma once
// The appearance settings' two enumerations with their raw values (what the settings file holds) and the
// labels of the settings sheet. Raw values parse exactly and case-sensitively.
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace zerva {

enum class ZervaThemeID { paper, slate, mist, dusk, grove };
enum class ZervaAppearanceMode { system, light, dark };

inline constexpr std::array<ZervaThemeID, 5> kAllThemeIDs = {
    ZervaThemeID::paper, ZervaThemeID::slate, ZervaThemeID::mist, ZervaThemeID::dusk, ZervaThemeID::grove};
inline constexpr std::array<ZervaAppearanceMode, 3> kAllAppearanceModes = {
    ZervaAppearanceMode::system, ZervaAppearanceMode::light, ZervaAppearanceMode::dark};

QString rawValue(ZervaThemeID theme);
std::optional<ZervaThemeID> themeIDFrom(QStringView raw);
QString rawValue(ZervaAppearanceMode mode);
std::optional<ZervaAppearanceMode> appearanceModeFrom(QStringView raw);
// "跟随系统", "浅色", "深色".
QString label(ZervaAppearanceMode mode);

} // namespace zerva
