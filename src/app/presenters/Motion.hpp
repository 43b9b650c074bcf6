#pragma once
// The two shared animations as Qt Quick can run them: `fade`, an ease-out over 180 ms, and `snappy`, a
// spring (response 0.28 s, damping fraction 0.86) drawn as a cubic Bézier over 300 ms, by which time the
// spring has settled to within half a percent.
#include <QEasingCurve>
#include <QPointF>

#include <array>

namespace zerva::motion {

inline constexpr int kFadeMilliseconds = 180;
inline constexpr int kSnappyMilliseconds = 300;
// Control points (x1, y1, x2, y2) of the curves from (0, 0) to (1, 1).
inline constexpr std::array<double, 4> kFadeBezier = {0.0, 0.0, 0.58, 1.0};
inline constexpr std::array<double, 4> kSnappyBezier = {0.30, 0.35, 0.15, 1.05};

// The cubic Bézier from (0, 0) to (1, 1) through the two control points.
QEasingCurve easingCurve(const std::array<double, 4>& controlPoints);

// Position of a spring released at 0 towards 1, at `seconds` after release.
double springPosition(double seconds, double response, double dampingFraction);

} // namespace zerva::motion
