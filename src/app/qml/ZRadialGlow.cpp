#include "app/qml/ZRadialGlow.hpp"

#include <QPainter>
#include <QRadialGradient>

namespace zerva {

ZRadialGlow::ZRadialGlow(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &ZRadialGlow::changed, this, [this] { update(); });
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void ZRadialGlow::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit changed();
}

void ZRadialGlow::setCenterX(qreal x) {
    if (x == center_.x()) return;
    center_.setX(x);
    emit changed();
}

void ZRadialGlow::setCenterY(qreal y) {
    if (y == center_.y()) return;
    center_.setY(y);
    emit changed();
}

void ZRadialGlow::setStartRadius(qreal radius) {
    if (radius == startRadius_) return;
    startRadius_ = radius;
    emit changed();
}

void ZRadialGlow::setEndRadius(qreal radius) {
    if (radius == endRadius_) return;
    endRadius_ = radius;
    emit changed();
}

void ZRadialGlow::paint(QPainter* painter) {
    if (color_.alpha() == 0 || endRadius_ <= 0) return;
    QRadialGradient gradient(center_, endRadius_);
    const qreal inner = std::clamp<qreal>(startRadius_ / endRadius_, 0, 1);
    gradient.setColorAt(0, color_);
    gradient.setColorAt(inner, color_);
    QColor clear = color_;
    clear.setAlpha(0);
    gradient.setColorAt(1, clear);
    painter->fillRect(QRectF(0, 0, width(), height()), gradient);
}

} // namespace zerva
