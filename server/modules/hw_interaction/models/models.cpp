/*
 * Maps the module's records to and from JSON through the free functions that the JSON library
 * finds by argument type. The server's answers and the client's decoding share them, so a key
 * changed in a to_json must change in its from_json as well.
 */
#include "server/modules/hw_interaction/models/models.h"

namespace varnod::modules::hw_interaction {

using common::json_detail::ReadMember;

// A braced list of pairs that each start with a string becomes a JSON object, not an array.
void to_json(common::Json& j, const HeaterData& d) { j = common::Json{{"temperature", d.Temperature}, {"target", d.Target}}; }
void from_json(const common::Json& j, HeaterData& d) {
  ReadMember(j, "temperature", d.Temperature);
  ReadMember(j, "target", d.Target);
}

// The map nests under one key: {"heaters": {"heater_bed": {"temperature": 24, "target": 60}}}.
void to_json(common::Json& j, const HeatersData& d) { j = common::Json{{"heaters", d.Heaters}}; }
void from_json(const common::Json& j, HeatersData& d) { ReadMember(j, "heaters", d.Heaters); }

void to_json(common::Json& j, const PrinterToolResponse& t) {
  j = common::Json{{"id", t.Id}, {"section_name", t.SectionName}, {"toolhead", t.Toolhead}};
}
void from_json(const common::Json& j, PrinterToolResponse& t) {
  ReadMember(j, "id", t.Id);
  ReadMember(j, "section_name", t.SectionName);
  ReadMember(j, "toolhead", t.Toolhead);
}

void to_json(common::Json& j, const QueryObejcts& q) { j = common::Json{{"objects", q.Objects}}; }
void from_json(const common::Json& j, QueryObejcts& q) { ReadMember(j, "objects", q.Objects); }

void to_json(common::Json& j, const VelocityData& v) {
  j = common::Json{{"max_velocity", v.MaxVel},
                   {"max_accel", v.MaxAccel},
                   {"minimum_cruise_ratio", v.MinCruiseRatio},
                   {"square_corner_velocity", v.SquareCornerVelocity}};
}
// Given {"max_accel": 100}, a fresh record ends as 0, 100, 0, 0; a string in a number's place
// throws, and the caller has to catch it.
void from_json(const common::Json& j, VelocityData& v) {
  ReadMember(j, "max_velocity", v.MaxVel);
  ReadMember(j, "max_accel", v.MaxAccel);
  ReadMember(j, "minimum_cruise_ratio", v.MinCruiseRatio);
  ReadMember(j, "square_corner_velocity", v.SquareCornerVelocity);
}

}  // namespace varnod::modules::hw_interaction
