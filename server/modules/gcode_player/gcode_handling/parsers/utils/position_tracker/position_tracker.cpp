/*
 * Models five axis values in parallel arrays, with Index turning a letter into the slot shared by
 * the position, the relative flag and the known flag. Each accessor handles Index's -1 before it
 * touches an array.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/utils/position_tracker/position_tracker.h"

namespace varnod::modules::gcode_handling {

int PositionTracker::Index(char axis) {
  switch (axis) {
    case 'X': return 0;
    case 'Y': return 1;
    case 'Z': return 2;
    case 'E': return 3;
    case 'F': return 4;
    default: return -1;
  }
}

double PositionTracker::GetAxisPosition(char axis) const {
  const int i = Index(axis);
  return i < 0 ? 0 : coord_map_[i];
}

void PositionTracker::SetAxisPosition(char axis, double value) {
  if (const int i = Index(axis); i >= 0) coord_map_[i] = value;
}

void PositionTracker::TrackAxisMove(char axis, double value) {
  const int i = Index(axis);
  if (i < 0) return;
  // With the axis at 5, a value of 5 gives 10 in relative mode and 5 in absolute mode.
  coord_map_[i] = is_relative_[i] ? coord_map_[i] + value : value;
}

void PositionTracker::SetRelative(char axis, bool relative) {
  const int i = Index(axis);
  if (i < 0) return;
  is_relative_[i] = relative;
  // Setting absolute mode counts too, which the relative flag alone could not show.
  mode_known_[i] = true;
}

bool PositionTracker::IsRelative(char axis) const {
  const int i = Index(axis);
  return i >= 0 && is_relative_[i];
}

bool PositionTracker::IsModeKnown(char axis) const {
  const int i = Index(axis);
  return i >= 0 && mode_known_[i];
}

}  // namespace varnod::modules::gcode_handling
