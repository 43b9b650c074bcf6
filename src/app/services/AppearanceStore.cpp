/*
 * Keeps the appearance choice and derives the scheme in force from it. User changes enter through
 * the setters and system changes through schemeChanged; both end in updateScheme(), which compares
 * with the last announced scheme and emits darkChanged only on a real difference.
 */
#include "app/services/AppearanceStore.hpp"

#include <QStandardPaths>
#include <QVariantMap>

namespace zerva {
namespace {

const QString kModeKey = QStringLiteral("zerva.appearanceMode");
const QString kThemeKey = QStringLiteral("zerva.theme");

} // namespace

ZervaAppearanceStore::ZervaAppearanceStore(QSettings& settings, SystemColorScheme& system, QObject* parent)
    : QObject(parent), settings_(settings), system_(system) {
    const QVariant stored = settings_.value(kModeKey);
    // A missing key gives an invalid variant, which fails this type test and leaves the mode at
    // `system`; an unknown text ends there too.
    if (stored.metaType() == QMetaType::fromType<QString>())
        mode_ = appearanceModeFrom(stored.toString()).value_or(ZervaAppearanceMode::system);
    // Written at every start, whatever an earlier run left there; the mode is only read.
    settings_.setValue(kThemeKey, rawValue(ZervaThemeID::slate));
    // Recorded before connecting, so the first system signal is compared with the actual starting
    // scheme and not with the member's default.
    lastScheme_ = scheme();
    connect(&system_, &SystemColorScheme::schemeChanged, this, &ZervaAppearanceStore::updateScheme);
}

void ZervaAppearanceStore::setMode(ZervaAppearanceMode mode) {
    const bool changed = mode != mode_;
    mode_ = mode;
    // Written even when the mode is unchanged, so a default that was never stored becomes explicit
    // once chosen.
    settings_.setValue(kModeKey, rawValue(mode_));
    if (changed) emit modeChanged();
    // A new mode need not change the scheme: going from `dark` to `system` on a dark desktop emits
    // modeChanged but no darkChanged.
    updateScheme();
}

void ZervaAppearanceStore::setTheme(ZervaThemeID theme) {
    // Only slate exists: any other theme is written back at once, so observers see slate again.
    const bool changed = theme != theme_;
    theme_ = theme;
    if (changed) emit themeChanged();
    if (theme_ != ZervaThemeID::slate) {
        theme_ = ZervaThemeID::slate;
        // Choosing mist thus signals twice, first with mist and then with slate; choosing slate
        // signals nothing.
        emit themeChanged();
    }
    settings_.setValue(kThemeKey, rawValue(ZervaThemeID::slate));
}

ColorScheme ZervaAppearanceStore::scheme() const {
    switch (mode_) {
    case ZervaAppearanceMode::light: return ColorScheme::light;
    case ZervaAppearanceMode::dark: return ColorScheme::dark;
    case ZervaAppearanceMode::system: break;
    }
    // Read live, so isDark() is already current when modeChanged handlers run.
    return system_.scheme();
}

void ZervaAppearanceStore::setModeRaw(const QString& raw) {
    if (const auto mode = appearanceModeFrom(raw)) setMode(*mode);
}

void ZervaAppearanceStore::setThemeRaw(const QString& raw) {
    if (const auto theme = themeIDFrom(raw)) setTheme(*theme);
}

QVariantList ZervaAppearanceStore::modeItems() const {
    QVariantList items;
    for (ZervaAppearanceMode mode : kAllAppearanceModes)
        items.append(QVariantMap{{QStringLiteral("value"), rawValue(mode)}, {QStringLiteral("label"), label(mode)}});
    return items;
}

void ZervaAppearanceStore::updateScheme() {
    const ColorScheme now = scheme();
    if (now == lastScheme_) return;
    lastScheme_ = now;
    emit darkChanged();
}

QString desktopSettingsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Zerva/desktop.ini");
}

QString appSettingsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Zerva/Zerva.conf");
}

} // namespace zerva
