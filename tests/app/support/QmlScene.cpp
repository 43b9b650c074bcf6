#include "app/support/QmlScene.hpp"

#include "app/qml/ZervaModule.hpp"

#include <QTest>
#include <gtest/gtest.h>

namespace zerva::test {

QmlScene::QmlScene(const QString& body, QSize size) {
    prepareQmlEngine(engine_);
    component_ = std::make_unique<QQmlComponent>(&engine_);
    component_->setData(("import QtQuick\nimport QtQuick.Layouts\nimport Zerva\n" + body).toUtf8(), QUrl("qrc:/test/Scene.qml"));
    QObject* object = component_->create();
    if (object == nullptr) {
        ADD_FAILURE() << component_->errorString().toStdString();
        return;
    }
    root_ = qobject_cast<QQuickItem*>(object);
    if (root_ == nullptr) {
        delete object;
        ADD_FAILURE() << "the snippet's root is not an item";
        return;
    }
    window_.resize(size);
    root_->setParentItem(window_.contentItem());
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
}

QmlScene::~QmlScene() { delete root_; }

namespace {

// Through the visual tree: a repeater's items are children of its parent item, not of the repeater.
QQuickItem* findItem(QQuickItem* item, QLatin1String objectName) {
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, objectName)) return found;
    return nullptr;
}

} // namespace

QQuickItem* QmlScene::item(const char* objectName) const {
    if (root_ == nullptr) return nullptr;
    return findItem(root_, QLatin1String(objectName));
}

QQuickItem* QmlScene::item(QQuickItem* within, const char* objectName) const {
    if (within == nullptr) return nullptr;
    return findItem(within, QLatin1String(objectName));
}

void QmlScene::click(QQuickItem* item, std::optional<QPointF> at) {
    if (item == nullptr) {
        ADD_FAILURE() << "no item to click";
        return;
    }
    const QPointF local = at.value_or(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window_, Qt::LeftButton, {}, item->mapToScene(local).toPoint());
}

QImage QmlScene::grab() { return window_.grabWindow(); }

} // namespace zerva::test
