// The yardstick of the G-code benchmarks: a line cut into its words at blanks, without
// copying them.
#pragma once

#include <string_view>
#include <vector>

namespace zelto::gcode::testing {

// The words of `line` replace the contents of `words`; their number.
inline std::size_t SplitWords(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  while (!line.empty()) {
    const std::size_t sp = line.find(' ');
    if (sp != 0) words.push_back(line.substr(0, sp));
    line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
  }
  return words.size();
}

}  // namespace zelto::gcode::testing
