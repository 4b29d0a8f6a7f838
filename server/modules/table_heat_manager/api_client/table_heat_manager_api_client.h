// The client of the bed heat manager ("table-heat-manager"), through which every part
// of the server heats the bed. It is the printer action library's bed service.
//
// The simulation worker of the print-time calculator binds both replacement functions
// (`getState`, `setTarget`) to its simulated printer.
#pragma once

#include <functional>

#include "common/error.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/table_heat_manager/models/models.h"

namespace varnod::modules::table_heat_manager {

class TableHeatManagerApiClient final : public gcode_handling::services::TableHeatManagerApiClient {
 public:
  explicit TableHeatManagerApiClient(int port = 0) : port(port) {}

  int port = 0;
  std::function<common::Result<TableHeaterState>()> getState;
  std::function<common::Status(int)> setTarget;

  // Looks the manager up through the resolver.
  void Resolve();

  common::Result<TableHeaterState> GetState() override;
  // The user's bed surface target, heated in the manager's stages.
  common::Status SetTemperature(int target) override;
  // Heats to the target at once; the heater target the manager holds for it (the target
  // itself through the replacement).
  common::Result<double> SetTemperatureImmediately(int target) override;
};

}  // namespace varnod::modules::table_heat_manager
