// The records of the bed heat manager ("table-heat-manager") that both it and its
// callers use.
#pragma once

#include <cstdint>

#include "common/json.h"

namespace varnod::modules::table_heat_manager {

inline constexpr char kModuleName[] = "table-heat-manager";

// Where the bed's heat-up stands.
using TableStatus = std::uint8_t;
inline constexpr TableStatus TableStatusIdle = 0;     // no target; the heater is off
inline constexpr TableStatus TableStatusStage1 = 1;   // staged heat-up: driven hard for the modelled time
inline constexpr TableStatus TableStatusStage2 = 2;   // held at the heater target of the requested surface temperature
inline constexpr TableStatus TableStatusPlain = 3;    // no heat-up model: the heater target is the requested one
inline constexpr TableStatus TableStatusCoolingOff = 4;       // target 0, cooling to the shown temperature
inline constexpr TableStatus TableStatusDone = 5;             // target reached
inline constexpr TableStatus TableStatusCoolingToTarget = 6;  // the bed was hotter than the new target

// The reply of GET "/": the user's requested surface temperature, the status, the
// temperature shown to the user and the heater target the manager holds (°C).
struct TableHeaterState {
  std::int32_t UserRequestedTarget = 0;
  TableStatus Status = TableStatusIdle;
  std::int32_t VisualTemperature = 0;
  std::int32_t ManagerRequestedTemperature = 0;
  bool operator==(const TableHeaterState&) const = default;
  JSON_RECORD(TableHeaterState, UserRequestedTarget, Status, VisualTemperature, ManagerRequestedTemperature)
};

}  // namespace varnod::modules::table_heat_manager
