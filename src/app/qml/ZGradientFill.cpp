/*
 * Paints a rounded rectangle with a two-stop gradient, as a fill or as a border. A setter drops an
 * equal value, else stores it and emits changed. The constructor ties that signal to update(), so
 * paint() reads the stored fields at the next frame.
 */
#include "app/qml/ZGradientFill.hpp"

#include <QPainter>
#include <QPainterPath>

namespace zerva {

ZGradientFill::ZGradientFill(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &ZGradientFill::changed, this, [this] { update(); });
}

void ZGradientFill::setStartColor(const QColor& color) {
    if (color == start_) return;
    start_ = color;
    emit changed();
}

void ZGradientFill::setEndColor(const QColor& color) {
    if (color == end_) return;
    end_ = color;
    emit changed();
}

void ZGradientFill::setRadius(qreal radius) {
    if (radius == radius_) return;
    radius_ = radius;
    emit changed();
}

void ZGradientFill::setDiagonal(bool diagonal) {
    if (diagonal == diagonal_) return;
    diagonal_ = diagonal;
    emit changed();
}

void ZGradientFill::setLineWidth(qreal width) {
    if (width == lineWidth_) return;
    lineWidth_ = width;
    emit changed();
}

void ZGradientFill::paint(QPainter* painter) {
    // A border needs room for both its sides: at lineWidth 3 an item 6 high draws nothing. At
    // lineWidth 0 only empty items stop here.
    if (width() <= 2 * lineWidth_ || height() <= 2 * lineWidth_) return;
    painter->setRenderHint(QPainter::Antialiasing);
    // The app's texts run left to right, so leading is left.
    QLinearGradient gradient = diagonal_ ? QLinearGradient(0, 0, width(), height()) : QLinearGradient(0, 0, 0, height());
    gradient.setColorAt(0, start_);
    gradient.setColorAt(1, end_);
    QPainterPath shape;
    if (lineWidth_ <= 0) {
        shape.addRoundedRect(QRectF(0, 0, width(), height()), radius_, radius_);
        painter->fillPath(shape, gradient);
        return;
    }
    // A pen straddles its path, so the path runs half a line inside: lineWidth 2 and radius 12
    // give an inset of 1 and a path radius of 11, which keeps the outer edge at 12.
    const qreal half = lineWidth_ / 2;
    const qreal r = std::max<qreal>(0, radius_ - half);
    shape.addRoundedRect(QRectF(half, half, width() - lineWidth_, height() - lineWidth_), r, r);
    painter->strokePath(shape, QPen(QBrush(gradient), lineWidth_));
}

} // namespace zerva
