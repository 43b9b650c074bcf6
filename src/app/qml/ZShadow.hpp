#pragma once
// ZShadow: the blurred drop shadow of a rounded rectangle, painted on the CPU so that it looks the same in
// a window and in an offscreen screenshot (the software scene graph drops layer effects). Place it behind
// the shape with `anchors.fill: shape; anchors.margins: -margin`: it paints outside the shape by `margin`.
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZShadow : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY shapeChanged)
    Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY shapeChanged)
    Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY shapeChanged)
    Q_PROPERTY(qreal margin READ margin NOTIFY shapeChanged)

public:
    explicit ZShadow(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);
    qreal radius() const { return radius_; }
    void setRadius(qreal radius);
    qreal blur() const { return blur_; }
    void setBlur(qreal blur);
    qreal offsetY() const { return offsetY_; }
    void setOffsetY(qreal offset);
    qreal margin() const;

    void paint(QPainter* painter) override;

signals:
    void shapeChanged();

private:
    void invalidate();

    QColor color_ = Qt::transparent;
    qreal radius_ = 0;
    qreal blur_ = 0;
    qreal offsetY_ = 0;
    QImage cache_;
};

// Blurs the alpha channel of `image` (ARGB32 premultiplied) with three box passes approximating a Gaussian
// of `sigma` pixels.
void blurAlpha(QImage& image, qreal sigma);

} // namespace zerva
