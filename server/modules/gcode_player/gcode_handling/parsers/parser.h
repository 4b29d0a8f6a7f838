// The interface of a dialect parser, which the playback, the print-time calculator and
// the service procedures hold: one job line in, the line's actions out, in play order.
#pragma once

#include <string_view>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/action.h"

namespace varnod::modules::gcode_handling {

class Parser {
 public:
  virtual ~Parser() = default;
  virtual ActionsSet CommandToActions(std::string_view line) = 0;
  // Whether the dialect's table has `command` (upper case, as ExtractCommand gives it).
  virtual bool HasCommand(std::string_view command) const = 0;
};

// A parser that offers its action library.
class GCodeActionLibProvider {
 public:
  virtual ~GCodeActionLibProvider() = default;
  virtual ActionsLib* GetActionLib() = 0;
};

}  // namespace varnod::modules::gcode_handling
