/*
 * Reads the mode from an INI settings store and passes every value loaded or set through known(),
 * so mode_ is only ever "light", "dark" or "system". dark() resolves "system" on each call.
 */
#include "app/services/StandInAppearance.hpp"

#include <QGuiApplication>
#include <QPalette>

namespace zerva {
namespace {

const QString kModeKey = QStringLiteral("zerva.appearanceMode");

QString known(const QString& mode) {
    if (mode == QLatin1String("light") || mode == QLatin1String("dark")) return mode;
    return QStringLiteral("system");
}

} // namespace

StandInAppearance::StandInAppearance(const QString& settingsFile, QObject* parent) : QObject(parent) {
    settings_ = settingsFile.isEmpty() ? std::make_unique<QSettings>(QSettings::IniFormat,
                                                                     QSettings::UserScope, "Zerva", "desktop")
                                       : std::make_unique<QSettings>(settingsFile, QSettings::IniFormat);
    mode_ = known(settings_->value(kModeKey).toString());
}

void StandInAppearance::setMode(const QString& mode) {
    const QString next = known(mode);
    // Written before the equality check, so a stored unknown word, loaded as "system", is replaced
    // even when the mode stays "system".
    settings_->setValue(kModeKey, next);
    settings_->sync();
    if (next == mode_) return;
    mode_ = next;
    emit modeChanged();
}

bool StandInAppearance::dark() const {
    if (mode_ == QLatin1String("dark")) return true;
    if (mode_ == QLatin1String("light")) return false;
    // Lightness runs from 0 to 255: a window colour of #202020 gives 32 and counts as dark.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace zerva
