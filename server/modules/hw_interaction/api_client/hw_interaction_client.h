// The client of the motion-host state module: heater states and the tool list.
#pragma once

#include <vector>

#include "common/error.h"
#include "server/modules/hw_interaction/models/models.h"

namespace varnod::modules::hw_interaction {

struct HwInteractionApiClient {
  int port = 0;

  void Resolve();
  bool IsAvailable() const { return port != 0; }
  common::Result<HeatersData> GetHeatersState() const;
  common::Result<std::vector<PrinterToolResponse>> GetTools() const;
};

}  // namespace varnod::modules::hw_interaction
