// The records of the power-loss restore module ("power-restore") that the touchscreen
// reads.
#pragma once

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

}  // namespace varnod::modules::power_restore
