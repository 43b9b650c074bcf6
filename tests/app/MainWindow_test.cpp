#include "app/support/AppTest.hpp"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace zerva {
namespace {

using MainWindow = test::AppTest;

TEST_F(MainWindow, LoadsOffscreenWithTheAppsTitleAndSize) {
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Zerva/qml/Main.qml")));
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "Zerva");
    EXPECT_EQ(window->minimumSize(), QSize(920, 620));
}

} // namespace
} // namespace zerva
