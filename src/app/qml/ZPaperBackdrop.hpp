#pragma once
// ZPaperBackdrop: the window and sheet background, the paper colour with a glow from the top's middle and one
// from the bottom-right corner. None of it changes between frames, so it is painted once per size or colour
// into one opaque image and drawn as a single unblended quad: the software rasteriser then copies the
// background instead of blending two gradients over most of the window at every frame.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZPaperBackdrop : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    // Clear for no glow (the dark scheme).
    Q_PROPERTY(QColor ambientGlow READ ambientGlow WRITE setAmbientGlow NOTIFY changed)
    Q_PROPERTY(QColor cornerGlow READ cornerGlow WRITE setCornerGlow NOTIFY changed)

public:
    explicit ZPaperBackdrop(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QColor ambientGlow() const { return ambientGlow_; }
    void setAmbientGlow(const QColor& color);
    QColor cornerGlow() const { return cornerGlow_; }
    void setCornerGlow(const QColor& color);

    // The background at `ratio` device pixels per item pixel, opaque.
    QImage paint(qreal ratio) const;

signals:
    void changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QColor color_ = Qt::white;
    QColor ambientGlow_ = Qt::transparent;
    QColor cornerGlow_ = Qt::transparent;
    bool imageDirty_ = true; // read while the scene graph syncs, when the GUI thread waits
};

} // namespace zerva
