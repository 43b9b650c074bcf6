#pragma once
// ZervaStyle: what the QML controls ask for their look: the fonts (system packages, found by
// fontconfig), point sizes, symbol ligatures, the emblem's logo images, and the control choices of
// presenters/ControlStyle for a scheme (`dark` is ZervaPaper.dark). One instance per QML engine.
#include <QColor>
#include <QImage>
#include <QObject>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace zerva {

class ZervaStyle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
    Q_PROPERTY(QString symbolFamily READ symbolFamily CONSTANT)
    Q_PROPERTY(qreal disabledOpacity READ disabledOpacity CONSTANT)
    // One device pixel in points: separators are this thick, so they show at every scale (half a point can
    // fall between the pixels at 1x and vanish).
    Q_PROPERTY(qreal hairlineWidth READ hairlineWidth NOTIFY pixelRatioChanged)
    // Device pixels per point of what the engine draws: the screens' ratio, or a screenshot's scale.
    Q_PROPERTY(qreal pixelRatio READ pixelRatio WRITE setPixelRatio NOTIFY pixelRatioChanged)

public:
    explicit ZervaStyle(QObject* parent = nullptr);

    static QString fontFamily() { return QStringLiteral("WenQuanYi Micro Hei"); }
    static QString monoFamily() { return QStringLiteral("WenQuanYi Micro Hei Mono"); }
    static QString symbolFamily() { return QStringLiteral("Material Icons"); }
    static qreal disabledOpacity();

    // A font's `pointSize` that draws `points` device-independent pixels high, as the design's sizes mean.
    Q_INVOKABLE qreal pt(qreal points) const;
    Q_INVOKABLE QString symbol(const QString& name) const;

    Q_INVOKABLE qreal buttonOpacity(bool disabled) const;
    // `tint` is a colour or undefined.
    Q_INVOKABLE QColor primaryFill(bool dark, const QVariant& tint) const;
    Q_INVOKABLE QColor primaryForeground(bool dark, const QVariant& tint) const;
    Q_INVOKABLE QColor secondaryFill(bool dark) const;
    Q_INVOKABLE QColor faintInk(bool dark, qreal opacity) const;
    Q_INVOKABLE QColor cardFill(bool dark) const;
    // {color, blur, offsetY}
    Q_INVOKABLE QVariantMap cardShadow(bool dark, bool elevated) const;
    Q_INVOKABLE QColor hairline(bool dark) const;
    // `text` is a string or undefined.
    Q_INVOKABLE bool showsText(const QVariant& text) const;
    // {x, y, side, radius}
    Q_INVOKABLE QVariantMap emblemGeometry(qreal width, qreal height) const;
    Q_INVOKABLE QColor textFieldFill(bool dark) const;
    Q_INVOKABLE QColor searchBarFill(bool dark) const;
    Q_INVOKABLE bool searchClearVisible(const QString& text) const;
    // {semibold, color}
    Q_INVOKABLE QVariantMap segmentLook(bool dark, bool selected) const;
    Q_INVOKABLE QColor pillTrackFill(bool dark) const;
    Q_INVOKABLE QColor pillThumbFill(bool dark) const;
    Q_INVOKABLE QVariantMap pillThumbShadow(bool dark) const;

    // The emblem's image for a scheme: "app-logo-light"/"app-logo-dark" from ":/AppLogo/", else the app's
    // icon; each read once per engine.
    Q_INVOKABLE QVariant logo(bool dark);

    qreal pixelRatio() const { return pixelRatio_; }
    void setPixelRatio(qreal ratio);
    qreal hairlineWidth() const { return 1.0 / pixelRatio_; }

signals:
    void pixelRatioChanged();

private:
    qreal pixelRatio_ = 1;
    std::optional<QImage> light_;
    std::optional<QImage> dark_;
};

// The logo resource of `name`, or the application's icon (a drawn mark when the app has none).
QImage loadLogo(const QString& name);

} // namespace zerva
