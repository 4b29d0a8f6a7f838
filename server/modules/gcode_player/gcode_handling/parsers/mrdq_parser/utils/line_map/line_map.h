// The line types of a slicer job: every stretch of extrusion in a job of the maker's
// slicer is tagged with a small integer (outer wall, inner wall, bridge, infill,
// support ...), and the job defines each type once with the slicer's speed for it, its
// acceleration, its square corner velocity and the number of the speed-profile entry
// (the base profile) whose user speed replaces the slicer's.
//
// The printer does not take the job's accelerations as they are: each speed mode has a
// table of accelerations per line type, which replaces the job's value for every type
// the table lists.
//
// A line map belongs to one job's action library and is changed only by the task that
// plays its actions, so it has no lock.
#pragma once

#include <cstdint>
#include <map>

#include "common/error.h"
#include "server/core/hwdata/printer.h"

namespace varnod::modules::gcode_handling::mrdq {

// A definition the line map refuses.
inline constexpr common::ErrorKind kLineMapError{"line map"};

struct MrdqLine {
  std::int64_t LineType = 0;
  std::int64_t BaseProfile = 0;    // key of the tool's line speeds (6 is travel)
  double BaseVelocity = 40;        // mm/s, the slicer's speed for the type
  double BaseAcceleration = 7000;  // mm/s²
  double Sqv = 1;                  // square corner velocity, mm/s
  bool operator==(const MrdqLine&) const = default;
};

// What a type that was never defined reads as.
inline constexpr MrdqLine kDefaultLine{};

// The accelerations of one speed mode by line type.
class AccelerationTable {
 public:
  static constexpr int kTypes = 33;
  // Types 0 .. 32; 0 marks a type without an entry.
  explicit constexpr AccelerationTable(const double (&values)[kTypes]) : values_{} {
    for (int i = 0; i < kTypes; ++i) values_[i] = values[i];
  }
  // The type's acceleration, or nothing.
  const double* Find(std::int64_t type) const {
    if (type < 0 || type >= kTypes || values_[type] == 0) return nullptr;
    return &values_[type];
  }

 private:
  double values_[kTypes];
};

// The table of speed mode 0 (silent), 1 (standard) or 2 (fast); null for any other mode.
const AccelerationTable* AccelerationTableOf(std::int64_t mode);

// Outer walls are what the part-cooling fan of an "outer walls only" material cools.
bool IsOuterWallType(std::int64_t type);
// Bridges get the material's bridge speed and bridge fan.
bool IsBridgeType(std::int64_t type);

// Refuses a base velocity that is not a finite number above 0: every feed rate of the
// type is divided by it.
common::Status ValidateLine(const MrdqLine& line);

class LineMap {
 public:
  LineMap() = default;
  LineMap(const LineMap&) = delete;
  LineMap& operator=(const LineMap&) = delete;

  // Stores the line under its type, replacing an earlier definition; the current
  // table's acceleration replaces the line's when the table has the type. A line that
  // ValidateLine refuses changes nothing.
  common::Status SetLine(MrdqLine line);
  // The stored line, or kDefaultLine.
  const MrdqLine& GetLine(std::int64_t type) const;
  const std::map<std::int64_t, MrdqLine>& GetAllLines() const { return line_map; }

  void SetCurrentLineType(std::int64_t type);
  std::int64_t GetCurrentLineType() const { return current_line_type; }
  // The line of the current type, or kDefaultLine; no look-up (it runs for every move).
  const MrdqLine& CurrentLine() const { return current_line_ != nullptr ? *current_line_ : kDefaultLine; }
  bool IsOuterWall() const { return IsOuterWallType(current_line_type); }
  bool IsBridge() const { return IsBridgeType(current_line_type); }

  // Makes the table of `mode` current (any mode other than 0 to 2 keeps the current
  // one) and gives every stored line of a type in it the table's acceleration, 5/7 of
  // it on the large printer models (types 14 and 15).
  void SetSpeedMode(std::int64_t mode, const hwdata::Printer& printer);
  // Forgets every definition; the current type and table stay.
  void Drop();

 private:
  std::map<std::int64_t, MrdqLine> line_map;
  std::int64_t current_line_type = 0;
  const AccelerationTable* current_aceel_override = nullptr;
  // The current type's stored line (map nodes stay where they are until erased).
  const MrdqLine* current_line_ = nullptr;
};

}  // namespace varnod::modules::gcode_handling::mrdq
