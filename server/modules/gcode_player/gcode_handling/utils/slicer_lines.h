// Job lines as a slicer writes them, for the interpreter's benchmarks: perimeters and
// infill with extrusion and three decimals, a retraction before and after each travel,
// and, with `layers`, a layer comment and a fan change every 5000 lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace varnod::modules::gcode_handling {

inline std::vector<std::string> SlicerLines(int count, bool layers) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  char buf[96];
  double e = 0;
  for (int i = 0; i < count; ++i) {
    const double x = 20 + (i % 1800) * 0.097, y = 35 + (i % 1300) * 0.113;
    if (layers && i % 5000 == 0) {
      std::snprintf(buf, sizeof buf, ";LAYER_CHANGE");
    } else if (layers && i % 5000 == 1) {
      std::snprintf(buf, sizeof buf, "M106 S%d", 128 + i % 100);
    } else if (i % 50 == 0) {
      std::snprintf(buf, sizeof buf, "G1 E-0.8 F2100");
    } else if (i % 50 == 1) {
      std::snprintf(buf, sizeof buf, "G0 F9000 X%.3f Y%.3f", x, y);
    } else if (i % 50 == 2) {
      std::snprintf(buf, sizeof buf, "G1 E0.8 F2100");
    } else {
      e += 0.0337;
      std::snprintf(buf, sizeof buf, "G1 X%.3f Y%.3f E%.5f", x, y, e);
    }
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace varnod::modules::gcode_handling
