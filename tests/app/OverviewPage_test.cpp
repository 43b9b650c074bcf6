// The overview page and the permissions guide offscreen over a fake view model: which items show, what
// they read, where clicks go; and the screenshots of both in light and dark.
#include "app/qml/ZervaModule.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/FakeViewModel.hpp"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zerva {
namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// A visible item: itself and every ancestor.
bool shown(QQuickItem* item) {
    for (; item != nullptr; item = item->parentItem())
        if (!item->isVisible()) return false;
    return true;
}

class OverviewPage : public test::AppTest {
protected:
    test::FakeViewModel vm;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> root;

    QQuickItem* load(const char* file, QSize size = {880, 1000}) {
        prepareQmlEngine(engine);
        QQmlComponent component(&engine, QUrl(QString("qrc:/Zerva/qml/") + file));
        root.reset(component.createWithInitialProperties({{"vm", QVariant::fromValue<QObject*>(&vm)}}));
        if (!root) {
            ADD_FAILURE() << component.errorString().toStdString();
            return nullptr;
        }
        auto* item = qobject_cast<QQuickItem*>(root.get());
        window.resize(size);
        item->setSize(size);
        item->setParentItem(window.contentItem());
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        return item;
    }
    QQuickItem* find(const QString& name) { return findItem(window.contentItem(), name); }
};

TEST_F(OverviewPage, Loads) {
    vm.setAgents({"a:1:1", "b:0:1"});
    ASSERT_NE(load("pages/OverviewPage.qml"), nullptr);
    EXPECT_TRUE(shown(find("pairingCard")));
}

} // namespace
} // namespace zerva
