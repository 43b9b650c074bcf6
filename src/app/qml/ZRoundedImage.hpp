#pragma once
// ZRoundedImage: an image clipped to a rounded rectangle, aspect-filled (cropped) into the item, with an
// optional border inside the outline. The image is given (`image`) or read from a file (`path`) on a
// worker thread through PictureFile's rules; while a file loads or after it failed, nothing is drawn and
// `status` says which. For a file, the implicit size is the picture fitted into maxWidth × maxHeight.
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZRoundedImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A QImage (QML tools know no image type, so the property is a variant).
    Q_PROPERTY(QVariant image READ imageVariant WRITE setImageVariant NOTIFY imageChanged)
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(qreal maxWidth READ maxWidth WRITE setMaxWidth NOTIFY styleChanged)
    Q_PROPERTY(qreal maxHeight READ maxHeight WRITE setMaxHeight NOTIFY styleChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY styleChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY styleChanged)
    Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY styleChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)

public:
    enum class Status { Null, Loading, Ready, Error };
    Q_ENUM(Status)

    explicit ZRoundedImage(QQuickItem* parent = nullptr);

    QImage image() const { return image_; }
    void setImage(const QImage& image);
    QVariant imageVariant() const { return QVariant::fromValue(image_); }
    void setImageVariant(const QVariant& image) { setImage(image.value<QImage>()); }
    QString path() const { return path_; }
    void setPath(const QString& path);
    qreal maxWidth() const { return maxWidth_; }
    void setMaxWidth(qreal width);
    qreal maxHeight() const { return maxHeight_; }
    void setMaxHeight(qreal height);
    qreal radius() const { return radius_; }
    void setRadius(qreal radius);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& color);
    qreal borderWidth() const { return borderWidth_; }
    void setBorderWidth(qreal width);
    Status status() const { return status_; }

    void paint(QPainter* painter) override;

signals:
    void imageChanged();
    void pathChanged();
    void styleChanged();
    void statusChanged();

private:
    void setStatus(Status status);
    void updateImplicitSize();

    QImage image_;
    QString path_;
    qreal maxWidth_ = 380;
    qreal maxHeight_ = 280;
    qreal radius_ = 0;
    QColor borderColor_ = Qt::transparent;
    qreal borderWidth_ = 0;
    Status status_ = Status::Null;
    // Tells a finished read for an earlier path from the current one.
    quint64 generation_ = 0;
};

} // namespace zerva
