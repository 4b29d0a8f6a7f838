// Small reads of other modules that the touchscreen makes and that their clients do not
// offer yet: the running procedure's form change id (services), the slicer link's status
// (its printer name), the remaining time of a running job (time-calculator) and the raw
// crash text of the crash handler.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace varnod::gui::module_clients {

// GET "/current_change_id" of "services": the change id, or the error (410 while no
// procedure runs, 425 while its first form is not ready).
common::Result<std::int64_t> GetCurrentChangeId(int services_port);

// GET "/" of "meridan-connect".
struct SlicerLinkStatus {
  int status = 0;
  std::string printer_name;
  bool ready_for_print = false;
  JSON_RECORD(SlicerLinkStatus, status, printer_name, ready_for_print)
};
common::Result<SlicerLinkStatus> GetSlicerLinkStatus(int port);

// POST "/calculate_duration_beyond_readingId" of "time-calculator" with the reading id as
// a JSON string, "?cache_key=" and the escaped key appended when the key is not empty:
// the session id.
common::Result<std::string> CalculatePrintTimeBeyondReadingIDWithCacheKey(int port, const std::string& reading_id,
                                                                          const std::string& cache_key);

// GET "/" of the crash handler: the raw crash text (a JSON string); an error while none is
// recorded (204) or when the handler cannot be reached.
common::Result<std::string> GetCrashText(int port);

}  // namespace varnod::gui::module_clients
