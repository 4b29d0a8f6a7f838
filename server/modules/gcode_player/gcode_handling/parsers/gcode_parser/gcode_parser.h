// The plain dialect's parser: each line's command word is looked up in the command
// table; the handler found there builds the line's actions, and a word without a row
// (a blank or comment-only line included) becomes one action that sends the line as
// the job wrote it. Either way the line is one action, wrapped in the command hooks
// that run before and after every job line.
#pragma once

#include <memory>
#include <string_view>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/parser.h"

namespace varnod::modules::gcode_handling {

class GCodeParser final : public Parser, public GCodeActionLibProvider {
 public:
  // The library may be shared with the caller that passed it in.
  GCodeParser(CommandTable table, std::shared_ptr<ActionsLib> lib)
      : gcmd_table(std::move(table)), ctx(std::move(lib)) {}

  // Exactly one action.
  ActionsSet CommandToActions(std::string_view line) override;
  bool HasCommand(std::string_view command) const override;
  ActionsLib* GetActionLib() override { return ctx.get(); }

 private:
  CommandTable gcmd_table;
  std::shared_ptr<ActionsLib> ctx;
};

// A parser with the printer's table; without a library it makes its own (NewActionsLib).
std::unique_ptr<GCodeParser> CreateGCodeParser(const hwdata::Printer& printer,
                                               std::shared_ptr<services::IGCodePlayerControls> controls,
                                               std::shared_ptr<ActionsLib> lib = nullptr);

}  // namespace varnod::modules::gcode_handling
