#include "app/qml/ZShadowTile.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace zerva {
namespace {

void boxPass(std::vector<float>& line, std::vector<float>& scratch, int radius) {
    const int n = static_cast<int>(line.size());
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    float sum = 0;
    // Outside the line counts as clear.
    for (int i = 0; i <= radius && i < n; ++i)
        sum += line[i];
    for (int i = 0; i < n; ++i) {
        scratch[i] = sum * scale;
        const int out = i - radius;
        const int in = i + radius + 1;
        if (out >= 0) sum -= line[out];
        if (in < n) sum += line[in];
    }
    line.swap(scratch);
}

// Device pixels covering `logical` ones; a product a hair above a whole number is that number.
int devicePixels(qreal logical, qreal ratio) {
    return static_cast<int>(std::ceil(logical * ratio - 1e-6));
}

int boxRadius(qreal sigma) {
    // Three boxes of this width have the variance of the Gaussian.
    return std::max(1, static_cast<int>(std::lround((std::sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0)));
}

// The design's blur radius is about two standard deviations.
qreal sigmaOf(const ZShadowShape& shape, qreal ratio) {
    return shape.blur * ratio / 2.0;
}

// One axis of the nine-patch: `lead` and `trail` device pixels at either end as they are, one pixel
// between them stretched over the rest. An axis too short for that is drawn whole (`trail` 0).
struct Axis {
    int full = 0;
    int lead = 0;
    int trail = 0;
    bool whole() const { return trail == 0; }
    int tile() const { return whole() ? full : lead + 1 + trail; }
};

Axis axis(int full, qreal lead, qreal trail) {
    const int a = static_cast<int>(std::ceil(lead));
    const int b = static_cast<int>(std::ceil(trail));
    if (full <= a + b + 1) return {full, full, 0};
    return {full, a, b};
}

// Source and target spans of an axis: device pixels in the tile, device pixels in the item.
std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> spans(const Axis& a) {
    if (a.whole()) return {{{0, a.full}, {0, a.full}}};
    return {{{0, a.lead}, {0, a.lead}},
            {{a.lead, a.lead + 1}, {a.lead, a.full - a.trail}},
            {{a.lead + 1, a.tile()}, {a.full - a.trail, a.full}}};
}

} // namespace

qreal ZShadowShape::margin() const {
    return std::ceil(blur * 1.5 + std::abs(offsetY));
}

void blurAlpha(QImage& image, qreal sigma) {
    if (sigma <= 0 || image.isNull()) return;
    const int radius = boxRadius(sigma);
    const int width = image.width();
    const int height = image.height();
    std::vector<float> alpha(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x)
            alpha[static_cast<std::size_t>(y) * width + x] = static_cast<float>(qAlpha(row[x]));
    }
    std::vector<float> line;
    std::vector<float> scratch;
    line.resize(width);
    scratch.resize(width);
    for (int y = 0; y < height; ++y) {
        std::copy_n(alpha.begin() + static_cast<std::ptrdiff_t>(y) * width, width, line.begin());
        for (int pass = 0; pass < 3; ++pass)
            boxPass(line, scratch, radius);
        std::copy_n(line.begin(), width, alpha.begin() + static_cast<std::ptrdiff_t>(y) * width);
    }
    line.resize(height);
    scratch.resize(height);
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y)
            line[y] = alpha[static_cast<std::size_t>(y) * width + x];
        for (int pass = 0; pass < 3; ++pass)
            boxPass(line, scratch, radius);
        for (int y = 0; y < height; ++y)
            alpha[static_cast<std::size_t>(y) * width + x] = line[y];
    }
    for (int y = 0; y < height; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int a = std::clamp(
                static_cast<int>(std::lround(alpha[static_cast<std::size_t>(y) * width + x])), 0, 255);
            row[x] = qRgba(a, a, a, a); // white, premultiplied
        }
    }
}

QImage paintShadow(const ZShadowShape& shape, QSizeF size, qreal ratio) {
    const QSize pixels(devicePixels(size.width(), ratio), devicePixels(size.height(), ratio));
    if (pixels.isEmpty()) return {};
    QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(ratio, ratio);
        const qreal m = shape.margin();
        const QRectF rect =
            QRectF(m, m, size.width() - 2 * m, size.height() - 2 * m).translated(0, shape.offsetY);
        QPainterPath path;
        path.addRoundedRect(rect, shape.radius, shape.radius);
        painter.fillPath(path, Qt::white);
    }
    blurAlpha(mask, sigmaOf(shape, ratio));
    QPainter tint(&mask);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(mask.rect(), shape.color);
    return mask;
}

ZShadowTile shadowTile(const ZShadowShape& shape, QSizeF size, qreal ratio) {
    ZShadowTile tile;
    const QSize full(devicePixels(size.width(), ratio), devicePixels(size.height(), ratio));
    if (full.isEmpty()) return tile;
    // Past the corner's curve and the blur's reach every row (column) of the edge is the same.
    const qreal reach = 3.0 * boxRadius(sigmaOf(shape, ratio)) + 2.0;
    const qreal m = shape.margin();
    const qreal side = (m + shape.radius) * ratio + reach;
    const Axis x = axis(full.width(), side, side);
    const Axis y = axis(full.height(), (m + shape.offsetY + shape.radius) * ratio + reach,
                        (m - shape.offsetY + shape.radius) * ratio + reach);
    tile.pixels = QSize(x.tile(), y.tile());
    // The tile is the shadow with its middle taken out: its shape ends as far from its far edges as the
    // item's does, to the fraction of a device pixel.
    tile.size = QSizeF(size.width() - (full.width() - x.tile()) / ratio,
                       size.height() - (full.height() - y.tile()) / ratio);
    for (const auto& [rowSource, rowTarget] : spans(y))
        for (const auto& [columnSource, columnTarget] : spans(x)) {
            const QRect source(QPoint(columnSource.first, rowSource.first),
                               QPoint(columnSource.second - 1, rowSource.second - 1));
            // On whole device pixels, as the shadow painted whole would be.
            const QPointF topLeft(columnTarget.first / ratio, rowTarget.first / ratio);
            const QPointF bottomRight(columnTarget.second / ratio, rowTarget.second / ratio);
            if (source.isEmpty() || bottomRight.x() <= topLeft.x() || bottomRight.y() <= topLeft.y())
                continue;
            tile.slices.push_back({source, QRectF(topLeft, bottomRight)});
        }
    return tile;
}

} // namespace zerva
