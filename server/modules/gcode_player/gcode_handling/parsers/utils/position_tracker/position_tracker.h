// The interpreter's own model of where the job believes the tool head and extruder
// are: five axis positions (X, Y, Z, E and the last feed rate F) and, per axis, whether
// the job now gives it relative to the last position and whether that mode was ever
// set. An axis is named by its upper-case letter; any other letter is ignored by the
// setters and reads as 0 or false.
//
// A tracker belongs to one action library and is touched only by the task that plays
// that library's actions, so it has no lock.
#pragma once

#include <array>

namespace varnod::modules::gcode_handling {

class PositionTracker {
 public:
  double GetAxisPosition(char axis) const;
  void SetAxisPosition(char axis, double value);
  // One commanded coordinate: added in relative mode, taken as it is in absolute mode
  // (whether the mode is known plays no part).
  void TrackAxisMove(char axis, double value);
  // Sets the axis's mode and marks it as known.
  void SetRelative(char axis, bool relative);
  bool IsRelative(char axis) const;
  bool IsModeKnown(char axis) const;
  // Back to a new tracker: every position 0, every axis absolute, no mode known.
  void Reset() { *this = PositionTracker(); }

 private:
  // X, Y, Z, E, F, or -1.
  static int Index(char axis);

  std::array<double, 5> coord_map_{};
  std::array<bool, 5> is_relative_{};
  std::array<bool, 5> mode_known_{};
};

}  // namespace varnod::modules::gcode_handling
