// The records of the storage access module ("storage-access").
#pragma once

#include <cstdint>

#include "common/json.h"

namespace varnod::modules::storage_access {

inline constexpr char kModuleName[] = "storage-access";

// A tool's slicer-link nozzle type: 0 is 0.15 mm, 1 0.3, 2 0.5, 3 0.4, 4 0.8.
struct NozzleSetting {
  std::int64_t tool = 0;
  std::int64_t nozzle_type = 0;
  bool operator==(const NozzleSetting&) const = default;
  JSON_RECORD(NozzleSetting, tool, nozzle_type)
};

// A chamber fan speed in percent for the next print's start.
struct GCodeFanSpeed {
  double value = 0;
  JSON_RECORD(GCodeFanSpeed, value)
};

}  // namespace varnod::modules::storage_access
