#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"

#include <string>

#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling {

namespace {

// An arc goes to the motion host as the job wrote it; the tracker follows it to its end
// (X, Y and, for a helix, Z, and the extrusion up to there) as it follows a line, so that
// a pause after it returns to where the arc ended and the resume's E is the arc's.
GCodeAction TrackArcEnd(ActionsLib* lib, GCode arc) {
  return [lib, arc = std::move(arc)] {
    for (const char axis : {'X', 'Y', 'Z', 'E'}) {
      const std::string* text = arc.Param(std::string(1, axis));
      if (text == nullptr) continue;
      if (const auto v = ParseFiniteFloat(*text)) lib->PositionTracker.TrackAxisMove(axis, *v);
    }
    return common::Ok();
  };
}

}  // namespace

ActionsSet GCodeParser::CommandToActions(std::string_view line) {
  const GCode record = CommandToGcodeForActions(line);
  ActionsSet actions;
  if (auto row = gcmd_table.find(record.Command); row != gcmd_table.end()) {
    actions = row->second(record, ctx.get());
  } else {
    actions.push_back(ctx->SendAction(std::string(line)));
    if (record.Command == "G2" || record.Command == "G3") actions.push_back(TrackArcEnd(ctx.get(), CommandToGcode(line)));
  }
  ActionsLib* lib = ctx.get();
  return {WrapCommandActions(lib->CommandsHooks.OnCommandProcessStart, lib, std::move(actions),
                             lib->CommandsHooks.OnCommandProcessEnd)};
}

bool GCodeParser::HasCommand(std::string_view command) const { return gcmd_table.contains(std::string(command)); }

std::unique_ptr<GCodeParser> CreateGCodeParser(const hwdata::Printer& printer,
                                               std::shared_ptr<services::IGCodePlayerControls> controls,
                                               std::shared_ptr<ActionsLib> lib) {
  if (!lib) lib = NewActionsLib(printer, std::move(controls));
  return std::make_unique<GCodeParser>(CreateGCodeParserTable(printer), std::move(lib));
}

}  // namespace varnod::modules::gcode_handling
