/*
 * Converts a RecoveryPlan to and from the JSON form that a start request carries under "recovery".
 * Both directions must use the same key names, and a field added to the plan needs a line in each.
 * Reading updates the given plan in place, apart from the tool temperatures, which are replaced as
 * a whole.
 */
#include "server/modules/gcode_player/models/recovery.h"

#include <string>

namespace varnod::modules::gcode_player::playback {

void to_json(common::Json& j, const RecoveryPlan& p) {
  common::Json temps = common::Json::object();
  // JSON object keys are strings, so tool 1 at 215 becomes "1": 215; reading turns the key back
  // into a number.
  for (const auto& [tool, t] : p.ToolTemperatures) temps[std::to_string(tool)] = t;
  j = common::Json{{"mode", p.Mode},
                   {"start_line", p.StartLine},
                   {"layer", p.Layer},
                   {"layer_z", p.LayerZ},
                   {"position", {{"x", p.Position.X}, {"y", p.Position.Y}, {"z", p.Position.Z}, {"e", p.Position.E}}},
                   {"tool_temperatures", temps},
                   {"bed_temperature", p.BedTemperature},
                   {"chamber_temperature", p.ChamberTemperature},
                   {"current_tool", p.CurrentTool},
                   {"mrdq_line_type", p.MrdqLineType},
                   {"absolute_xyz", p.AbsoluteXYZ},
                   {"absolute_e", p.AbsoluteE},
                   {"fan_speed", p.FanSpeed},
                   {"speed_factor", p.SpeedFactor},
                   {"z_lift", p.ZLift},
                   {"z_hop", p.ZHop}};
}

void from_json(const common::Json& j, RecoveryPlan& p) {
  using common::json_detail::ReadMember;
  ReadMember(j, "mode", p.Mode);
  ReadMember(j, "start_line", p.StartLine);
  ReadMember(j, "layer", p.Layer);
  ReadMember(j, "layer_z", p.LayerZ);
  if (auto pos = j.find("position"); pos != j.end() && pos->is_object()) {
    ReadMember(*pos, "x", p.Position.X);
    ReadMember(*pos, "y", p.Position.Y);
    ReadMember(*pos, "z", p.Position.Z);
    ReadMember(*pos, "e", p.Position.E);
  }
  // Cleared even when the key is missing, so that a reused plan never mixes the tools of two jobs.
  p.ToolTemperatures.clear();
  if (auto temps = j.find("tool_temperatures"); temps != j.end() && temps->is_object()) {
    // std::stoi throws on a key that does not start with a number, and get<double> on a value that
    // is no number; either ends the reading, with the fields below left as they were.
    for (const auto& [key, value] : temps->items()) p.ToolTemperatures[std::stoi(key)] = value.get<double>();
  }
  ReadMember(j, "bed_temperature", p.BedTemperature);
  ReadMember(j, "chamber_temperature", p.ChamberTemperature);
  ReadMember(j, "current_tool", p.CurrentTool);
  ReadMember(j, "mrdq_line_type", p.MrdqLineType);
  ReadMember(j, "absolute_xyz", p.AbsoluteXYZ);
  ReadMember(j, "absolute_e", p.AbsoluteE);
  ReadMember(j, "fan_speed", p.FanSpeed);
  ReadMember(j, "speed_factor", p.SpeedFactor);
  ReadMember(j, "z_lift", p.ZLift);
  ReadMember(j, "z_hop", p.ZHop);
}

}  // namespace varnod::modules::gcode_player::playback
