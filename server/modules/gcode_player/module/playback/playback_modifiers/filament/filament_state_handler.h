// What a print does when its active tool can no longer print (the filament ran out or
// stopped feeding): a quiet pause, or, with hot swap on and another tool holding
// filament, eleven actions that park the head, heat the other tool, change to it,
// purge it and return to the print.
//
// The handler decides and builds; the calling modifier puts the actions behind its
// explanation and records the event of the outcome. Every failure of the decision
// ends in the quiet pause after one log line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "common/error.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_sensor.h"
#include "server/modules/material_profiles/models/models.h"

namespace varnod::modules::gcode_player::playback::filament {

inline constexpr char kNoHotswapTool[] = "Нет сопла с пластиком для горячей замены";

// A tool's material profile.
using ProfileReader =
    std::function<common::Result<std::shared_ptr<const material_profiles::Profile>>(int tool)>;
// The process's profile cache, live.
ProfileReader LiveProfiles();

// The settings store the library reads, the process's when it has none.
storage::Storage& StoreOf(const gcode_handling::ActionsLib& lib);

// The tool's heater section; empty for a number that is no tool.
std::string HeaterSectionOf(const hwdata::Printer& printer, int tool);

class RunoutHelper {
 public:
  RunoutHelper(ProfileReader materials, hwdata::Printer printer)
      : Materials(std::move(materials)), Printer(std::move(printer)) {}

  // The actions instead of the current command, and whether they swap the tool.
  std::pair<gcode_handling::ActionsSet, bool> HandleRunout(gcode_handling::ActionsLib* lib,
                                                           FilamentDataReader& fc);
  std::pair<gcode_handling::ActionsSet, bool> HandleRunoutMrdq(gcode_handling::mrdq::MrdqActionsLib* lib,
                                                               FilamentDataReader& fc);
  // The lowest tool other than `tool` that is not clogged and whose enabled sensor sees
  // filament; with `match_material`, it must also carry a profile of the same GUID.
  common::Result<int> findHotswapTool(int tool, FilamentDataReader& reader, bool match_material,
                                      const std::map<int, bool>& clogged);

  ProfileReader Materials;
  hwdata::Printer Printer;

 private:
  std::pair<gcode_handling::ActionsSet, bool> hotswapGCode(gcode_handling::ActionsLib* lib, FilamentDataReader& fc);
  std::pair<gcode_handling::ActionsSet, bool> hotswapMrdq(gcode_handling::mrdq::MrdqActionsLib* lib,
                                                          FilamentDataReader& fc);
};

// The list of a hot swap from `from` to `to`; `heat` and `purge` are the dialect's own
// steps (heating `to`, pushing filament through its cleaner).
gcode_handling::ActionsSet HotswapActions(gcode_handling::ActionsLib* lib, const hwdata::Printer& printer, int from,
                                          int to, gcode_handling::GCodeAction heat, gcode_handling::GCodeAction purge);

}  // namespace varnod::modules::gcode_player::playback::filament
