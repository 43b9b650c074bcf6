/*
 * Serves QML the shared animation timings; one flag zeroes both durations, while the eased values
 * are computed from the progress alone.
 */
#include "app/qml/ZervaMotion.hpp"

#include "app/presenters/Motion.hpp"

#include <algorithm>

namespace zerva {
namespace {

qreal eased(const std::array<double, 4>& points, qreal progress) {
    // Progress outside the range is pinned, so -0.2 eases like 0 and 1.3 like 1.
    return motion::easingCurve(points).valueForProgress(std::clamp<qreal>(progress, 0, 1));
}

} // namespace

void ZervaMotion::setAnimated(bool on) {
    if (on == animated_) return;
    animated_ = on;
    emit animatedChanged();
}

int ZervaMotion::fadeDuration() const { return animated_ ? motion::kFadeMilliseconds : 0; }
int ZervaMotion::snappyDuration() const { return animated_ ? motion::kSnappyMilliseconds : 0; }
qreal ZervaMotion::fade(qreal progress) const { return eased(motion::kFadeBezier, progress); }
qreal ZervaMotion::snappy(qreal progress) const { return eased(motion::kSnappyBezier, progress); }

} // namespace zerva
