/*
 * Turns segment lengths into filament lengths and angles into points, keeping no state between
 * calls.
 */
#include "server/modules/calibration_templates_generator/module/utils/utils.h"

#include <cmath>

namespace varnod::modules::calibration_templates_generator::utils {

double CalculateExtrusion(double x1, double y1, double x2, double y2, double line_width, double layer_height,
                          double /*feedrate*/) {
  // A 10 mm line of 0.55 × 0.2 holds 1.1 mm³, so about 0.4573 mm of filament.
  return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1)) * line_width * layer_height / kFilamentArea;
}

geometry::Point2D GetArcPosition(double cx, double cy, double radius, double angle) {
  return {cx + std::cos(angle) * radius, cy + std::sin(angle) * radius};
}

std::vector<geometry::Point2D> CreateCircleArc(double cx, double cy, double radius, double start, double end,
                                               int count) {
  std::vector<geometry::Point2D> points;
  if (count <= 0) return points;
  // Handled apart because the step below would divide by zero.
  if (count == 1) return {GetArcPosition(cx, cy, radius, start)};
  points.reserve(static_cast<std::size_t>(count));
  // Signed and never wrapped: an `end` below `start` runs clockwise, so 170° to -170° passes
  // through 0°, the long way.
  const double step = (end - start) / (count - 1);
  for (int k = 0; k < count; ++k) points.push_back(GetArcPosition(cx, cy, radius, start + step * k));
  return points;
}

}  // namespace varnod::modules::calibration_templates_generator::utils
