#include <cmath>
#include <utility>

#include "common/format.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/header_lines.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

namespace {

void Append(Lines& to, Lines from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

Lines StallguardappendCalibrationTower(Lines lines, double w, double h, double feedrate, double x, double y,
                                       double arc_x, double arc_y, bool line_types) {
  const int layers = static_cast<int>(3 / h);
  const int pad_loops = static_cast<int>(std::floor(30 / w * 0.5));
  const int wall_loops = static_cast<int>(std::floor((24 - w / 2) / w * 0.5));
  for (int i = 0; i < layers; ++i) {
    const double z = i * h + h;
    lines.push_back(common::Sprintf("G0 Z%f", z));
    const bool pad = i < 2;
    const int loops = pad ? pad_loops : wall_loops;
    const double base = pad ? 30 : 24;
    // The walls' arcs are laid after the layer's line-type selections: first every arc
    // of the wall about the arc centre, then every arc of the second wall.
    Lines wall_a, wall_b;
    for (int j = 0; j <= loops; ++j) {
      const int v = i % 2 == 0 ? j : loops - j;
      // Above the first wall layer only the outer loops stand: the walls are thin.
      if (i >= 3 && loops - v < 15) continue;
      if (line_types) lines.push_back(v == 0 ? "M1105 S0" : "M1105 S2");
      const double s = base - w / 2 - 2 * w * v;
      const double half = s / 2;
      if (pad) {
        Append(lines, GCodeRoundedRect(arc_x + 16, arc_y - 11, s, s, 3 - v * w, w, h, feedrate));
        continue;
      }
      // The direction alternates from loop to loop and from layer to layer.
      const bool forward = (v + i) % 2 == 1;
      std::pair<double, double> a0{x, y - half}, a1{x + half, y};
      std::pair<double, double> b0{x + 24 - half, y - 15}, b1{x + 24, y - 13 + half};
      if (!forward) {
        std::swap(a0, a1);
        std::swap(b0, b1);
      }
      Append(wall_a, GCodeArcBetweenPointsFromCenter(arc_x, arc_y, a0.first, a0.second, a1.first, a1.second, false,
                                                     w, h, feedrate));
      Append(wall_b, GCodeArcBetweenPointsFromCenter(x + 28, y - 17, b0.first, b0.second, b1.first, b1.second, false,
                                                     w, h, feedrate));
    }
    Append(lines, std::move(wall_a));
    Append(lines, std::move(wall_b));
  }
  return lines;
}

Lines StallguardGenerateTwoNozzleCalibrationTemplate(double line_width, double layer_height, double feedrate,
                                                     double x1, double y1, double x2, double y2) {
  Lines out = {";MERIDAN_S2_K_PRO",
               ";MERIDANX2",
               ";MERIDAN_ACTIVE_SOPLO=3",
               ";MERIDAN_SOPLO1_TYPE=2",
               ";MERIDAN_SOPLO2_TYPE=4",
               common::Sprintf(";MERIDAN_LAYER_HEIGHT=%g", layer_height),
               ";MERIDAN_SUPPORT=0",
               ";MERIDAN_SOLUBLE=0"};
  Append(out, LineTypeDefinitions(LineTypeTable::kTowers));
  Append(out, StartSequence());
  out = StallguardappendCalibrationTower(std::move(out), line_width, layer_height, feedrate, x1, y1, x1 - 4, y1 + 4,
                                         true);
  Append(out, {"G92 E0", "G0 E-0.5 F150", "M400", "T11"});
  out = StallguardappendCalibrationTower(std::move(out), line_width, layer_height, feedrate, x2, y2, x2 - 4, y2 + 4,
                                         true);
  Append(out, {"G92 E0", "G0 E-0.5 F150", "M400"});
  return out;
}

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
