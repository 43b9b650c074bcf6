/*
 * Checks that the motion curves match what they stand for: the snappy Bezier is sampled against
 * the spring formula, and the fade must run ahead of linear halfway through. The second test also
 * reads the durations from the QML singleton, with animation on and then off.
 */
#include "app/presenters/Motion.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaMotion.hpp"
#include "app/support/AppTest.hpp"

#include <QQmlEngine>

#include <cmath>

namespace zerva {
namespace {

using Motion = test::AppTest;

TEST_F(Motion, SnappyCurveFollowsTheSpringItStandsFor) {
    const QEasingCurve curve = motion::easingCurve(motion::kSnappyBezier);
    // springPosition takes seconds while the curve takes progress from 0 to 1, so step 20 compares
    // progress 0.5 with the spring at half the duration.
    const double seconds = motion::kSnappyMilliseconds / 1000.0;
    double worst = 0;
    for (int step = 0; step <= 40; ++step) {
        const double t = step / 40.0;
        worst = std::max(worst, std::abs(curve.valueForProgress(t) - motion::springPosition(t * seconds, 0.28, 0.86)));
    }
    EXPECT_LT(worst, 0.03);
    EXPECT_NEAR(motion::springPosition(seconds, 0.28, 0.86), 1.0, 0.01) << "settled when the curve ends";
}

TEST_F(Motion, FadeIsAnEaseOutAndTheSwitchStopsAllAnimation) {
    const QEasingCurve fade = motion::easingCurve(motion::kFadeBezier);
    EXPECT_GT(fade.valueForProgress(0.5), 0.5) << "ease-out runs ahead of linear";
    EXPECT_DOUBLE_EQ(fade.valueForProgress(1.0), 1.0);

    QQmlEngine engine;
    ZervaMotion* motion = moduleSingleton<ZervaMotion>(engine, "ZervaMotion");
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->fadeDuration(), 180);
    EXPECT_EQ(motion->snappyDuration(), 300);
    motion->setAnimated(false);
    EXPECT_EQ(motion->fadeDuration(), 0);
    EXPECT_EQ(motion->snappyDuration(), 0);
}

} // namespace
} // namespace zerva
