// The paths the calibration prints are made of, as G-code lines: each begins with
// "G92 E0" and then moves "G1 X%f Y%f E%f F%f" with absolute E growing from 0 by the
// filament of each segment; the first move travels to the start without extruding.
#pragma once

#include <string>
#include <vector>

namespace varnod::modules::calibration_templates_generator::slicing_templates {

using Lines = std::vector<std::string>;

// The rectangle of `width` × `height` about (cx, cy), clockwise from the top-left corner
// and back to it: six lines.
Lines GCodeRect(double cx, double cy, double width, double height, double line_width, double layer_height,
                double feedrate);

// The same with corners of `radius`, each laid as points 0.1 mm of the larger half-side
// apart; a negative radius gives the square-cornered rectangle.
Lines GCodeRoundedRect(double cx, double cy, double width, double height, double radius, double line_width,
                       double layer_height, double feedrate);

// The shorter arc about (cx, cy) from the angle of (x1, y1) to that of (x2, y2), on the
// mean of their radii, with points at most 0.1 mm apart; `closed` starts at the centre
// and returns there.
Lines GCodeArcBetweenPointsFromCenter(double cx, double cy, double x1, double y1, double x2, double y2, bool closed,
                                      double line_width, double layer_height, double feedrate);

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
