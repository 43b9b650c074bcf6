/*
 * Loads a QML snippet into a real window and drives it with synthetic mouse and key events. A
 * constructor prepares the engine, then load() builds the root item and show() puts it in the
 * window and waits for exposure; show() is skipped when loading failed, which leaves the root
 * null. Lookups walk the visual tree from the root or a given item, and their results feed the
 * click, typing and focus helpers. Input goes to the window, not to an item, so Qt's own hit
 * testing and focus decide who receives it.
 */
#include "app/support/QmlScene.hpp"

#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/qml/ZervaPaper.hpp"

#include <QTest>
#include <gtest/gtest.h>

namespace zerva::test {

QmlScene::QmlScene(const QString& body, QSize size) {
    prepareQmlEngine(engine_);
    load(body, {});
    if (root_ != nullptr) show(size);
}

QmlScene::QmlScene(const QString& body, const QVariantMap& properties, QSize size, bool dark) {
    prepareQmlEngine(engine_);
    // The singletons are set before load(), so the snippet's bindings see the wanted scheme and
    // settings from their first evaluation.
    moduleSingleton<ZervaPaper>(engine_, "ZervaPaper")->setDark(dark);
    moduleSingleton<ZervaMotion>(engine_, "ZervaMotion")->setAnimated(false);
    moduleSingleton<ZervaAgentIcons>(engine_, "ZervaAgentIcons")->setUseNativeLogos(false);
    load(body, properties);
    if (root_ == nullptr) return;
    // Only this form sizes the root to the window; the other leaves the root at the size the
    // snippet gives it.
    root_->setSize(size);
    show(size);
}

void QmlScene::load(const QString& body, const QVariantMap& properties) {
    component_ = std::make_unique<QQmlComponent>(&engine_);
    component_->setData(("import QtQuick\nimport QtQuick.Layouts\nimport Zerva\n" + body).toUtf8(), QUrl("qrc:/test/Scene.qml"));
    QObject* object = component_->createWithInitialProperties(properties);
    if (object == nullptr) {
        ADD_FAILURE() << component_->errorString().toStdString();
        return;
    }
    root_ = qobject_cast<QQuickItem*>(object);
    if (root_ == nullptr) {
        // Nothing else owns the object yet, and root_ is null, so the destructor would not free
        // it.
        delete object;
        ADD_FAILURE() << "the snippet's root is not an item";
    }
}

void QmlScene::show(QSize size) {
    window_.resize(size);
    // Sets the visual parent only; the QObject ownership stays with this class.
    root_->setParentItem(window_.contentItem());
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
}

// The root goes first, while the window and the engine its bindings use still exist, since members
// are destroyed after this body.
QmlScene::~QmlScene() { delete root_; }

namespace {

// Through the visual tree: a repeater's items are children of its parent item, not of the repeater.
QQuickItem* findItem(QQuickItem* item, QLatin1String objectName) {
    // The starting item is tested too, and hidden items count as found.
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, objectName)) return found;
    return nullptr;
}

void collectShown(QQuickItem* item, QLatin1String objectName, std::vector<QQuickItem*>& out) {
    // isVisible() already includes the ancestors' state, so a hidden item's subtree can be skipped
    // whole. An item with opacity 0 still counts as shown.
    if (!item->isVisible()) return;
    if (item->objectName() == objectName) out.push_back(item);
    for (QQuickItem* child : item->childItems())
        collectShown(child, objectName, out);
}

} // namespace

std::vector<QQuickItem*> QmlScene::shownItems(const char* objectName, QQuickItem* within) const {
    std::vector<QQuickItem*> found;
    if (QQuickItem* start = within != nullptr ? within : root_) collectShown(start, QLatin1String(objectName), found);
    return found;
}

QQuickItem* QmlScene::shownItem(const char* objectName, QQuickItem* within) const {
    const std::vector<QQuickItem*> found = shownItems(objectName, within);
    return found.empty() ? nullptr : found.front();
}

QQuickItem* QmlScene::item(const char* objectName) const {
    if (root_ == nullptr) return nullptr;
    return findItem(root_, QLatin1String(objectName));
}

QQuickItem* QmlScene::item(QQuickItem* within, const char* objectName) const {
    // Null finds nothing here, whereas shownItems() takes null to mean the root.
    if (within == nullptr) return nullptr;
    return findItem(within, QLatin1String(objectName));
}

void QmlScene::click(QQuickItem* item, std::optional<QPointF> at) {
    if (item == nullptr) {
        ADD_FAILURE() << "no item to click";
        return;
    }
    // A 40 by 20 item is clicked at (20, 10). The point is then mapped to the scene, and an item
    // lying on top there gets the click instead.
    const QPointF local = at.value_or(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window_, Qt::LeftButton, {}, item->mapToScene(local).toPoint());
}

void QmlScene::click(QQuickItem* item, Qt::KeyboardModifiers modifiers) {
    if (item == nullptr) {
        ADD_FAILURE() << "no item to click";
        return;
    }
    const QPointF centre(item->width() / 2, item->height() / 2);
    QTest::mouseClick(&window_, Qt::LeftButton, modifiers, item->mapToScene(centre).toPoint());
}

QQuickItem* QmlScene::typeInto(QQuickItem* field, const QString& text) {
    if (field == nullptr) {
        ADD_FAILURE() << "no field to type into";
        return nullptr;
    }
    // Laid out and drawn first, as the window a person clicks in is.
    grab();
    click(field);
    // Moves the cursor behind any text already there, so the new text is appended.
    QTest::keyClick(&window_, Qt::Key_End);
    for (const QChar c : text) {
        QTest::keyClick(&window_, c.toLatin1());
        // Rebuilt delegates go away through the event loop.
        QCoreApplication::processEvents();
    }
    // Returned instead of the field because typing may rebuild delegates and move the focus; the
    // caller can compare the two.
    return window_.activeFocusItem();
}

void QmlScene::press(int key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(&window_, static_cast<Qt::Key>(key), modifiers);
    QCoreApplication::processEvents();
}

void QmlScene::type(const char* text) {
    // Events are processed once after the whole text, unlike typeInto(), which does so after each
    // key.
    for (const char* c = text; *c != 0; ++c)
        QTest::keyClick(&window_, *c);
    QCoreApplication::processEvents();
}

namespace {

bool within(QQuickItem* item, QQuickItem* ancestor) {
    // The item counts as inside itself, and a null item, as when nothing has the focus, gives
    // false.
    for (QQuickItem* at = item; at != nullptr; at = at->parentItem())
        if (at == ancestor) return true;
    return false;
}

} // namespace

bool QmlScene::tabTo(QQuickItem* target, int limit, bool backwards) {
    if (target == nullptr) {
        ADD_FAILURE() << "no item to reach";
        return false;
    }
    // Checks once more than it presses: with limit 2 it checks, presses, checks, presses, checks.
    // A target that already has the focus needs no key.
    for (int i = 0; i <= limit; ++i) {
        if (within(focused(), target)) return true;
        if (i < limit) press(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    }
    return false;
}

bool QmlScene::ringShown(QQuickItem* control) {
    if (control == nullptr) return false;
    // A hidden ring ends only its own branch; the search goes on among the siblings.
    if (control->objectName() == QLatin1String("focusRing")) return control->isVisible();
    for (QQuickItem* child : control->childItems())
        if (ringShown(child)) return true;
    return false;
}

QImage QmlScene::grab() { return window_.grabWindow(); }

} // namespace zerva::test
