#include "app/qml/ZShadow.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zerva {
namespace {

void boxPass(std::vector<float>& line, std::vector<float>& scratch, int radius) {
    const int n = static_cast<int>(line.size());
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    float sum = 0;
    // Outside the line counts as clear.
    for (int i = 0; i <= radius && i < n; ++i) sum += line[i];
    for (int i = 0; i < n; ++i) {
        scratch[i] = sum * scale;
        const int out = i - radius;
        const int in = i + radius + 1;
        if (out >= 0) sum -= line[out];
        if (in < n) sum += line[in];
    }
    line.swap(scratch);
}

} // namespace

void blurAlpha(QImage& image, qreal sigma) {
    if (sigma <= 0 || image.isNull()) return;
    // Three boxes of this width have the variance of the Gaussian.
    const int radius = std::max(1, static_cast<int>(std::lround((std::sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0)));
    const int width = image.width();
    const int height = image.height();
    std::vector<float> alpha(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) alpha[static_cast<std::size_t>(y) * width + x] = static_cast<float>(qAlpha(row[x]));
    }
    std::vector<float> line;
    std::vector<float> scratch;
    line.resize(width);
    scratch.resize(width);
    for (int y = 0; y < height; ++y) {
        std::copy_n(alpha.begin() + static_cast<std::ptrdiff_t>(y) * width, width, line.begin());
        for (int pass = 0; pass < 3; ++pass) boxPass(line, scratch, radius);
        std::copy_n(line.begin(), width, alpha.begin() + static_cast<std::ptrdiff_t>(y) * width);
    }
    line.resize(height);
    scratch.resize(height);
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) line[y] = alpha[static_cast<std::size_t>(y) * width + x];
        for (int pass = 0; pass < 3; ++pass) boxPass(line, scratch, radius);
        for (int y = 0; y < height; ++y) alpha[static_cast<std::size_t>(y) * width + x] = line[y];
    }
    for (int y = 0; y < height; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int a = std::clamp(static_cast<int>(std::lround(alpha[static_cast<std::size_t>(y) * width + x])), 0, 255);
            row[x] = qRgba(a, a, a, a); // white, premultiplied
        }
    }
}

ZShadow::ZShadow(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &QQuickItem::widthChanged, this, &ZShadow::invalidate);
    connect(this, &QQuickItem::heightChanged, this, &ZShadow::invalidate);
}

void ZShadow::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    invalidate();
}

void ZShadow::setRadius(qreal radius) {
    if (radius == radius_) return;
    radius_ = radius;
    invalidate();
}

void ZShadow::setBlur(qreal blur) {
    if (blur == blur_) return;
    blur_ = blur;
    invalidate();
}

void ZShadow::setOffsetY(qreal offset) {
    if (offset == offsetY_) return;
    offsetY_ = offset;
    invalidate();
}

qreal ZShadow::margin() const { return std::ceil(blur_ * 1.5 + std::abs(offsetY_)); }

void ZShadow::invalidate() {
    cache_ = QImage();
    emit shapeChanged();
    update();
}

void ZShadow::paint(QPainter* painter) {
    if (color_.alpha() == 0 || width() <= 0 || height() <= 0) return;
    const qreal ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize pixels(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
    if (cache_.size() != pixels) {
        QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            QPainter shape(&mask);
            shape.setRenderHint(QPainter::Antialiasing);
            shape.scale(ratio, ratio);
            const qreal m = margin();
            const QRectF rect = QRectF(m, m, width() - 2 * m, height() - 2 * m).translated(0, offsetY_);
            QPainterPath path;
            path.addRoundedRect(rect, radius_, radius_);
            shape.fillPath(path, Qt::white);
        }
        // The design's blur radius is about two standard deviations.
        blurAlpha(mask, blur_ * ratio / 2.0);
        QPainter tint(&mask);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(mask.rect(), color_);
        tint.end();
        cache_ = mask;
    }
    painter->drawImage(QRectF(0, 0, width(), height()), cache_);
}

} // namespace zerva
