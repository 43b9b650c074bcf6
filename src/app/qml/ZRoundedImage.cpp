/*
 * Shows a picture cropped into a rounded rectangle, from an image given directly or from a file
 * read in the background. setPath() starts a read and its callback stores the result; setImage()
 * stores at once. Both then refresh the implicit size and ask for a repaint. Style changes repaint
 * through styleChanged, and generation_ decides which read may still deliver.
 */
#include "app/qml/ZRoundedImage.hpp"

#include "app/services/PictureFile.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace zerva {

ZRoundedImage::ZRoundedImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &ZRoundedImage::styleChanged, this, [this] { update(); });
}

void ZRoundedImage::setImage(const QImage& image) {
    image_ = image;
    emit imageChanged();
    // With a path set, the status belongs to the file's read and stays as it is.
    if (path_.isEmpty()) setStatus(image_.isNull() ? Status::Null : Status::Ready);
    updateImplicitSize();
    update();
}

void ZRoundedImage::setPath(const QString& path) {
    if (path == path_) return;
    path_ = path;
    emit pathChanged();
    // Counted up before the empty check, so that clearing the path also outdates a read still
    // running.
    const quint64 generation = ++generation_;
    if (path_.isEmpty()) {
        setImage(QImage());
        return;
    }
    setStatus(Status::Loading);
    // Decoded at up to twice the largest frame, for high-density screens.
    const QSize maxPixels(static_cast<int>(std::ceil(maxWidth_ * 2)), static_cast<int>(std::ceil(maxHeight_ * 2)));
    loadPictureAsync(this, path_, maxPixels, [this, generation](std::optional<QImage> image) {
        // If path A was read as 1 and B then set as 2, a late A finds 2 here and is dropped.
        if (generation != generation_) return;
        image_ = image.value_or(QImage());
        emit imageChanged();
        // An empty result means the read failed; image_ is null by then. The status comes after
        // image_, so its handlers see the matching picture.
        setStatus(image ? Status::Ready : Status::Error);
        updateImplicitSize();
        update();
    });
}

// The limit bounds the next read; a picture already decoded is only fitted anew, not read again.
void ZRoundedImage::setMaxWidth(qreal width) {
    if (width == maxWidth_) return;
    maxWidth_ = width;
    emit styleChanged();
    updateImplicitSize();
}

void ZRoundedImage::setMaxHeight(qreal height) {
    if (height == maxHeight_) return;
    maxHeight_ = height;
    emit styleChanged();
    updateImplicitSize();
}

void ZRoundedImage::setRadius(qreal radius) {
    if (radius == radius_) return;
    radius_ = radius;
    emit styleChanged();
}

void ZRoundedImage::setBorderColor(const QColor& color) {
    if (color == borderColor_) return;
    borderColor_ = color;
    emit styleChanged();
}

void ZRoundedImage::setBorderWidth(qreal width) {
    if (width == borderWidth_) return;
    borderWidth_ = width;
    emit styleChanged();
}

void ZRoundedImage::setStatus(Status status) {
    if (status == status_) return;
    status_ = status;
    emit statusChanged();
}

void ZRoundedImage::updateImplicitSize() {
    if (image_.isNull() || maxWidth_ <= 0 || maxHeight_ <= 0) {
        setImplicitSize(0, 0);
        return;
    }
    // Scaled to fit the frame, up or down, keeping the aspect ratio.
    const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(maxWidth_, maxHeight_), Qt::KeepAspectRatio);
    // A 1000 × 500 picture in a 380 × 280 frame becomes 380 × 190.
    setImplicitSize(fitted.width(), fitted.height());
}

void ZRoundedImage::paint(QPainter* painter) {
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds(0, 0, width(), height());
    QPainterPath clip;
    clip.addRoundedRect(bounds, radius_, radius_);
    painter->save();
    painter->setClipPath(clip);
    // Aspect fill: the image covers the item, the overflow is cropped evenly.
    const QSizeF cover = QSizeF(image_.size()).scaled(bounds.size(), Qt::KeepAspectRatioByExpanding);
    // A 200 × 100 picture in a 100 × 100 item keeps its size and starts at x -50, losing 50 on
    // each side.
    const QRectF target((width() - cover.width()) / 2, (height() - cover.height()) / 2, cover.width(), cover.height());
    painter->drawImage(target, image_);
    // Lifts the rounded clip, so the border is drawn without it.
    painter->restore();
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        const qreal half = borderWidth_ / 2;
        QPainterPath border;
        // The stroke is centred on its path, so inset and radius both give way by half the width;
        // at least 0 for a border wider than twice the radius.
        const qreal r = std::max<qreal>(0, radius_ - half);
        border.addRoundedRect(bounds.adjusted(half, half, -half, -half), r, r);
        painter->setPen(QPen(borderColor_, borderWidth_));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(border);
    }
}

} // namespace zerva
