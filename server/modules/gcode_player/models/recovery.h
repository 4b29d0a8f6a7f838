// The restart plan after a power loss: where the playback takes the job up again and
// the machine state in force there. Made by power-loss restore, carried in the print
// module's start request, consumed by the recovery seek and the restore routine.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/json.h"

namespace varnod::modules::gcode_player::playback {

inline constexpr char kRecoveryModeLayer[] = "layer";  // again from the layer's start, on the plate
inline constexpr char kRecoveryModeModel[] = "model";  // on at the interrupted line, in the model

struct RecoveryPosition {
  double X = 0, Y = 0, Z = 0, E = 0;  // mm, the head before the start line
  bool operator==(const RecoveryPosition&) const = default;
};

struct RecoveryPlan {
  std::string Mode;
  std::uint32_t StartLine = 0;  // 1-based: the first job line to play
  std::int64_t Layer = 0;
  double LayerZ = 0;
  RecoveryPosition Position;
  std::map<int, double> ToolTemperatures;  // tool index -> nozzle target, °C
  double BedTemperature = 0;               // 0: none
  double ChamberTemperature = 0;           // 0: none
  int CurrentTool = 0;
  int MrdqLineType = 0;
  bool AbsoluteXYZ = false;
  bool AbsoluteE = false;
  double FanSpeed = 0;       // the part fan of a plain job, 0 ... 255 as M106 S gives it; 0: off
  double SpeedFactor = 100;  // the job's M220 in force, percent
  // mm the nozzle stood over the job's height at the cut by a lift no job line made (a
  // pause's park); the restore in the model declares Z with it.
  double ZLift = 0;
  // mm of a slicer job's travel hop in effect at the cut: the restore returns the nozzle to
  // that height over Z, which the job's own lowering takes back.
  double ZHop = 0;
  bool operator==(const RecoveryPlan&) const = default;
};

// JSON with the keys "mode", "start_line", "layer", "layer_z", "position" {"x", "y", "z",
// "e"}, "tool_temperatures" (an object keyed by the tool numbers in decimal),
// "bed_temperature", "chamber_temperature", "current_tool", "mrdq_line_type",
// "absolute_xyz", "absolute_e", "fan_speed", "speed_factor", "z_lift", "z_hop" (a plan
// without the last four has the fan off, 100 % and no lift or hop).
void to_json(common::Json& j, const RecoveryPlan& p);
void from_json(const common::Json& j, RecoveryPlan& p);

}  // namespace varnod::modules::gcode_player::playback
