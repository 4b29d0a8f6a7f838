// Leaves the printer without heat when the server goes: every heater off and every fan
// that runs on command at 0, through the motion host's API socket, within a deadline.
// The server runs it when it is told to stop, and its crash handler when the server has
// ended without a crash report (killed), so that neither way out leaves a nozzle or the
// bed heating with nobody to watch it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::crashhandler {

// What the motion host is asked for. The heaters first ("TURN_OFF_HEATERS"); when that
// is not done in time (a heat-up wait holds the motion host's G-code lock until its
// temperature is reached, and every script waits behind it) or fails, the emergency
// stop, which the motion host runs at once and which leaves every heater and fan of the
// board at its safe value. Then the fans: "M107" for the part fan ("fan") and
// "SET_FAN_SPEED FAN=<name> SPEED=0" for each `fan_generic` (the chamber's intake and
// recirculation fans), as the motion host lists its objects. A fan that follows a heater
// or a temperature by itself (`heater_fan`, `controller_fan`, `temperature_fan`) is left
// to it: the radiator fan must go on cooling a nozzle that is still hot. The fans' script
// ends with "TURN_OFF_HEATERS" once more, for a heater that another part of a stopping
// server set meanwhile; when the fans' script (or the list before it) is not done in
// time or fails, that heater may still be on, and the emergency stop is asked as well.
// Every script step, its dial included, ends by the deadline less `emergency_reserve`,
// which is kept for the emergency stop.
// How long the crash handler gives the switch-off.
inline constexpr std::chrono::seconds kHeatersOffWithin{3};

struct HeatersOffOptions {
  std::string socket_path;
  std::chrono::steady_clock::time_point deadline;
  // The start of each log line ("[stop]", "[panic-handler]").
  std::string log_prefix;
  // The part of the deadline kept for the emergency stop when a script step has not
  // been answered.
  std::chrono::milliseconds emergency_reserve{500};
};

// The motion host's G-code that sets every fan among `objects` (the names of
// "objects/list") to 0, one line each, in their order.
std::vector<std::string> FanOffLines(const common::Json& objects);

// Runs the switch-off and logs each step. Fails when the switch-off could be done
// neither by script nor by the emergency stop (no motion host, no answer in time).
common::Status SwitchHeatersOff(const HeatersOffOptions& options);

}  // namespace varnod::crashhandler
