// The records of the bed heat manager ("table-heat-manager") that its clients read.
#pragma once

#include <cstdint>

#include "common/json.h"

namespace varnod::modules::table_heat_manager {

inline constexpr char kModuleName[] = "table-heat-manager";

// GET "/": the bed's state as the manager keeps it, °C.
struct TableHeaterState {
  std::int32_t UserRequestedTarget = 0;  // what the user asked for
  std::uint8_t Status = 0;               // the manager's stage
  std::int32_t VisualTemperature = 0;    // what to show
  std::int32_t ManagerRequestedTemperature = 0;  // what the heater is given now
  bool operator==(const TableHeaterState&) const = default;
  JSON_RECORD(TableHeaterState, UserRequestedTarget, Status, VisualTemperature, ManagerRequestedTemperature)
};

}  // namespace varnod::modules::table_heat_manager
