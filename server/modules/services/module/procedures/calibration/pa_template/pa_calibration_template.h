// The pressure-advance test print: a one-layer raft and, on it, a grid of 20 numbered
// L-shaped corners, five layers high, corner n printed with the pressure advance
// n × 0.005. The user later names the corner with the cleanest edges.
//
// The generator is a pure function of four numbers (and the job id): it returns the
// whole `mrdq` job (header with times, filament, the 250 × 250 preview as PNG, the
// slicer block; the line types; the start block; the layers; "M2"). It sends nothing
// and reads no settings; the caller writes the job and prints it. Everything is printed
// by the job's tool 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnod::modules::services::calibration::pa_template {

// Fixed-point text with `decimals` decimals, trailing zeros and then a trailing "." cut:
// 5000/0 "5000", 0.5/1 "0.5", 12.300/3 "12.3", 0.0001/3 "0", -0.0001/3 "-0".
std::string formatFloat(double value, int decimals);
// The value rounded half away from zero to 4 decimals, as formatFloat with 4 ("0.01").
std::string formatPressureAdvance(double value);

// The corner grid on a bed of bedX × bedY mm: columns and rows, its width and height
// and its lower-left corner.
struct PaTemplateLayout {
  int columns = 0;
  int rows = 0;
  double width = 0;
  double height = 0;
  double x0 = 0;
  double y0 = 0;
};
PaTemplateLayout paTemplateCornersLayout(double bedX, double bedY);

struct paTemplatePoint {
  double X = 0;
  double Y = 0;
};

// One polyline of the job: its line type, its corner (1 to 20, 0 for the raft), its feed
// rate in mm/min, whether the nozzle retracts and lifts before travelling to it.
struct paTemplatePath {
  int LineType = 0;
  int Corner = 0;
  double Feedrate = 0;
  bool Retract = false;
  std::vector<paTemplatePoint> Points;
};
using paTemplateGroup = std::vector<paTemplatePath>;
using paTemplateLayer = std::vector<paTemplateGroup>;

// The five layers of paths, in drawing order.
std::vector<paTemplateLayer> buildPaTemplatePaths(double lw, double bedX, double bedY);

// The preview's pixels: 250 × 250 grey bytes, row by row, the paths in black on white.
inline constexpr int kPreviewSize = 250;
std::vector<std::uint8_t> renderPaTemplatePreviewPixels(const std::vector<paTemplateLayer>& layers);

// The job text (UTF-8, a line feed after every line). `lw`: line width, mm (the nozzle
// diameter × 1.1); `nt`: the printing tool's slicer nozzle type (header only); bedX,
// bedY: the usable print area, mm. The job id line carries a new random version-4 UUID,
// or `job_id` when one is given (tests).
std::string buildPaCalibrationTemplate(double lw, int nt, double bedX, double bedY);
std::string buildPaCalibrationTemplate(double lw, int nt, double bedX, double bedY, std::string_view job_id);

}  // namespace varnod::modules::services::calibration::pa_template
