/*
 * Owns the pause record and hands out references to it.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"

namespace varnod::modules::gcode_handling {

GuardedPauseState& SavedPauseState() {
  // Built once, even if first calls race.
  static GuardedPauseState state;
  return state;
}

}  // namespace varnod::modules::gcode_handling
