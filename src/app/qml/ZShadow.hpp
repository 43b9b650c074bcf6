#pragma once
// ZShadow: the blurred drop shadow of a rounded rectangle, painted on the CPU so that it looks the same in
// a window and in an offscreen screenshot (the software scene graph drops layer effects). Place it behind
// the shape with `anchors.fill: shape; anchors.margins: -margin`: it paints outside the shape by `margin`.
// Drawn as a nine-patch of a small tile (ZShadowTile), so its memory does not grow with its size.
#include "app/qml/ZShadowTile.hpp"

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZShadow : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY shapeChanged)
    Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY shapeChanged)
    Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY shapeChanged)
    Q_PROPERTY(qreal margin READ margin NOTIFY shapeChanged)

public:
    explicit ZShadow(QQuickItem* parent = nullptr);

    QColor color() const { return shape_.color; }
    void setColor(const QColor& color);
    qreal radius() const { return shape_.radius; }
    void setRadius(qreal radius);
    qreal blur() const { return shape_.blur; }
    void setBlur(qreal blur);
    qreal offsetY() const { return shape_.offsetY; }
    void setOffsetY(qreal offset);
    qreal margin() const { return shape_.margin(); }

signals:
    void shapeChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    void changeShape();

    ZShadowShape shape_;
};

} // namespace zerva
