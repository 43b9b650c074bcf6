#pragma once
// Where the system's colour scheme comes from. The desktop reads the XDG desktop portal's
// "org.freedesktop.appearance" "color-scheme" over the session bus and follows its SettingChanged signal;
// without a portal answer (no bus, no portal, "no preference") it falls back to the lightness of the
// application palette's window colour. Tests hand the store a source of their own. Main thread only.
#include "app/presenters/ColorScheme.hpp"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace zerva {

class SystemColorScheme : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual ColorScheme scheme() const = 0;

signals:
    void schemeChanged();
};

// The portal's value: 1 prefers dark, 2 prefers light; 0 (no preference), anything else or a value of the
// wrong type gives nothing. Variants nested in D-Bus variants (Read wraps the value twice) are unwrapped.
std::optional<ColorScheme> schemeFromPortalValue(const QVariant& value);

// Dark when the palette's window colour is darker than mid grey.
ColorScheme schemeFromPaletteWindow();

class PortalColorScheme : public SystemColorScheme {
    Q_OBJECT
public:
    // Asks the portal on `bus` without blocking; until it answers, and whenever it has no preference, the
    // scheme is `fallback()`, asked again when the application palette changes.
    PortalColorScheme(QDBusConnection bus, std::function<ColorScheme()> fallback, QObject* parent = nullptr);
    ColorScheme scheme() const override;

protected:
    // The fallback may change with the application palette.
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void setPortalValue(std::optional<ColorScheme> value);

    std::function<ColorScheme()> fallback_;
    std::optional<ColorScheme> portal_;
    ColorScheme last_ = ColorScheme::light;
};

// The desktop's source: the portal on the session bus, falling back to the palette.
std::unique_ptr<SystemColorScheme> makeSystemColorScheme(QObject* parent = nullptr);

} // namespace zerva
