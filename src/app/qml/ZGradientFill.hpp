#pragma once
// ZGradientFill: a rounded rectangle painted with a two-stop linear gradient, from the top-leading to the
// bottom-trailing corner when `diagonal`, else from top to bottom: filled, or with `lineWidth` above 0 as a
// border drawn inside the outline (the palette's card rim). QML's own gradients are only vertical or
// horizontal, and a Rectangle's border takes no gradient.
#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class ZGradientFill : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor startColor READ startColor WRITE setStartColor NOTIFY changed)
    Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY changed)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
    Q_PROPERTY(bool diagonal READ diagonal WRITE setDiagonal NOTIFY changed)
    Q_PROPERTY(qreal lineWidth READ lineWidth WRITE setLineWidth NOTIFY changed)

public:
    explicit ZGradientFill(QQuickItem* parent = nullptr);

    QColor startColor() const { return start_; }
    void setStartColor(const QColor& color);
    QColor endColor() const { return end_; }
    void setEndColor(const QColor& color);
    qreal radius() const { return radius_; }
    void setRadius(qreal radius);
    bool diagonal() const { return diagonal_; }
    void setDiagonal(bool diagonal);
    qreal lineWidth() const { return lineWidth_; }
    void setLineWidth(qreal width);

    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    QColor start_ = Qt::transparent;
    QColor end_ = Qt::transparent;
    qreal radius_ = 0;
    bool diagonal_ = false;
    qreal lineWidth_ = 0;
};

} // namespace zerva
