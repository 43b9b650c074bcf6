/*
 * Decides between dark and light from two sources: the desktop portal's answer held in portal_,
 * and a fallback function used while portal_ is empty. The asynchronous Read reply and the
 * SettingChanged signal both pass through schemeFromPortalValue into setPortalValue, which is also
 * where a palette change ends up. That one method compares the effective scheme with last_ and
 * emits schemeChanged only when it differs.
 */
#include "app/services/SystemColorScheme.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace zerva {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

} // namespace

std::optional<ColorScheme> schemeFromPortalValue(const QVariant& value) {
    QVariant inner = value;
    // Read answers a variant holding a variant; a bounded unwrap keeps a hostile nesting harmless.
    for (int depth = 0; depth < 4 && inner.canConvert<QDBusVariant>() &&
                        inner.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        inner = inner.value<QDBusVariant>().variant();
    // A value still wrapped after four passes is a QDBusVariant here and fails the type test
    // below. The exact test also keeps out a string "1", which toLongLong would gladly convert.
    const QMetaType type = inner.metaType();
    if (type != QMetaType::fromType<uint>() && type != QMetaType::fromType<int>()) return std::nullopt;
    const qlonglong number = inner.toLongLong();
    if (number == 1) return ColorScheme::dark;
    if (number == 2) return ColorScheme::light;
    return std::nullopt;
}

ColorScheme schemeFromPaletteWindow() {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light.
    return window.lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
}

PortalColorScheme::PortalColorScheme(QDBusConnection bus, std::function<ColorScheme()> fallback, QObject* parent)
    : SystemColorScheme(parent), fallback_(std::move(fallback)) {
    // Seeds the comparison value before any source can report, so the first answer signals only if
    // it really changes the scheme.
    last_ = scheme();
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
    if (!bus.isConnected()) return;
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    read << kAppearanceNamespace << kColorSchemeKey;
    // A portal that never answers must not hold up the window: the call is asynchronous and bounded.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 3000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QVariant> reply = *call;
        // An error leaves portal_ as it was, so without an earlier signal the fallback stays in
        // charge.
        if (reply.isError()) return;
        setPortalValue(schemeFromPortalValue(reply.value()));
    });
}

ColorScheme PortalColorScheme::scheme() const {
    if (portal_) return *portal_;
    return fallback_ ? fallback_() : ColorScheme::light;
}

void PortalColorScheme::onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
    if (nameSpace != kAppearanceNamespace || key != kColorSchemeKey) return;
    setPortalValue(schemeFromPortalValue(value.variant()));
}

void PortalColorScheme::setPortalValue(std::optional<ColorScheme> value) {
    portal_ = value;
    // Compares effective schemes, not portal values: if the fallback already gave light and the
    // portal now answers 2, portal_ is stored but nothing is emitted.
    const ColorScheme now = scheme();
    if (now == last_) return;
    last_ = now;
    emit schemeChanged();
}

bool PortalColorScheme::eventFilter(QObject* watched, QEvent* event) {
    // Passing nullopt keeps portal_ empty and merely makes setPortalValue ask the fallback again.
    // Once the portal has given a preference, palette changes have no effect.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange && !portal_)
        setPortalValue(std::nullopt);
    // The filter sits on the application object, so it must let each event through.
    return false;
}

std::unique_ptr<SystemColorScheme> makeSystemColorScheme(QObject* parent) {
    return std::make_unique<PortalColorScheme>(QDBusConnection::sessionBus(), schemeFromPaletteWindow, parent);
}

} // namespace zerva
