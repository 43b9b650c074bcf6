#pragma once
// The drop shadow of a rounded rectangle as a nine-patch: away from its corners a shadow is the same along
// each edge, so a tile holding the corners and one row and column of edge stands for a shadow of any size.
// A card's shadow then costs a tile of a few dozen pixels a side instead of an image of the card's size.
#include <QColor>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <vector>

namespace zerva {

struct ZShadowShape {
    QColor color;
    qreal radius = 0;
    qreal blur = 0;
    qreal offsetY = 0;

    // How far the shadow reaches beyond the shape on every side.
    qreal margin() const;
    bool operator==(const ZShadowShape&) const = default;
};

struct ZShadowSlice {
    QRect source;  // in the tile, device pixels
    QRectF target; // in the item, logical pixels
};

struct ZShadowTile {
    QSizeF size;  // the tile's logical size, to paint it at
    QSize pixels; // and in device pixels
    std::vector<ZShadowSlice> slices;
};

// The shadow of `shape` filling `size` (the shape inset by its margin), painted at `ratio`: ARGB32
// premultiplied.
QImage paintShadow(const ZShadowShape& shape, QSizeF size, qreal ratio);

// The tile to paint for a shadow of `size`, and where each part of it goes.
ZShadowTile shadowTile(const ZShadowShape& shape, QSizeF size, qreal ratio);

// Blurs the alpha channel of `image` (ARGB32 premultiplied) with three box passes approximating a Gaussian
// of `sigma` pixels.
void blurAlpha(QImage& image, qreal sigma);

} // namespace zerva
