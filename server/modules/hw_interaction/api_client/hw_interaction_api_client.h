// The client of the motion-host state module ("hw-interaction-module"): how the rest of
// the server reads heater state, motion-host objects, the homed axes, the tool-head
// position and the velocity limits. It is the printer action library's motion-host
// state service, so the playback hands it to the library as it is.
//
// The simulation worker of the print-time calculator binds replacement functions
// (`queryObjects`, `heaters`), so the same client reads the simulated printer instead.
// Every other operation is one GenericRequest on the module's port.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/hw_interaction/models/models.h"

namespace varnod::modules::hw_interaction {

class HwInteractionApiClient final : public gcode_handling::services::HwInteractionApiClient {
 public:
  using QueryObjectsFunc = std::function<common::Result<common::Json>(const std::vector<std::string>&)>;
  using HeatersFunc = std::function<common::Result<HeatersData>()>;

  explicit HwInteractionApiClient(int port = 0) : port(port) {}

  int port = 0;  // 0: not resolved; every request fails with "port never got resolved"
  QueryObjectsFunc queryObjects;
  HeatersFunc heaters;

  // Looks the module up through the resolver.
  void Resolve();
  bool IsAvailable() const { return port != 0; }

  // The heater cache: only heaters whose state is known have an entry.
  common::Result<HeatersData> GetHeatersState() override;
  common::Result<std::vector<PrinterToolResponse>> GetTools();
  // The hardware model in its JSON form.
  common::Result<common::Json> GetPrinterStaticData();
  // The hardware model read back from that form (PrinterFromJson).
  common::Result<hwdata::Printer> GetPrinter();
  // The motion host's objects query result as it is: {"eventtime", "status": {name: fields}}.
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override;
  // {"objects": [names]}.
  common::Result<common::Json> GetObjectsList();
  // Every motion-host object's status at once; nothing on any failure.
  std::optional<common::Json> GetImmediateZeltoState();
  // The tool head's velocity limits; missing fields read 0, fields of the wrong type
  // are an error.
  common::Result<VelocityData> GetVelocityParams();
};

// The hardware model from its JSON form ("/printer"): the type, the print volume, the
// tool heads with their tools (so tools map to heads), the filament controls and the
// chamber, which is what the touchscreen reads of it. Other parts keep their defaults,
// and so does any part of the wrong shape.
hwdata::Printer PrinterFromJson(const common::Json& j);

}  // namespace varnod::modules::hw_interaction
