// The sample CoreXY printer (sim/printer/printer.cfg) as the benchmarks of the G-code
// path run it, and the motion they feed it.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace zelto::testing {

// The configuration at `path` with the board's serial line on /dev/null (its commands
// go to a file) and cold extrusion allowed (no temperature is read without a board),
// then `extra`.
inline std::string SamplePrinterConfig(const std::string& path, const std::string& extra = "") {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const auto replace = [&](const std::string& prefix, const std::string& line) {
    const auto at = text.find("\n" + prefix);
    if (at != std::string::npos) text.replace(at + 1, text.find('\n', at + 1) - at - 1, line);
  };
  replace("serial: ", "serial: /dev/null");
  replace("min_extrude_temp: ", "min_extrude_temp: 0");
  return text + extra;
}

// Point i of a stream of 0.2 mm segments around a circle of radius 40 about (110, 110).
inline std::pair<double, double> CirclePoint(long i) {
  const double a = static_cast<double>(i) * 0.2 / 40.0;
  return {110 + 40 * std::cos(a), 110 + 40 * std::sin(a)};
}

// `count` moves of 0.2 mm around a circle of radius 40 about (110, 110), after move
// `first`, as G1 lines with `params` parameters (X, Y, E, F, Z in this order of
// addition; Z stays at the layer's height), or as G0 lines with `params` 2.
inline std::string Segments(long first, int count, int params = 4, const char* word = "G1") {
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * 48);
  char line[128];
  for (int i = 1; i <= count; ++i) {
    const auto [x, y] = CirclePoint(first + i);
    int n = std::snprintf(line, sizeof line, "%s", word);
    if (params >= 1) n += std::snprintf(line + n, sizeof line - n, " X%.3f", x);
    if (params >= 2) n += std::snprintf(line + n, sizeof line - n, " Y%.3f", y);
    if (params >= 5) n += std::snprintf(line + n, sizeof line - n, " Z0.300");
    if (params >= 3) n += std::snprintf(line + n, sizeof line - n, " E0.0100");
    if (params >= 4) n += std::snprintf(line + n, sizeof line - n, " F6000");
    out.append(line, static_cast<std::size_t>(n));
    out += '\n';
  }
  return out;
}

}  // namespace zelto::testing
