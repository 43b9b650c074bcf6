// The control gallery rendered offscreen in both schemes, written as PNG files beside the test program
// (gallery/zerva_controls_light.png, ..._dark.png) for review, and checked by sampled pixels.
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/qml/ZervaModule.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/support/AppTest.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zerva {
namespace {

using Gallery = test::AppTest;

struct Shot {
    QImage image;
    QPointF primary;  // centre-left of the header's primary button fill
    QPointF tinted;   // inside the tinted button's fill
    QPointF card;     // inside the elevated card, clear of its text
    QPointF belowCard;
};

Shot render(bool dark) {
    QQmlEngine engine;
    prepareQmlEngine(engine);
    moduleSingleton<ZervaPaper>(engine, "ZervaPaper")->setDark(dark);
    moduleSingleton<ZervaMotion>(engine, "ZervaMotion")->setAnimated(false);
    moduleSingleton<ZervaAgentIcons>(engine, "ZervaAgentIcons")->setUseNativeLogos(false);
    QQmlComponent component(&engine, QUrl("qrc:/Zerva/qml/gallery/ControlGallery.qml"));
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
    if (!root) {
        ADD_FAILURE() << component.errorString().toStdString();
        return {};
    }
    QQuickWindow window;
    window.resize(int(root->width()), int(root->height()));
    root->setParentItem(window.contentItem());
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto centre = [&](const char* name, qreal fx, qreal fy) {
        QQuickItem* item = root->findChild<QQuickItem*>(name);
        if (item == nullptr) {
            ADD_FAILURE() << "no " << name;
            return QPointF();
        }
        return item->mapToScene(QPointF(item->width() * fx, item->height() * fy));
    };
    Shot shot;
    shot.primary = centre("galleryPrimary", 0.1, 0.5);
    shot.tinted = centre("galleryTinted", 0.08, 0.5);
    shot.card = centre("galleryCard", 0.95, 0.08);
    shot.belowCard = centre("galleryCard", 0.5, 1.0) + QPointF(0, 3);
    shot.image = window.grabWindow();
    root.reset();
    return shot;
}

QColor at(const QImage& image, QPointF point) { return image.pixelColor(point.toPoint()); }

int distance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

TEST_F(Gallery, RendersBothSchemesOffscreen) {
    // Beside the test program, wherever it is run from.
    QDir out(QDir(QCoreApplication::applicationDirPath()).filePath("gallery"));
    ASSERT_TRUE(out.mkpath("."));
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const Shot shot = render(dark);
        ASSERT_FALSE(shot.image.isNull());
        EXPECT_EQ(shot.image.size() / shot.image.devicePixelRatio(), QSize(760, 640));
        ASSERT_TRUE(shot.image.save(out.filePath(dark ? "zerva_controls_dark.png" : "zerva_controls_light.png")));

        const QImage& image = shot.image;
        const QColor paper = dark ? QColor("#111113") : QColor("#F4F5F7");
        // Bottom-left corner: far from both glows in light, flat paper in dark.
        EXPECT_LE(distance(at(image, QPointF(2, image.height() - 2)), paper), dark ? 0 : 6);
        // Light: the top glow brightens towards (220, 228, 236) blended over the paper only slightly, so
        // the top centre differs from the paper; dark has no glow.
        const QColor topCentre = at(image, QPointF(image.width() / 2.0, 1));
        if (dark)
            EXPECT_EQ(distance(topCentre, paper), 0);
        else
            EXPECT_GT(distance(topCentre, paper), 3);
        EXPECT_LE(distance(at(image, shot.primary), dark ? QColor("#7CA4C4") : QColor("#2C587C")), 6);
        EXPECT_LE(distance(at(image, shot.tinted), dark ? QColor("#F07575") : QColor("#C93B3B")), 6);
        const QColor surface = dark ? QColor("#1C1C1F") : QColor("#FFFFFF");
        EXPECT_LE(distance(at(image, shot.card), surface), 12);
        // The elevated card's shadow darkens the paper just below it.
        EXPECT_LT(at(image, shot.belowCard).lightness(), at(image, QPointF(2, image.height() - 2)).lightness() + (dark ? 1 : 0));
    }
}

} // namespace
} // namespace zerva
