/*
 * Paints a radial glow into a small image and lets the scene graph stretch it over the part of the
 * item it touches. Property and size changes mark the image stale and request a frame.
 * updatePaintNode() then takes the image from paintReach() and places it at reach(), so both must
 * work from the same rectangle. fillRadialGlow() does the gradient itself and serves other
 * painters too.
 */
#include "app/qml/ZRadialGlow.hpp"

#include <QPainter>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QSGImageNode>
#include <cmath>

namespace zerva {

void fillRadialGlow(QPainter& painter, const QRectF& area, const QColor& color, QPointF center, qreal startRadius,
                    qreal endRadius) {
    if (color.alpha() == 0 || endRadius <= 0) return;
    QRadialGradient gradient(center, endRadius);
    // The share of the radius that keeps the full colour, 0.25 for 50 of 200. Clamped because
    // gradient stops must lie within 0 to 1.
    const qreal inner = std::clamp<qreal>(startRadius / endRadius, 0, 1);
    gradient.setColorAt(0, color);
    gradient.setColorAt(inner, color);
    // The same colour without alpha, so only the opacity changes along the fade. Past endRadius
    // the gradient goes on with this last stop and leaves the rest of the area as it was.
    QColor clear = color;
    clear.setAlpha(0);
    gradient.setColorAt(1, clear);
    painter.fillRect(area, gradient);
}

ZRadialGlow::ZRadialGlow(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    // update() only schedules a frame, so several changes before it cost one repaint.
    auto repaint = [this] {
        imageDirty_ = true;
        update();
    };
    connect(this, &ZRadialGlow::changed, this, repaint);
    connect(this, &QQuickItem::widthChanged, this, repaint);
    connect(this, &QQuickItem::heightChanged, this, repaint);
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

// The circle's bounding square cut to the item: centre (100, 0) with radius 50 in a 400 × 300 item
// gives 100 × 50 at (50, 0). It is empty when the glow lies wholly outside.
QRectF ZRadialGlow::reach() const {
    const QRectF circle(center_.x() - endRadius_, center_.y() - endRadius_, 2 * endRadius_, 2 * endRadius_);
    return circle.intersected(QRectF(0, 0, width(), height()));
}

QImage ZRadialGlow::paintReach() const {
    const QRectF area = reach();
    if (color_.alpha() == 0 || endRadius_ <= 0 || area.isEmpty()) return {};
    // One pixel more than there are steps, since centres sit on both edges: 100 units make 25
    // steps of 4 and so 26 pixels.
    const QSize pixels(static_cast<int>(std::ceil(area.width() / kScale)) + 1,
                       static_cast<int>(std::ceil(area.height() / kScale)) + 1);
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Pixel centres sample the gradient where they land once scaled over `area`, the first and last on its
    // edges.
    painter.translate(0.5, 0.5);
    painter.scale((pixels.width() - 1) / area.width(), (pixels.height() - 1) / area.height());
    painter.translate(-area.topLeft());
    // Edge pixels stick out of the area by half a pixel, at most 2 units; the margin of kScale
    // makes sure they are filled as well.
    fillRadialGlow(painter, area.adjusted(-kScale, -kScale, kScale, kScale), color_, center_, startRadius_, endRadius_);
    return image;
}

QSGNode* ZRadialGlow::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    // Covers the cases in which paintReach() returns a null image, so no texture is made from one.
    if (window() == nullptr || reach().isEmpty() || color_.alpha() == 0 || endRadius_ <= 0) {
        delete node;
        return nullptr;
    }
    if (node == nullptr) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        imageDirty_ = true;
    }
    if (imageDirty_) {
        const QImage image = paintReach();
        node->setTexture(window()->createTextureFromImage(image)); // the node deletes the one it had
        // Texel centres to the area's edges: half a texel in from each side.
        node->setSourceRect(QRectF(0.5, 0.5, image.width() - 1, image.height() - 1));
        imageDirty_ = false;
    }
    node->setRect(reach());
    return node;
}

} // namespace zerva
