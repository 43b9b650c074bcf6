/*
 * Answers the QML controls' questions about their look, mostly by turning the `dark` flag into a
 * scheme and passing it to the shared control rules, whose structs come back as maps that QML can
 * read. It also holds state of its own: the pixel ratio behind the hairline width, and the two
 * logo images, which are loaded on first request and then kept.
 */
#include "app/qml/ZervaStyle.hpp"

#include "app/presenters/ControlStyle.hpp"
#include "app/presenters/PaperColors.hpp"
#include "app/presenters/SymbolNames.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>

namespace zerva {
namespace {

ColorScheme scheme(bool dark) { return schemeFor(dark); }

std::optional<QColor> tintOf(const QVariant& tint) {
    // QML's undefined arrives as an invalid variant and null as a null one; both mean "no tint",
    // as does a value that does not convert to a valid colour.
    if (!tint.isValid() || tint.isNull()) return std::nullopt;
    const QColor color = tint.value<QColor>();
    if (!color.isValid()) return std::nullopt;
    return color;
}

QVariantMap shadowMap(const controls::Shadow& shadow) {
    return {{QStringLiteral("color"), shadow.color},
            {QStringLiteral("blur"), shadow.blur},
            {QStringLiteral("offsetY"), shadow.offsetY}};
}

// The app's mark where no icon is installed: the accent square with a white "Z".
QImage drawnAppIcon() {
    constexpr int side = 256;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so it is cleared first; the corners outside the
    // rounded shape stay transparent.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Runs from the top left to the bottom right corner, from the light scheme's accent to the
    // dark one's, so one mark serves both schemes.
    QLinearGradient fill(0, 0, side, side);
    fill.setColorAt(0, paperColor(PaperRole::accent, ColorScheme::light));
    fill.setColorAt(1, paperColor(PaperRole::accent, ColorScheme::dark));
    QPainterPath shape;
    // The corner radius is 256 * 0.225 = 57.6 pixels.
    shape.addRoundedRect(QRectF(0, 0, side, side), side * 0.225, side * 0.225);
    painter.fillPath(shape, fill);
    QFont font(ZervaStyle::fontFamily());
    // Integer arithmetic: 256 * 6 / 10 gives 153. Multiplying first matters, since 6 / 10 alone
    // would be 0.
    font.setPixelSize(side * 6 / 10);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, QStringLiteral("Z"));
    return image;
}

} // namespace

ZervaStyle::ZervaStyle(QObject* parent) : QObject(parent) {
    // Without a QGuiApplication there is no ratio to ask for, and the default of 1 stays.
    if (qGuiApp != nullptr) pixelRatio_ = std::max<qreal>(1, qGuiApp->devicePixelRatio());
}

void ZervaStyle::setPixelRatio(qreal ratio) {
    // Clamped before the comparison, so 0.5 counts as 1 and causes no signal when the ratio is
    // already 1. The lower bound also keeps hairlineWidth() from dividing by zero.
    ratio = std::max<qreal>(1, ratio);
    if (qFuzzyCompare(ratio, pixelRatio_)) return;
    pixelRatio_ = ratio;
    emit pixelRatioChanged();
}

QImage loadLogo(const QString& name) {
    const QString path = QStringLiteral(":/AppLogo/%1.png").arg(name);
    if (QFile::exists(path)) {
        QImage image(path);
        // A resource that exists but cannot be decoded falls through to the icon, just like an
        // absent one.
        if (!image.isNull()) return image;
    }
    const QIcon icon = QGuiApplication::windowIcon();
    if (!icon.isNull()) return icon.pixmap(QSize(256, 256)).toImage();
    return drawnAppIcon();
}

qreal ZervaStyle::disabledOpacity() { return controls::kDisabledOpacity; }

qreal ZervaStyle::pt(qreal points) const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96.0;
    // A point is 1/72 inch, so the result undoes the screen's font scaling: at 96 dpi, 16 becomes
    // 12, which Qt draws 16 pixels high. No screen, or a dpi that is not positive, counts as 96.
    return points * 72.0 / (dpi > 0 ? dpi : 96.0);
}

QString ZervaStyle::symbol(const QString& name) const { return materialLigature(name); }

qreal ZervaStyle::buttonOpacity(bool disabled) const { return controls::buttonOpacity(disabled); }

QColor ZervaStyle::primaryFill(bool dark, const QVariant& tint) const {
    return controls::primaryButtonFill(scheme(dark), tintOf(tint));
}

QColor ZervaStyle::primaryForeground(bool dark, const QVariant& tint) const {
    // Only the presence of a tint matters for the foreground, not its colour; the fill above takes
    // the colour itself.
    return controls::primaryButtonForeground(scheme(dark), tintOf(tint).has_value());
}

QColor ZervaStyle::secondaryFill(bool dark) const { return controls::secondaryButtonFill(scheme(dark)); }
QColor ZervaStyle::faintInk(bool dark, qreal opacity) const { return controls::faintInk(scheme(dark), opacity); }
QColor ZervaStyle::cardFill(bool dark) const { return controls::cardFill(scheme(dark)); }

QVariantMap ZervaStyle::cardShadow(bool dark, bool elevated) const {
    return shadowMap(controls::cardShadow(scheme(dark), elevated));
}

QColor ZervaStyle::hairline(bool dark) const { return controls::hairline(scheme(dark)); }

bool ZervaStyle::showsText(const QVariant& text) const {
    // Undefined and null are passed on as "no text", kept apart from an empty string.
    if (!text.isValid() || text.isNull()) return controls::showsText(std::nullopt);
    return controls::showsText(text.toString());
}

QVariantMap ZervaStyle::emblemGeometry(qreal width, qreal height) const {
    const controls::EmblemGeometry geometry = controls::emblemGeometry(width, height);
    return {{QStringLiteral("x"), geometry.square.x()},
            {QStringLiteral("y"), geometry.square.y()},
            {QStringLiteral("side"), geometry.square.width()},
            {QStringLiteral("radius"), geometry.radius}};
}

QColor ZervaStyle::textFieldFill(bool dark) const { return controls::textFieldFill(scheme(dark)); }
QColor ZervaStyle::searchBarFill(bool dark) const { return controls::searchBarFill(scheme(dark)); }
bool ZervaStyle::searchClearVisible(const QString& text) const { return controls::searchClearVisible(text); }

QVariantMap ZervaStyle::segmentLook(bool dark, bool selected) const {
    const controls::SegmentLook look = controls::segmentLook(scheme(dark), selected);
    return {{QStringLiteral("semibold"), look.semibold}, {QStringLiteral("color"), look.color}};
}

QColor ZervaStyle::pillTrackFill(bool dark) const { return controls::pillTrackFill(scheme(dark)); }
QColor ZervaStyle::pillThumbFill(bool dark) const { return controls::pillThumbFill(scheme(dark)); }

QVariantMap ZervaStyle::pillThumbShadow(bool dark) const {
    return shadowMap(controls::pillThumbShadow(scheme(dark)));
}

QVariant ZervaStyle::logo(bool dark) {
    // A reference to the member, so the assignment below fills the cache. Whatever loadLogo()
    // returns is kept, a fallback included: an icon set later does not replace it.
    std::optional<QImage>& slot = dark ? dark_ : light_;
    if (!slot) slot = loadLogo(dark ? QStringLiteral("app-logo-dark") : QStringLiteral("app-logo-light"));
    return QVariant::fromValue(*slot);
}

} // namespace zerva
