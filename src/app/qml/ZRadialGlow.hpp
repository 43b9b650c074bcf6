#pragma once
// ZRadialGlow: a radial gradient from `color` at `startRadius` around a centre to clear at `endRadius`,
// filling the item (the window background's glows). A glow changes slowly across hundreds of pixels, so it is
// painted at a quarter of its size over just the part of the item it reaches and drawn scaled up, instead
// of an image of the whole window.
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace zerva {

// Fills `area` with a radial gradient from `color` at `startRadius` around `center` to clear at `endRadius`.
void fillRadialGlow(QPainter& painter, const QRectF& area, const QColor& color, QPointF center, qreal startRadius,
                    qreal endRadius);

class ZRadialGlow : public QQuickItem {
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

    // Where the glow reaches within the item, and the gradient painted for it at 1/`kScale`.
    QRectF reach() const;
    QImage paintReach() const;
    static constexpr int kScale = 4;

signals:
    void changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QColor color_ = Qt::transparent;
    QPointF center_;
    qreal startRadius_ = 0;
    qreal endRadius_ = 0;
    bool imageDirty_ = true; // read while the scene graph syncs, when the GUI thread waits
};

} // namespace zerva
