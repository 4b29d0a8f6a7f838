// Writes one path: "G92 E0", then each move with the filament laid since the path began.
#pragma once

#include <string>
#include <vector>

#include "server/core/geometry/points.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/paths.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

class PathWriter {
 public:
  PathWriter(Lines& out, double line_width, double layer_height, double feedrate);
  // A move that lays no filament.
  void Travel(geometry::Point2D to);
  // A move that lays the line from the previous point.
  void Extrude(geometry::Point2D to);

 private:
  void Move(geometry::Point2D to);

  Lines& out_;
  double line_width_, layer_height_, feedrate_;
  double e_ = 0;
  geometry::Point2D at_;
};

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
