/*
 * Draws a shadow from one small painted tile, cut into slices that are placed around the item.
 * Setters change shape_ and request a frame; updatePaintNode() then asks shadowTile() for the
 * slices and paintShadow() for the image. The texture is kept while shape, tile pixels and ratio
 * stay the same, so a resize that leaves them alone only moves the slices. Slices borrow the
 * texture from their ShadowNode and must go before it does.
 */
#include "app/qml/ZShadow.hpp"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <memory>

namespace zerva {
namespace {

// The tile's texture and one image node per slice, all drawing from it.
class ShadowNode : public QSGNode {
public:
    // This body runs before the members are destroyed, so the slices go while their texture still
    // exists. The QSGNode destructor would reach them only after it.
    ~ShadowNode() override {
        removeAllChildNodes();
        qDeleteAll(slices);
    }
    void clearSlices() {
        removeAllChildNodes();
        qDeleteAll(slices);
        // The emptied list is what makes updatePaintNode() build the slices again.
        slices.clear();
    }

    std::unique_ptr<QSGTexture> texture; // outlives the slices, deleted after them
    // What the texture was painted for: another shape, tile or ratio paints it anew.
    QSize tilePixels;
    ZShadowShape shape;
    qreal ratio = 0;
    QList<QSGImageNode*> slices;
};

} // namespace

ZShadow::ZShadow(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    // A size change is no change of shape, so it requests a frame without emitting shapeChanged.
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void ZShadow::setColor(const QColor& color) {
    if (color == shape_.color) return;
    shape_.color = color;
    changeShape();
}

void ZShadow::setRadius(qreal radius) {
    if (radius == shape_.radius) return;
    shape_.radius = radius;
    changeShape();
}

void ZShadow::setBlur(qreal blur) {
    if (blur == shape_.blur) return;
    shape_.blur = blur;
    changeShape();
}

void ZShadow::setOffsetY(qreal offset) {
    if (offset == shape_.offsetY) return;
    shape_.offsetY = offset;
    changeShape();
}

void ZShadow::changeShape() {
    emit shapeChanged();
    update();
}

QSGNode* ZShadow::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<ShadowNode*>(old);
    if (shape_.color.alpha() == 0 || width() <= 0 || height() <= 0 || window() == nullptr) {
        delete node;
        return nullptr;
    }
    const qreal ratio = window()->effectiveDevicePixelRatio();
    const ZShadowTile tile = shadowTile(shape_, size(), ratio);
    if (tile.slices.empty()) {
        delete node;
        return nullptr;
    }
    if (node == nullptr) node = new ShadowNode;
    if (node->texture == nullptr || node->tilePixels != tile.pixels || node->ratio != ratio ||
        !(node->shape == shape_)) {
        // The slices point at the old texture, which reset() deletes, so they are dropped first.
        node->clearSlices();
        node->texture.reset(window()->createTextureFromImage(paintShadow(shape_, tile.size, ratio)));
        node->tilePixels = tile.pixels;
        node->ratio = ratio;
        node->shape = shape_;
    }
    // True after clearSlices() and for a new node, whose list is empty, and also when the tile is
    // cut into another number of slices.
    if (node->slices.size() != static_cast<qsizetype>(tile.slices.size())) {
        node->clearSlices();
        for (size_t i = 0; i < tile.slices.size(); ++i) {
            QSGImageNode* slice = window()->createImageNode();
            slice->setTexture(node->texture.get());
            // The texture is shared and belongs to the parent node; a slice owning it would delete
            // it under the others.
            slice->setOwnsTexture(false);
            // A slice's middle is one pixel stretched: sampling it alone keeps its neighbours out.
            slice->setFiltering(QSGTexture::Nearest);
            node->appendChildNode(slice);
            node->slices.append(slice);
        }
    }
    // Set at every sync, since the targets can move with the item's size while the texture and the
    // nodes stay.
    for (size_t i = 0; i < tile.slices.size(); ++i) {
        QSGImageNode* slice = node->slices[static_cast<qsizetype>(i)];
        slice->setSourceRect(QRectF(tile.slices[i].source));
        slice->setRect(tile.slices[i].target);
    }
    return node;
}

} // namespace zerva
