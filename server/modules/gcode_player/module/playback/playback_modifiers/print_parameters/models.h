// The records of the print-parameter routes, shared by the modifier and the print
// module's client; header-only, so the client needs nothing of the playback.
#pragma once

#include <string>

#include "common/json.h"

namespace varnod::modules::gcode_player::playback {

inline constexpr char kPlaybackNotActive[] = "GCode playback is not active";
inline constexpr char kInvalidPrintParameterRequest[] = "invalid print parameter request";

// One adjustable parameter (GET "/playback_modifiers/print_parameters").
struct PrintParameter {
  std::string id;
  std::string title;
  std::string unit;
  int value = 0;
  int min = 0;
  int max = 0;
  bool operator==(const PrintParameter&) const = default;
  JSON_RECORD(PrintParameter, id, title, unit, value, min, max)
};

// The body of POST "/playback_modifiers/print_parameters".
struct SetPrintParameter {
  std::string id;
  int value = 0;
  JSON_RECORD(SetPrintParameter, id, value)
};

}  // namespace varnod::modules::gcode_player::playback
