#pragma once
// ZRadialGlow: a radial gradient from `color` at `startRadius` around a centre to clear at `endRadius`,
// filling the item (the window background's glows).
#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZRadialGlow : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    Q_PROPERTY(qreal centerX READ centerX WRITE setCenterX NOTIFY changed)
    Q_PROPERTY(qreal centerY READ centerY WRITE setCenterY NOTIFY changed)
    Q_PROPERTY(qreal startRadius READ startRadius WRITE setStartRadius NOTIFY changed)
    Q_PROPERTY(qreal endRadius READ endRadius WRITE setEndRadius NOTIFY changed)

public:
    explicit ZRadialGlow(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);
    qreal centerX() const { return center_.x(); }
    void setCenterX(qreal x);
    qreal centerY() const { return center_.y(); }
    void setCenterY(qreal y);
    qreal startRadius() const { return startRadius_; }
    void setStartRadius(qreal radius);
    qreal endRadius() const { return endRadius_; }
    void setEndRadius(qreal radius);

    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    QColor color_ = Qt::transparent;
    QPointF center_;
    qreal startRadius_ = 0;
    qreal endRadius_ = 0;
};

} // namespace zerva
