// The records of the motion-host state module ("hw-interaction-module") that both it
// and its callers use.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace varnod::modules::hw_interaction {

inline constexpr char kModuleName[] = "hw-interaction-module";

// The last temperature and target the motion host reported for a heater or sensor
// ("temperature", "target"; a sensor's target stays 0).
struct HeaterData {
  double Temperature = 0;  // °C
  double Target = 0;       // °C
  bool operator==(const HeaterData&) const = default;
};
void to_json(common::Json& j, const HeaterData& d);
void from_json(const common::Json& j, HeaterData& d);

// Object name ("extruder tool_0", "heater_bed", "heater_generic chamber",
// "temperature_sensor rtd3", ...) -> its state ("heaters"). A heater whose state is not
// known (not reported yet, or the motion host is out of reach) has no entry.
struct HeatersData {
  std::map<std::string, HeaterData> Heaters;
  bool operator==(const HeatersData&) const = default;
};
void to_json(common::Json& j, const HeatersData& d);
void from_json(const common::Json& j, HeatersData& d);

// One tool of the hardware model: its global number, its heater's section and the index
// of its tool head ("id", "section_name", "toolhead").
struct PrinterToolResponse {
  int Id = 0;
  std::string SectionName;
  int Toolhead = 0;
  bool operator==(const PrinterToolResponse&) const = default;
};
void to_json(common::Json& j, const PrinterToolResponse& t);
void from_json(const common::Json& j, PrinterToolResponse& t);

// The body of an objects query: the motion-host object names ("objects").
struct QueryObejcts {
  std::vector<std::string> Objects;
};
void to_json(common::Json& j, const QueryObejcts& q);
void from_json(const common::Json& j, QueryObejcts& q);

// The tool head's velocity limits, decoded from its status ("max_velocity",
// "max_accel", "minimum_cruise_ratio", "square_corner_velocity").
struct VelocityData {
  double MaxVel = 0;
  double MaxAccel = 0;
  double MinCruiseRatio = 0;
  double SquareCornerVelocity = 0;
  bool operator==(const VelocityData&) const = default;
};
void to_json(common::Json& j, const VelocityData& v);
void from_json(const common::Json& j, VelocityData& v);

}  // namespace varnod::modules::hw_interaction
