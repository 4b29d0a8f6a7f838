// The arithmetic of the calibration test prints: how much filament a laid line takes,
// and points on a circle. Millimetres and radians.
#pragma once

#include <vector>

#include "server/core/geometry/points.h"

namespace varnod::modules::calibration_templates_generator::utils {

// The cross-section of 1.75 mm filament, mm².
inline constexpr double kFilamentArea = 3.14159265358979323846 * 0.875 * 0.875;

// The filament for a straight line from (x1, y1) to (x2, y2): its volume (length × line
// width × layer height) as a length of filament. The feed rate plays no part.
double CalculateExtrusion(double x1, double y1, double x2, double y2, double line_width, double layer_height,
                          double feedrate);

// The point at `angle` on the circle of `radius` about (cx, cy).
geometry::Point2D GetArcPosition(double cx, double cy, double radius, double angle);

// `count` points from `start` to `end` (both included) at equal angle steps; none for 0,
// the start alone for 1.
std::vector<geometry::Point2D> CreateCircleArc(double cx, double cy, double radius, double start, double end,
                                               int count);

}  // namespace varnod::modules::calibration_templates_generator::utils
