/*
 * Turns an arc, given by its centre and two end points, into a chain of short extruded moves. When
 * closed, the path also runs from the centre to the arc and back, outlining a sector.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/modules/calibration_templates_generator/module/slicing_templates/path_writer.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/paths.h"
#include "server/modules/calibration_templates_generator/module/utils/utils.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

using geometry::Point2D;

Lines GCodeArcBetweenPointsFromCenter(double cx, double cy, double x1, double y1, double x2, double y2, bool closed,
                                      double line_width, double layer_height, double feedrate) {
  constexpr double pi = std::numbers::pi;
  // The mean of both distances: end points unequally far from the centre are not met exactly.
  const double radius = (std::hypot(x1 - cx, y1 - cy) + std::hypot(x2 - cx, y2 - cy)) / 2;
  const double a1 = std::atan2(y1 - cy, x1 - cx);
  double delta = std::atan2(y2 - cy, x2 - cx) - a1;
  // Wraps the sweep into -pi to pi, so the arc takes the shorter way round. From 230° to 75°,
  // atan2 gives -130° and 75°; the difference of 205° becomes -155°, a clockwise arc.
  if (delta > pi) delta -= 2 * pi;
  if (delta < -pi) delta += 2 * pi;
  const int n = std::max(2, static_cast<int>(std::ceil(std::fabs(delta) * radius / 0.1)) + 1);
  Lines out;
  out.reserve(static_cast<std::size_t>(n + 3));
  PathWriter path(out, line_width, layer_height, feedrate);
  const Point2D centre{cx, cy};
  if (closed) path.Travel(centre);
  const std::vector<Point2D> points = utils::CreateCircleArc(cx, cy, radius, a1, a1 + delta, n);
  path.Travel(points.front());
  for (std::size_t k = 1; k < points.size(); ++k) path.Extrude(points[k]);
  if (closed) path.Extrude(centre);
  return out;
}

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
