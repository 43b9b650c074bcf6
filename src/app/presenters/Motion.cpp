/*
 * Supplies animation math: a Bézier easing curve from two control points, and a spring's position
 * over time.
 */
#include "app/presenters/Motion.hpp"

#include <cmath>
#include <numbers>

namespace zerva::motion {

QEasingCurve easingCurve(const std::array<double, 4>& controlPoints) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(controlPoints[0], controlPoints[1]), QPointF(controlPoints[2], controlPoints[3]),
                                QPointF(1, 1));
    return curve;
}

double springPosition(double seconds, double response, double dampingFraction) {
    const double omega = 2.0 * std::numbers::pi / response;
    const double zeta = dampingFraction;
    const double decay = std::exp(-zeta * omega * seconds);
    // Damping of 1 or more takes the critically damped form, as the formula below would divide by
    // zero at exactly 1. Both start at 0 and settle at 1.
    if (zeta >= 1.0) return 1.0 - decay * (1.0 + omega * seconds);
    const double damped = omega * std::sqrt(1.0 - zeta * zeta);
    return 1.0 - decay * (std::cos(damped * seconds) + zeta * omega / damped * std::sin(damped * seconds));
}

} // namespace zerva::motion
