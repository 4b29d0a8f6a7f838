// The sample CoreXY printer (sim/printer/printer.cfg) as the benchmarks of the G-code
// path run it, and the motion they feed it.
#pragma once

#include <cmath>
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

}  // namespace zelto::testing
