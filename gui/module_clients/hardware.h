// What the touchscreen reads of the motion-host state module ("hw-interaction-module")
// beyond the heaters and the tools of its client: the printer hardware model, the motion
// host's object names and their status maps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"

namespace varnod::gui::module_clients {

// The printer model from its JSON form ("/printer"): the type, the print volume, the
// tool heads with their tools (so tools map to heads) and the filament controls, which
// is what the screens read of it. Other parts keep their defaults.
hwdata::Printer PrinterFromJson(const common::Json& j);

// Motion-host object name -> its status map.
using ObjectStates = std::map<std::string, common::Json>;

struct HardwareClient {
  int port = 0;

  static HardwareClient Resolved();

  // GET "/printer".
  common::Result<hwdata::Printer> GetPrinter() const;
  // GET "/objects": the motion host's object names (the strings of its "objects" list).
  common::Result<std::vector<std::string>> GetObjectNames() const;
  // PUT "/objects" with {"objects": names}: the query's result ("status" maps each name
  // to its status).
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) const;
  // Every object's status, or none when a step fails or the motion host lists nothing.
  std::optional<ObjectStates> GetImmediateZeltoState() const;
};

}  // namespace varnod::gui::module_clients
