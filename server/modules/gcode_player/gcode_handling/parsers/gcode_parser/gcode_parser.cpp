/*
 * Looks the parsed command word up in a printer-specific table, falls back to the raw line, and
 * wraps the result in the start and end hooks even when a handler returned no actions.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"

#include <string>

namespace varnod::modules::gcode_handling {

ActionsSet GCodeParser::CommandToActions(std::string_view line) {
  const GCode record = CommandToGcodeForActions(line);
  ActionsSet actions;
  if (auto row = gcmd_table.find(record.Command); row != gcmd_table.end()) {
    actions = row->second(record, ctx.get());
  } else {
    actions.push_back(ctx->SendAction(std::string(line)));
  }
  // Handlers receive this raw pointer and their actions may capture it, so an owner of the library
  // must outlive the actions built here.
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
