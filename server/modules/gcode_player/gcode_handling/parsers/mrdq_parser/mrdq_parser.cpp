/*
 * Turns job lines into actions through a command table and one shared library that carries state
 * between lines.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"

#include <string>

namespace varnod::modules::gcode_handling::mrdq {

ActionsSet MRDQParser::CommandToActions(std::string_view line) {
  const GCode record = CommandToGcodeForActions(line);
  gcode_handling::ActionsLib* lib = mrdqCtx->Lib();
  ActionsSet actions;
  if (auto row = gcmd_table.find(record.Command); row != gcmd_table.end()) {
    // Handlers get the dialect's library, where M1109 stores the line types that a later M1105
    // selects.
    actions = row->second(record, mrdqCtx.get());
  } else {
    actions.push_back(lib->SendAction(std::string(line)));
  }
  // Lines that send nothing, such as M1109, are wrapped too, so the hooks still run.
  return {WrapCommandActions(lib->CommandsHooks.OnCommandProcessStart, lib, std::move(actions),
                             lib->CommandsHooks.OnCommandProcessEnd)};
}

// False is no refusal: M106 has no row, yet CommandToActions sends it.
bool MRDQParser::HasCommand(std::string_view command) const { return gcmd_table.contains(std::string(command)); }

std::unique_ptr<MRDQParser> CreateMRDQParser(const hwdata::Printer& printer,
                                             std::shared_ptr<services::IGCodePlayerControls> controls,
                                             std::shared_ptr<MrdqActionsLib> lib) {
  // When a library is passed in, controls goes unused.
  if (!lib) lib = NewMrdqActionsLib(printer, std::move(controls));
  return std::make_unique<MRDQParser>(CreateMRDQParserTable(printer), std::move(lib));
}

}  // namespace varnod::modules::gcode_handling::mrdq
