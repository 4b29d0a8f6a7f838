#include <cmath>
#include <numbers>
#include <utility>

#include "common/format.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/header_lines.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

namespace {

// The second wall's centre from the first's.
constexpr double kSecondWallX = 28;
constexpr double kSecondWallY = -17;
// Where each wall's arc runs about its centre, degrees counterclockwise from +X, from
// its lower end to its upper one: the parts of the circles that face each other across
// the gap and stand on the pad. The measurement's diagonal scan climbs the gap from
// below, first along the first wall alone, then between both walls, where it meets the
// second wall from about 225° on.
constexpr double kFirstWallFrom = -85;
constexpr double kFirstWallTo = 20;
constexpr double kSecondWallFrom = 230;
constexpr double kSecondWallTo = 75;

void Append(Lines& to, Lines from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// The tower's own centre (x, y) places nothing beyond what the arc centre does: the
// template passes the arc centre 4 left of and 4 above it.
Lines StallguardappendCalibrationTower(Lines lines, double w, double h, double feedrate, [[maybe_unused]] double x,
                                       [[maybe_unused]] double y, double arc_x, double arc_y, bool line_types) {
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
      // Each wall is an arc of the loop's circle (radius `half`): the first about the arc
      // centre, the second about the point 28 right of and 17 below it. The measurement
      // fits circles of the outer loop's radius about exactly these centres, so every
      // point of an arc lies on its circle. Each arc runs from its lower end up, or the
      // other way round: the direction alternates from loop to loop and from layer to
      // layer.
      const bool forward = (v + i) % 2 == 1;
      const double bx = arc_x + kSecondWallX, by = arc_y + kSecondWallY;
      const auto on = [half](double cx, double cy, double degrees) {
        const double angle = degrees * std::numbers::pi / 180;
        return std::pair<double, double>{cx + half * std::cos(angle), cy + half * std::sin(angle)};
      };
      std::pair<double, double> a0 = on(arc_x, arc_y, kFirstWallFrom), a1 = on(arc_x, arc_y, kFirstWallTo);
      std::pair<double, double> b0 = on(bx, by, kSecondWallFrom), b1 = on(bx, by, kSecondWallTo);
      if (!forward) {
        std::swap(a0, a1);
        std::swap(b0, b1);
      }
      Append(wall_a, GCodeArcBetweenPointsFromCenter(arc_x, arc_y, a0.first, a0.second, a1.first, a1.second, false,
                                                     w, h, feedrate));
      Append(wall_b, GCodeArcBetweenPointsFromCenter(bx, by, b0.first, b0.second, b1.first, b1.second, false, w, h,
                                                     feedrate));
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
