// What the print benchmarks share: the sample printer with the board's commands going
// to a file, and a stream of short extruding G1 segments.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e {

// The sample CoreXY printer, its board writing to a file; cold extrusion allowed (no
// temperatures are read without a board).
inline std::string BenchConfig() {
  std::ifstream in(SAMPLE_CONFIG);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const auto replace = [&](const std::string& prefix, const std::string& line) {
    const auto at = text.find("\n" + prefix);
    if (at != std::string::npos) text.replace(at + 1, text.find('\n', at + 1) - at - 1, line);
  };
  replace("serial: ", "serial: /dev/null");
  replace("min_extrude_temp: ", "min_extrude_temp: 0");
  return text;
}

// `count` G1 lines of 0.2 mm around a circle of radius 40 about (110, 110), each
// extruding 0.01 mm, starting after segment `first`.
inline std::string Segments(long first, int count) {
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * 40);
  char line[96];
  for (int i = 1; i <= count; ++i) {
    const double a = static_cast<double>(first + i) * 0.2 / 40.0;
    std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E0.0100 F6000\n", 110 + 40 * std::cos(a), 110 + 40 * std::sin(a));
    out += line;
  }
  return out;
}

}  // namespace e2e
