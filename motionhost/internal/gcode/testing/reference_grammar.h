// The line grammar written the plain way, word by word over owned texts: the oracle
// that the tests and the fuzz target hold the in-place parser of GCodeCommand to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/gcode/command.h"

namespace zelto::gcode::testing {

inline ParsedLine ReferenceParseLine(std::string_view line) {
  ParsedLine out;
  out.commandline = std::string(TrimSpace(line));
  std::string_view cl = out.commandline;
  const std::string parse = ToUpper(cl.substr(0, cl.find(';')));
  const std::vector<std::string> parts = SplitCaptured(parse);
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to && i < parts.size(); ++i) s += parts[i];
    return std::string(TrimSpace(s));
  };
  out.command = parts.size() >= 2 && parts[0] + parts[1] == "N" ? joined(3, 5) : joined(0, 3);
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) out.params[parts[i]] = std::string(TrimSpace(parts[i + 1]));
  return out;
}

}  // namespace zelto::gcode::testing
