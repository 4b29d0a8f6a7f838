// Stand-ins until the plain library's cleaner, tool-change and homing routines are
// built: each logs that the routine is not available and succeeds without sending.
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/plain_routines.h"

#include "server/core/modframe/log.h"

namespace varnod::modules::gcode_handling::mrdq::plain {
namespace {

GCodeAction Unavailable(const char* what) {
  return [what] {
    SERVER_LOGF("[mrdq] %s is not available", what);
    return common::Ok();
  };
}

}  // namespace

GCodeAction PushThroughCleaner(gcode_handling::ActionsLib&, double, double) { return Unavailable("PushThroughCleaner"); }
GCodeAction GoToToolCleanerStandby(gcode_handling::ActionsLib&, int) { return Unavailable("GoToToolCleanerStandby"); }
GCodeAction GoToCurrentToolCleanerStandby(gcode_handling::ActionsLib&) {
  return Unavailable("GoToCurrentToolCleanerStandby");
}
GCodeAction ToolChange(gcode_handling::ActionsLib&, int) { return Unavailable("ToolChange"); }
ActionsSet GenericHoming(gcode_handling::ActionsLib&, std::string_view) { return {Unavailable("GenericHoming")}; }

}  // namespace varnod::modules::gcode_handling::mrdq::plain
