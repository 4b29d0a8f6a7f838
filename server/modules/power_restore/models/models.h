// The records of the power-loss restore module ("power-restore") that the touchscreen
// reads.
#pragma once

#include <cstdint>

#include "common/json.h"

namespace varnod::modules::power_restore {

inline constexpr char kModuleName[] = "power-restore";

// GET "/": whether the restore data has been read, and from where an interrupted job
// can go on (from its height on the model, or from the platform).
struct RestoreStatus {
  bool from_layer = false;
  bool from_model = false;
  bool is_ready = false;
  bool operator==(const RestoreStatus&) const = default;
  JSON_RECORD(RestoreStatus, from_layer, from_model, is_ready)
};

// The motion host's power-loss dump as the module reads it ("powerloss/get_dump"; the
// reply's other members are ignored). The dump keeps only the low 16 bits of the line
// that was being played.
struct PowerLossDump {
  bool valid = false;
  std::uint32_t line_number = 0;  // 1-based; 0: none recorded
  bool operator==(const PowerLossDump&) const = default;
  JSON_RECORD(PowerLossDump, valid, line_number)
};

}  // namespace varnod::modules::power_restore
