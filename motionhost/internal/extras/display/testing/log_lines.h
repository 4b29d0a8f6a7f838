// The log lines written while a test runs, for the display and menu tests that check
// what a failing layout or menu logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::display::testing {

class LogLines final : public logging::Writer {
 public:
  void Write(std::string_view text) override { lines.emplace_back(text); }
  // The lines that contain `needle`.
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

}  // namespace zelto::extras::display::testing
