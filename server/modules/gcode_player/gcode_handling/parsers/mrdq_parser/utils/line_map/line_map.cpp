/*
 * Holds the job's line definitions by type and gives them accelerations from one of three constant
 * tables. SetSpeedMode picks the table and rewrites the lines already stored; the table then stays
 * in force for each later SetLine. The current type's line is cached as a pointer into the map, so
 * SetLine, SetCurrentLineType and Drop must each keep that pointer in step with the map.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/utils/line_map/line_map.h"

#include <cmath>

#include "common/format.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

// Line types 0 .. 32; type 29 has no entry in any mode.
constexpr AccelerationTable kSilent({1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 500,
                                     1000, 500,  1000, 1000, 1000, 1000, 1000, 500,  1000, 1000, 1000,
                                     1000, 1000, 1000, 1000, 500,  1000, 1000, 0,    1000, 1000, 1000});
constexpr AccelerationTable kStandard({2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 500,
                                       2000, 500,  2000, 1000, 1000, 1000, 2000, 500,  2000, 1000, 2000,
                                       1000, 1000, 1000, 2000, 500,  2000, 2000, 0,    2000, 2000, 2000});
constexpr AccelerationTable kFast({4000, 4000, 5000, 4000, 4000, 5000, 5000, 5000, 5000, 5000, 4000,
                                   7000, 4000, 5000, 4000, 7000, 4000, 7000, 4000, 4000, 4000, 7000,
                                   4000, 4000, 4000, 7000, 4000, 4000, 4000, 0,    4000, 4000, 4000});

bool IsLargeModel(hwdata::PrinterType type) { return type == 14 || type == 15; }

}  // namespace

const AccelerationTable* AccelerationTableOf(std::int64_t mode) {
  switch (mode) {
    case 0: return &kSilent;
    case 1: return &kStandard;
    case 2: return &kFast;
    default: return nullptr;
  }
}

bool IsOuterWallType(std::int64_t type) {
  switch (type) {
    case 0: case 1: case 3: case 4: case 6: case 7: case 8: case 10: case 15: case 16: case 26: case 27: case 28:
      return true;
    default:
      return false;
  }
}

bool IsBridgeType(std::int64_t type) { return type >= 3 && type <= 8; }

common::Status ValidateLine(const MrdqLine& line) {
  // Infinity passes the comparison with 0 and is caught only by isfinite, which also turns NaN
  // away.
  if (std::isfinite(line.BaseVelocity) && line.BaseVelocity > 0) return common::Ok();
  return common::Fail(
      common::Errorf(kLineMapError, "line type %d: base velocity %v is not above 0", line.LineType, line.BaseVelocity));
}

common::Status LineMap::SetLine(MrdqLine line) {
  RETURN_IF_ERROR(ValidateLine(line));
  // The table's value goes in unscaled here: type 11 in mode 2 gets 7000 on every model until
  // SetSpeedMode runs again.
  if (current_aceel_override != nullptr) {
    if (const double* a = current_aceel_override->Find(line.LineType)) line.BaseAcceleration = *a;
  }
  const auto it = line_map.insert_or_assign(line.LineType, line).first;
  // A type may be selected before it is defined; without this its first definition would leave
  // CurrentLine on the default line.
  if (it->first == current_line_type) current_line_ = &it->second;
  return common::Ok();
}

const MrdqLine& LineMap::GetLine(std::int64_t type) const {
  const auto it = line_map.find(type);
  return it != line_map.end() ? it->second : kDefaultLine;
}

void LineMap::SetCurrentLineType(std::int64_t type) {
  current_line_type = type;
  const auto it = line_map.find(type);
  current_line_ = it != line_map.end() ? &it->second : nullptr;
}

void LineMap::SetSpeedMode(std::int64_t mode, const hwdata::Printer& printer) {
  if (const AccelerationTable* table = AccelerationTableOf(mode)) current_aceel_override = table;
  if (current_aceel_override == nullptr) return;
  const bool large = IsLargeModel(printer.Type);
  for (auto& [type, line] : line_map) {
    // The value is worked out from the table, not from the stored line, so applying a mode twice
    // does not shrink it: 7000 * 5 / 7 gives 5000 each time.
    if (const double* a = current_aceel_override->Find(type)) line.BaseAcceleration = large ? *a * 5 / 7 : *a;
  }
}

void LineMap::Drop() {
  line_map.clear();
  // Clearing frees the node this pointed to.
  current_line_ = nullptr;
}

}  // namespace varnod::modules::gcode_handling::mrdq
