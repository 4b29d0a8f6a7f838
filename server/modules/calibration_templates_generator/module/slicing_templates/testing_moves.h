// Reads the calibration paths back: the moves "G1 X Y E F" of a list of lines, and the
// paths the list is made of (each begins with "G92 E0").
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/modules/calibration_templates_generator/module/slicing_templates/paths.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates::testing {

struct Move {
  double x = 0, y = 0, e = 0, f = 0;
};

inline std::optional<Move> ReadMove(const std::string& line) {
  Move m;
  int used = 0;
  if (std::sscanf(line.c_str(), "G1 X%lf Y%lf E%lf F%lf%n", &m.x, &m.y, &m.e, &m.f, &used) != 4 ||
      static_cast<std::size_t>(used) != line.size()) {
    return std::nullopt;
  }
  return m;
}

// Every line after "G92 E0" must be a move; a path ends where a line is not.
inline std::vector<std::vector<Move>> Paths(const Lines& lines, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::vector<std::vector<Move>> out;
  bool in_path = false;
  for (std::size_t i = from; i < lines.size() && i < to; ++i) {
    if (lines[i] == "G92 E0") {
      out.emplace_back();
      in_path = true;
      continue;
    }
    auto move = ReadMove(lines[i]);
    if (!move) {
      in_path = false;
      continue;
    }
    if (in_path) out.back().push_back(*move);
  }
  return out;
}

}  // namespace varnod::modules::calibration_templates_generator::slicing_templates::testing
