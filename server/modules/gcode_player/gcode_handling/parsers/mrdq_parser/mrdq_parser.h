// The parser of the maker's slicer dialect: the same frame as the plain parser (a
// line's command word is looked up in the table, its handler builds the line's actions,
// a word without a row is sent as the job wrote it, and the line is one action wrapped
// in the command hooks), over the dialect's table and its action library.
//
// The playback builds it when a job's metadata marks the job as one of the maker's
// slicer; the print-time estimate builds it for such jobs with its own library.
#pragma once

#include <memory>
#include <string_view>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/parser.h"

namespace varnod::modules::gcode_handling::mrdq {

// A parser that offers the dialect's library, for owners that hold it as a Parser.
class MrdqActionLibProvider {
 public:
  virtual ~MrdqActionLibProvider() = default;
  virtual MrdqActionsLib* GetMrdqActionLib() = 0;
};

class MRDQParser final : public Parser, public GCodeActionLibProvider, public MrdqActionLibProvider {
 public:
  MRDQParser(MrdqCommandTable table, std::shared_ptr<MrdqActionsLib> lib)
      : gcmd_table(std::move(table)), mrdqCtx(std::move(lib)) {}

  // Exactly one action.
  ActionsSet CommandToActions(std::string_view line) override;
  bool HasCommand(std::string_view command) const override;
  MrdqActionsLib* GetMrdqActionLib() override { return mrdqCtx.get(); }
  gcode_handling::ActionsLib* GetActionLib() override { return mrdqCtx->Lib(); }

 private:
  MrdqCommandTable gcmd_table;
  std::shared_ptr<MrdqActionsLib> mrdqCtx;
};

// A parser with the printer's table; without a library it makes its own
// (NewMrdqActionsLib, live profile views).
std::unique_ptr<MRDQParser> CreateMRDQParser(const hwdata::Printer& printer,
                                             std::shared_ptr<services::IGCodePlayerControls> controls,
                                             std::shared_ptr<MrdqActionsLib> lib = nullptr);

}  // namespace varnod::modules::gcode_handling::mrdq
