/*
 * Draws a paper colour with two glows as one cached texture. A new colour or size sets imageDirty_
 * and asks for a frame; updatePaintNode() then has paint() make the image and uploads it. Frames
 * without such a change keep the texture and set only the rectangle.
 */
#include "app/qml/ZPaperBackdrop.hpp"

#include "app/qml/ZRadialGlow.hpp"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <cmath>

namespace zerva {

ZPaperBackdrop::ZPaperBackdrop(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    auto repaint = [this] {
        imageDirty_ = true;
        update();
    };
    connect(this, &ZPaperBackdrop::changed, this, repaint);
    connect(this, &QQuickItem::widthChanged, this, repaint);
    connect(this, &QQuickItem::heightChanged, this, repaint);
}

void ZPaperBackdrop::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit changed();
}

void ZPaperBackdrop::setAmbientGlow(const QColor& color) {
    if (color == ambientGlow_) return;
    ambientGlow_ = color;
    emit changed();
}

void ZPaperBackdrop::setCornerGlow(const QColor& color) {
    if (color == cornerGlow_) return;
    cornerGlow_ = color;
    emit changed();
}

QImage ZPaperBackdrop::paint(qreal ratio) const {
    // Rounded up so that a fractional size is still covered: 100.5 wide at ratio 1.5 is 150.75, so
    // 151 pixels.
    const QSize pixels(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
    if (pixels.isEmpty()) return {};
    // No alpha channel: the scene graph draws the texture as opaque, without blending.
    QImage image(pixels, QImage::Format_RGB32);
    QColor paper = color_;
    paper.setAlpha(255);
    image.fill(paper);
    QPainter painter(&image);
    // From here on coordinates are item units, so the glow radii look the same at every ratio.
    painter.scale(ratio, ratio);
    const QRectF area(0, 0, width(), height());
    fillRadialGlow(painter, area, ambientGlow_, QPointF(width() / 2, 0), 20, 680);
    fillRadialGlow(painter, area, cornerGlow_, QPointF(width(), height()), 10, 560);
    return image;
}

QSGNode* ZPaperBackdrop::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    if (window() == nullptr || width() <= 0 || height() <= 0) {
        delete node;
        return nullptr;
    }
    if (node == nullptr) {
        node = window()->createImageNode();
        // The node deletes its texture with itself, and the former one when setTexture() replaces
        // it.
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Nearest); // one texel per device pixel
        // A fresh node has no texture, though an earlier node may already have cleared the flag.
        imageDirty_ = true;
    }
    if (imageDirty_) {
        node->setTexture(window()->createTextureFromImage(paint(window()->effectiveDevicePixelRatio())));
        imageDirty_ = false;
    }
    node->setRect(QRectF(0, 0, width(), height()));
    return node;
}

} // namespace zerva
