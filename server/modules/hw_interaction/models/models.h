// The records of the motion-host state module ("hw-interaction-module") that its clients
// read.
#pragma once

#include <map>
#include <string>

#include "common/json.h"

namespace varnod::modules::hw_interaction {

inline constexpr char kModuleName[] = "hw-interaction-module";

// One heater as the motion host last reported it, °C.
struct HeaterData {
  double temperature = 0;
  double target = 0;
  bool operator==(const HeaterData&) const = default;
  JSON_RECORD(HeaterData, temperature, target)
};

// GET "/heaters": by the motion host's heater name ("heater_bed", "heater_generic
// chamber", each extruder's name); a heater whose state has not arrived yet is missing.
struct HeatersData {
  std::map<std::string, HeaterData> heaters;
  JSON_RECORD(HeatersData, heaters)
};

// GET "/tools": one per tool of the printer.
struct PrinterToolResponse {
  int id = 0;
  std::string section_name;
  int toolhead = 0;
  bool operator==(const PrinterToolResponse&) const = default;
  JSON_RECORD(PrinterToolResponse, id, section_name, toolhead)
};

}  // namespace varnod::modules::hw_interaction
