/*
 * Writes paths as G1 moves and builds closed rectangles, plain or rounded, on top of that writer.
 * The writer carries the current point and the filament total from move to move, so a path begins
 * with a Travel to its first point and extrudes from there.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/format.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/path_writer.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/paths.h"
#include "server/modules/calibration_templates_generator/module/utils/utils.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

using geometry::Point2D;

PathWriter::PathWriter(Lines& out, double line_width, double layer_height, double feedrate)
    : out_(out), line_width_(line_width), layer_height_(layer_height), feedrate_(feedrate) {
  // Zeroes the printer's extruder position to match e_, which starts at 0: the E values are totals
  // since this line, not amounts per move.
  out_.push_back("G92 E0");
}

void PathWriter::Travel(Point2D to) { Move(to); }

void PathWriter::Extrude(Point2D to) {
  // Must come before Move, which overwrites at_ with the new point and would leave a length of
  // zero.
  e_ += utils::CalculateExtrusion(at_.X, at_.Y, to.X, to.Y, line_width_, layer_height_, feedrate_);
  Move(to);
}

void PathWriter::Move(Point2D to) {
  out_.push_back(common::Sprintf("G1 X%f Y%f E%f F%f", to.X, to.Y, e_, feedrate_));
  at_ = to;
}

Lines GCodeRect(double cx, double cy, double width, double height, double line_width, double layer_height,
                double feedrate) {
  Lines out;
  out.reserve(6);
  PathWriter path(out, line_width, layer_height, feedrate);
  const double l = cx - width / 2, r = cx + width / 2, t = cy + height / 2, b = cy - height / 2;
  path.Travel({l, t});
  // Clockwise from the top left corner, which is repeated at the end to close the outline.
  for (const Point2D& p : {Point2D{r, t}, Point2D{r, b}, Point2D{l, b}, Point2D{l, t}}) path.Extrude(p);
  return out;
}

Lines GCodeRoundedRect(double cx, double cy, double width, double height, double radius, double line_width,
                       double layer_height, double feedrate) {
  // Inner loops get here when their corner radius is used up: the tower passes 3 - v * w, which is
  // -0.2 for loop 8 at width 0.4.
  if (radius < 0) return GCodeRect(cx, cy, width, height, line_width, layer_height, feedrate);
  constexpr double pi = std::numbers::pi;
  const int n = static_cast<int>((std::max(width, height) / 2 - radius) / 0.1);
  const double l = cx - width / 2, r = cx + width / 2, t = cy + height / 2, b = cy - height / 2;
  const Point2D start{l, t - radius};
  struct Corner {
    Point2D centre;
    double from, to;
  };
  // Clockwise from the left side's upper end, with falling angles. The straight sides need no
  // entries: the first Extrude of a corner draws the line from the end of the corner before.
  const Corner corners[] = {
      {{l + radius, t - radius}, pi, pi / 2},
      {{r - radius, t - radius}, pi / 2, 0},
      {{r - radius, b + radius}, 0, -pi / 2},
      {{l + radius, b + radius}, -pi / 2, -pi},
  };
  Lines out;
  // n is negative when the radius exceeds half the longer side by 0.1 or more, and the cast to an
  // unsigned size would then ask for a huge reserve.
  out.reserve(static_cast<std::size_t>(3 + 4 * std::max(n, 0)));
  PathWriter path(out, line_width, layer_height, feedrate);
  path.Travel(start);
  for (const Corner& c : corners) {
    for (const Point2D& p : utils::CreateCircleArc(c.centre.X, c.centre.Y, radius, c.from, c.to, n)) path.Extrude(p);
  }
  // Draws the left side up from the last corner and closes the outline.
  path.Extrude(start);
  return out;
}

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
