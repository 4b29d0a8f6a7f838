#include <cmath>
#include <string>

#include "common/format.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/header_lines.h"
#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {

namespace {

// The slicer's tags of the print. They are fixed: the calibration reads the print back
// through the metadata analyzer as a two-nozzle job of the maker's printer, whatever
// layer height is printed.
const char* const kTags[] = {
    ";LINES_COUNT_SERVICE=7",       ";TASK_TIME_MERIDAN_0=88",  ";TASK_TIME_MERIDAN_1=69",
    ";TASK_TIME_MERIDAN_2=49",      ";TASK_TIME_MERIDAN_3=35",  ";MERIDAN_S2_K_PRO",
    ";MERIDANX2",                   ";MERIDAN_ACTIVE_SOPLO=3",  ";MERIDAN_SOPLO1_TYPE=2",
    ";MERIDAN_SOPLO2_TYPE=4",       ";MERIDAN_LAYER_HEIGHT=0.2", ";MERIDAN_SUPPORT=1",
    ";FIL_LENGTH_MERIDAN_0=3071.5", ";FIL_LENGTH_MERIDAN_1=120", ";PAUSE_MERIDAN_LAYER=42",
    ";LINES_COUNT_IMAGE=83",        ";MERIDAN_SOLUBLE=1",       ";M1120 T0 R1526 Z1525 E7 P0",
    ";M1120 T1 R0 Z0 E0 P0",        ";M1121 T0 S0 P651.588",    ";M1121 T0 S1 P572",
    ";M1121 T1 S0 P0",
};

constexpr char kExcludeObject[] = "EXCLUDE_OBJECT_DEFINE NAME=%s POLYGON=%s";
constexpr char kBedMesh[] =
    "BED_MESH_CALIBRATE ADAPTIVE=1 ADAPTIVE_MARGIN=0.5 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
    "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=10 SAMPLES_RESULT=average";

void Append(Lines& to, const Lines& from) { to.insert(to.end(), from.begin(), from.end()); }

// One nozzle's part: layer after layer of concentric rounded squares about (cx, 25),
// each a line width inside the previous one. The first layer is a wide base; on the
// others the nozzle stands aside at (cx - 4, 25) for two seconds before the next layer.
void AppendNozzle(Lines& out, double cx, bool first_nozzle, double w, double h, double feedrate) {
  const int layers = static_cast<int>(2 / h);
  const int upper_loops = static_cast<int>(std::floor((8 - w / 2) / w * 0.5));
  const int base_loops = static_cast<int>(std::floor((24.5 - w / 2) / w * 0.5));
  const double base_radius = (base_loops - upper_loops) * w + 1;
  for (int i = 0; i < layers; ++i) {
    const double z = i * h + h;
    out.push_back(first_nozzle ? common::Sprintf("G0 Z%f", z) : common::Sprintf("G0 Z%f F480", z));
    const int loops = i == 0 ? base_loops : upper_loops;
    const double side = i == 0 ? 24.5 : 8;
    const double radius = i == 0 ? base_radius : 1;
    for (int j = 0; j <= loops; ++j) {
      if (first_nozzle) out.push_back(j == 0 ? "M1105 S0" : "M1105 S2");
      const double s = side - w / 2 - 2 * w * j;
      Append(out, GCodeRoundedRect(cx, 25, s, s, radius - w / 2 - w * j, w, h, feedrate));
    }
    if (i > 0) {
      out.push_back(common::Sprintf("G0 X%d Y25 Z%f F6000", static_cast<int>(cx) - 4, z));
      out.push_back("G4 P2000");
      out.push_back(common::Sprintf("G0 Z%f F6000", z + 0.2));
    }
  }
}

}  // namespace

Lines GenerateTwoNozzleCalibrationTemplate(double line_width, double layer_height, double feedrate,
                                           std::optional<bool> bed_mesh_first) {
  Lines out(std::begin(kTags), std::end(kTags));
  Append(out, LineTypeDefinitions(LineTypeTable::kTwoNozzles));
  for (const std::string& line : StartSequence()) {
    out.push_back(line);
    if (line == "M82" && bed_mesh_first.value_or(false)) {
      out.push_back(common::Sprintf(kExcludeObject, "dravik_nozzle_alignment", "[[55,10],[145,10],[145,40],[55,40]]"));
      out.push_back(kBedMesh);
    }
  }
  AppendNozzle(out, 130, true, line_width, layer_height, feedrate);
  Append(out, {"G92 E0", "G0 Y125 F6000", "G0 E-5 F150", "G0 Z30 F500", "M400", "T11", "G0 X70 Y25 F6000"});
  AppendNozzle(out, 70, false, line_width, layer_height, feedrate);
  Append(out, {"G92 E0", "G0 Y125 F6000", "G0 E-5 F150", "M400"});
  return out;
}

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
