// The test prints of the two nozzle-offset calibrations, as job lines in the maker's
// dialect: a header of the slicer's tags and line types (M1109), line-type selections
// (M1105) and the tool change T11. The calibration procedures write the lines to a job
// file and print it like any job; they pass line width 0.55, layer height 0.2 and feed
// rate 2400.
#pragma once

#include <optional>

#include "server/modules/calibration_templates_generator/module/slicing_templates/paths.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

// Flat concentric rounded squares, 2 mm high, printed with the first nozzle at
// (130, 25) and then with the second at (70, 25). `bed_mesh_first` adds an adaptive bed
// mesh of the print's area before printing.
Lines GenerateTwoNozzleCalibrationTemplate(double line_width, double layer_height, double feedrate,
                                           std::optional<bool> bed_mesh_first = std::nullopt);

// Two towers 3 mm high, one per nozzle at (x1, y1) and (x2, y2): a solid pad of two
// layers carrying two walls of arcs.
Lines StallguardGenerateTwoNozzleCalibrationTemplate(double line_width, double layer_height, double feedrate,
                                                     double x1, double y1, double x2, double y2);

// One tower appended to `lines`: its walls are arcs about (arc_x, arc_y) and (arc_x +
// 28, arc_y - 17) with each loop's half size as radius, facing each other across the
// gap; `line_types` selects the outer loops' line type before each.
Lines StallguardappendCalibrationTower(Lines lines, double line_width, double layer_height, double feedrate,
                                       double x, double y, double arc_x, double arc_y, bool line_types);

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
