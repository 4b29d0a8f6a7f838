// The records of the slicer link module ("meridan-connect") that its clients read.
#pragma once

#include "common/json.h"

namespace varnod::modules::meridan_connect {

inline constexpr char kModuleName[] = "meridan-connect";

// GET "/ready_for_print": whether the printer takes jobs from the slicer.
struct ReadyForPrintStatus {
  bool ready_for_print = false;
  JSON_RECORD(ReadyForPrintStatus, ready_for_print)
};

}  // namespace varnod::modules::meridan_connect
