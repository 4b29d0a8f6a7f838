// The records of the slicer link module ("meridan-connect") that its clients read.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace varnod::modules::meridan_connect {

inline constexpr char kModuleName[] = "meridan-connect";

// GET "/": the module's state and the printer's name on the link.
struct Status {
  std::uint8_t status = 0;  // always 1
  std::string printer_name;
  bool ready_for_print = false;
  JSON_RECORD(Status, status, printer_name, ready_for_print)
};

// GET "/ready_for_print": whether the printer takes jobs from the slicer.
struct ReadyForPrintStatus {
  bool ready_for_print = false;
  JSON_RECORD(ReadyForPrintStatus, ready_for_print)
};

// PUT "/ready_for_print"; the member is required.
struct SetReadyForPrintRequest {
  bool ready_for_print = false;
  JSON_RECORD(SetReadyForPrintRequest, ready_for_print)
};

// PUT "/updating" answers with it.
struct UpdateStatus {
  bool updating = false;
  JSON_RECORD(UpdateStatus, updating)
};

// PUT "/updating"; the member is required.
struct SetUpdateStatusRequest {
  bool updating = false;
  JSON_RECORD(SetUpdateStatusRequest, updating)
};

}  // namespace varnod::modules::meridan_connect
