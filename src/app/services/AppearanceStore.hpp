#pragma once
// ZervaAppearanceStore: the user's appearance mode (persisted under "zerva.appearanceMode") and the theme
// (always slate; "zerva.theme" is rewritten as "slate" at every construction and never read), plus the
// colour scheme in force: the mode's own, or the system's for `system`. The app object owns the one store
// of the process; the settings file and the system scheme source must outlive it. Main thread only.
#include "app/presenters/ColorScheme.hpp"
#include "app/services/AppearanceMode.hpp"
#include "app/services/SystemColorScheme.hpp"

#include <QObject>
#include <QSettings>
#include <QVariantList>

namespace zerva {

class ZervaAppearanceStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mode READ modeRaw WRITE setModeRaw NOTIFY modeChanged)
    Q_PROPERTY(QString theme READ themeRaw WRITE setThemeRaw NOTIFY themeChanged)
    Q_PROPERTY(bool dark READ isDark NOTIFY darkChanged)
    // The modes as (value, label) pairs, in order, for the settings sheet's segmented pill.
    Q_PROPERTY(QVariantList modeItems READ modeItems CONSTANT)

public:
    ZervaAppearanceStore(QSettings& settings, SystemColorScheme& system, QObject* parent = nullptr);

    ZervaAppearanceMode mode() const { return mode_; }
    void setMode(ZervaAppearanceMode mode);
    ZervaThemeID theme() const { return theme_; }
    void setTheme(ZervaThemeID theme);
    ColorScheme scheme() const;
    bool isDark() const { return scheme() == ColorScheme::dark; }

    QString modeRaw() const { return rawValue(mode_); }
    // A text that is no mode's raw value is ignored (nothing stored).
    void setModeRaw(const QString& raw);
    QString themeRaw() const { return rawValue(theme_); }
    void setThemeRaw(const QString& raw);
    QVariantList modeItems() const;

signals:
    void modeChanged();
    void themeChanged();
    void darkChanged();

private:
    void updateScheme();

    QSettings& settings_;
    SystemColorScheme& system_;
    ZervaAppearanceMode mode_ = ZervaAppearanceMode::system;
    ZervaThemeID theme_ = ZervaThemeID::slate;
    ColorScheme lastScheme_ = ColorScheme::light;
};

// The desktop's settings file (the user defaults of the design): "$XDG_CONFIG_HOME/Zerva/desktop.ini".
QString desktopSettingsFile();
// The app's own settings (the account's skip flag, the permission choices): "$XDG_CONFIG_HOME/Zerva/Zerva.conf",
// the file QSettings("Zerva", "Zerva") names. Named explicitly, since QSettings keeps the folder of its
// default location for the whole process, and worked out anew on each call, from the environment as it is.
QString appSettingsFile();

} // namespace zerva
