// The slicer dialect's job routines and its tool change.
//
// The playback feeds the routines to the parser as job lines: "DRAVSERVER_ON_PRINT_START"
// when a job starts, "ON_PAUSE" and "RESUME" around a pause, "_MRDQ_RESTORE" at the end
// of a power-loss restore. They reuse the plain dialect's routines and take every
// temperature from the materials: the start heats the tools to their extraction
// temperature for homing and to their first-layer temperature to print, a pause sets
// the heating tools to their idle temperature, and a resume heats them back to the
// material's temperature for the layer, not to what they had at the pause.
//
// The slicer's tool change "T1<n>" heats a cold tool at its cleaner before it changes
// to it (and purges it there), or changes a warm one with the material's lift, going
// over the cleaner when the tool still needs its purge.
#include <limits>
#include <string>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::mrdq::commands {
namespace {

namespace plain_commands = gcode_handling::commands;

inline constexpr common::ErrorKind kStartError{"print start"};
constexpr char kBed[] = "heater_bed";
// The lift of a tool change when the material cannot be read (mm).
constexpr double kDefaultToolchangeLift = 0.5;

std::string Section(const MrdqActionsLib* lib, int tool) {
  return lib->Lib()->Printer.GetAllTools()[static_cast<std::size_t>(tool)]->GetSectionName();
}

// Every tool's material value through `use`; the first missing material fails.
template <typename F>
common::Status ForEveryToolMaterial(MrdqActionsLib* lib, F use) {
  for (int tool = 0; tool < lib->ToolCount(); ++tool) {
    const auto profile = lib->ToolMaterial(tool);
    if (!profile) return common::Fail(profile.error());
    use(tool, **profile);
  }
  return common::Ok();
}

// The start tool of a job on both nozzles, or of one on a single nozzle.
GCodeAction ChooseFirstTool(MrdqActionsLib* lib) {
  return [lib]() -> common::Status {
    gcode_handling::ActionsLib& plain = *lib->Lib();
    if (!plain.Metadata || !plain.Metadata->Meridan) {
      SERVER_LOGF("[mrdq:on_start] metadata is nil in mrdq");
      return common::Ok();
    }
    const int code = plain.Metadata->Meridan->ActiveNozzles;
    const bool inverted = lib->Th0Inverted();
    if (code == 1 || code == 2) {
      (void)plain.ToolChange(inverted ? code % 2 : code - 1, nullptr)();
      ActionsSet reach;
      RETURN_IF_ERROR(ForEveryToolMaterial(lib, [&](int tool, const MaterialProfile& p) {
        (void)plain.SetTemperature(Section(lib, tool), p.FlExtruderTemp)();
        reach.push_back(plain.ReachTemperature(tool, p.FlExtruderTemp));
      }));
      reach.push_back(lib->ForcePushThroughCleaner());
      return common::Fail(PlayMore(std::move(reach)));
    }
    if (code == 3 || code == 4) {
      const int tool = inverted ? 4 - code : code - 3;
      // A job for the second nozzle on a printer with one cannot be printed as sliced.
      if (tool >= lib->ToolCount()) {
        return common::Fail(common::Errorf(kStartError, "the job prints with tool %d, which this printer does not have", tool));
      }
      (void)plain.ToolChange(tool, nullptr)();
      const auto profile = lib->ToolMaterial(tool);
      if (!profile) return common::Fail(profile.error());
      (void)plain.SetTemperature(Section(lib, tool), (*profile)->FlExtruderTemp)();
      (void)plain.GoToToolCleanerStandby(static_cast<int>(lib->CurrentTool()))();
      if (lib->ToolCount() > 1) (void)plain.SetTemperature(Section(lib, (tool + 1) % 2), 0)();
      return common::Fail(PlayMore({plain.ReachTemperature(tool, (*profile)->FlExtruderTemp), lib->ForcePushThroughCleaner()}));
    }
    return common::Ok();
  };
}

// The paused targets of the tools and the bed, rewritten from the materials: a tool
// that was heating heats to its material's temperature for the layer, one that was off
// stays off, and the bed takes the materials' temperature.
void updateTools(MrdqActionsLib* lib, int tool, const std::string& section) {
  SavedPauseState().Update([&](PauseState& s) {
    if (!s.HeatersDump) return;
    const auto entry = s.HeatersDump->Heaters.find(section);
    if (entry == s.HeatersDump->Heaters.end()) SERVER_LOGF("[resume:trace] skip tool %d - not found", tool);
    if (entry == s.HeatersDump->Heaters.end() || entry->second.Target == 0) {
      SERVER_LOGF("[resume:trace] skip tool %d - no target, ok", tool);
      return;
    }
    entry->second.Target = lib->GetToolMRDQOverride(tool, entry->second).value_or(0);
  });
}

void updateTable(MrdqActionsLib* lib) {
  SavedPauseState().Update([&](PauseState& s) {
    if (!s.HeatersDump) return;
    const auto bed = s.HeatersDump->Heaters.find(kBed);
    if (bed == s.HeatersDump->Heaters.end()) {
      SERVER_LOGF("[resume:trace] skip table");
      return;
    }
    bed->second.Target = lib->GetMrdqTableTemp().value_or(0);
  });
}

ActionsSet prepareMrdqResume(MrdqActionsLib* lib) {
  gcode_handling::ActionsLib& plain = *lib->Lib();
  if (SavedPauseState().Get().HeatersDump) {
    for (int tool = 0; tool < lib->ToolCount(); ++tool) updateTools(lib, tool, Section(lib, tool));
    if (plain.Printer.HeaterBed) updateTable(lib);
  }
  ActionsSet actions = plain_commands::Resume(GCode{"RESUME", GCodeParams{}, {}}, &plain);
  actions.insert(actions.end(), {lib->UpdateChamerTemperature(), lib->UpdateChamberFan(true, true), lib->UpdatePA(),
                                 lib->UpdateModelFan()});
  return actions;
}

// Runs the tool change's hooks with what they are told of it; a callback that throws
// counts as success.
common::Status RunToolchangeHooks(const ToolchangeHookList& hooks, const MrdqToolchangeCtx& ctx) {
  try {
    return ExecuteMrdqHook(hooks, ctx);
  } catch (...) {
    LogHookFailure(std::current_exception());
    return common::Ok();
  }
}

}  // namespace

ActionsSet DRAVSERVER_ON_PRINT_START(const GCode&, MrdqActionsLib* lib) {
  gcode_handling::ActionsLib& plain = *lib->Lib();
  ActionsSet start = {plain.SendAction("M220 S100"),
                      plain.SendAction("M221 S100"),
                      lib->UpdateChamberFan(true, false),
                      lib->UpdatePA(),
                      lib->UpdateChamerTemperature(),
                      createMrdqHeatupActionWithPenalty(lib, false, std::make_shared<bool>(false)),
                      // Homing with the nozzles warm enough to be probed, not to print.
                      [lib, &plain] {
                        return ForEveryToolMaterial(lib, [&](int tool, const MaterialProfile& p) {
                          (void)plain.SetTemperature(Section(lib, tool), p.ExtractMaterialTemp)();
                        });
                      },
                      ToDeQueue(plain_commands::G28(CommandToGcode("G28 X Y"), &plain)).ToPlayAction(&plain),
                      [lib, &plain]() -> common::Status {
                        ActionsSet reach;
                        RETURN_IF_ERROR(ForEveryToolMaterial(lib, [&](int tool, const MaterialProfile& p) {
                          reach.push_back(plain.ReachTemperature(tool, p.ExtractMaterialTemp));
                        }));
                        return common::Fail(PlayMore(std::move(reach)));
                      },
                      plain.DefineFirstLayerShadowObject()};
  const ActionsSet home_z = plain_commands::G28(CommandToGcode("G28 Z"), &plain);
  start.insert(start.end(), home_z.begin(), home_z.end());
  start.insert(start.end(), {plain.ResetExcludeObjects(), ChooseFirstTool(lib), [&plain] {
                               (void)plain.ResetE()();
                               // The tracker follows the modes the motion host took.
                               if (plain.Send("G90")) {
                                 for (char axis : {'X', 'Y', 'Z'}) plain.PositionTracker.SetRelative(axis, false);
                               }
                               if (plain.Send("M82")) plain.PositionTracker.SetRelative('E', false);
                               return common::Ok();
                             }});
  return {[start = std::move(start)] { return common::Status(common::Fail(PlayMore(start))); }};
}

ActionsSet ON_PAUSE(const GCode& g, MrdqActionsLib* lib) {
  gcode_handling::ActionsLib& plain = *lib->Lib();
  ActionsSet actions = plain_commands::OnPause(g, &plain);
  // The saved state keeps the temperatures from before this cool-down.
  actions.push_back([lib, &plain] {
    plain.SendUnchecked("DRAV_WAIT_MOVES");
    services::HeatersData heaters;
    if (auto state = plain.HWInteractionAPI ? plain.HWInteractionAPI->GetHeatersState()
                                            : common::Result<services::HeatersData>(
                                                  common::Fail(kStartError, "the action library has no state client"))) {
      heaters = std::move(*state);
    } else {
      SERVER_LOGF("[idle] invalid heaters start");
    }
    for (int tool = 0; tool < lib->ToolCount(); ++tool) {
      const auto profile = lib->ToolMaterial(tool);
      if (!profile) {
        SERVER_LOGF("[idle] unable to get profile for tool %d", tool);
        continue;
      }
      const auto entry = heaters.Heaters.find(Section(lib, tool));
      if (entry == heaters.Heaters.end()) {
        SERVER_LOGF("[idle] unable to get tool heaterstate %d", tool);
        continue;
      }
      if (entry->second.Target > 0) (void)plain.SetTemperature(entry->first, (*profile)->IdleTemp)();
    }
    return common::Ok();
  });
  return actions;
}

ActionsSet OnResume(const GCode&, MrdqActionsLib* lib) {
  return {[lib]() -> common::Status {
    RETURN_IF_ERROR(plain_commands::UpdateResumeToolInversion(lib->Lib()));
    return common::Fail(PlayMore(prepareMrdqResume(lib)));
  }};
}

ActionsSet OnRestore(const GCode&, MrdqActionsLib* lib) {
  return {lib->UpdateChamberFan(true, true), lib->UpdatePA(), lib->UpdateModelFan()};
}

ActionsSet T1X(const GCode& g, MrdqActionsLib* lib) {
  std::string rest;
  for (std::size_t i = 0; i < g.Command.size();) {
    if (g.Command.compare(i, 2, "T1") == 0) {
      i += 2;
    } else {
      rest += g.Command[i++];
    }
  }
  const auto n = ParseDecimalInt(rest, 64);
  if (!n) return {};
  const bool inverted = lib->Th0Inverted();
  const std::int64_t wide = inverted ? (*n + 1) % 2 : *n;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) return {};
  const int tool = static_cast<int>(wide);

  double lift = kDefaultToolchangeLift, return_length = 0;
  if (const auto profile = lib->ToolMaterial(tool)) {
    lift = (*profile)->ZHopMm;
    return_length = (*profile)->FilamentReturnLength;
  } else {
    SERVER_LOGF("[MRDQ:T1X] Unable to grab zhop mm from profile\n");
  }

  gcode_handling::ActionsLib& plain = *lib->Lib();
  auto previous = std::make_shared<std::uint8_t>(0);
  auto context = [lib, previous, tool] { return MrdqToolchangeCtx{*previous, static_cast<std::uint8_t>(tool), lib}; };
  auto remember = [lib, previous] { *previous = static_cast<std::uint8_t>(lib->CurrentTool()); };
  if (g.Param("N") != nullptr) {
    // Only the change: no heating, no purge, no hooks before it.
    return {[remember] {
              remember();
              return common::Ok();
            },
            plain.ToolChange(tool, nullptr),
            [lib, context] { return RunToolchangeHooks(lib->HookStorage.T1XAfterToolchage, context()); }};
  }

  auto [reach, heated] = lib->ReachWithStandby(tool);
  // The change went to the cleaner for the purge: the head comes back to the job's
  // position after it, where the job's next move starts.
  auto at_cleaner = std::make_shared<bool>(false);
  return {[lib, remember, context] {
            remember();
            return RunToolchangeHooks(lib->HookStorage.T1XBeforeToolchage, context());
          },
          WrapHookTriggerIntoAction(plain.CommandsHooks.ToolchangeOnStart, &plain),
          std::move(reach),
          [lib, &plain, tool, lift, heated, at_cleaner]() -> common::Status {
            // A tool heated at its cleaner was changed to and purged there already.
            if (*heated) return common::Ok();
            NextExtrudePosition record;
            ActionsSet change;
            if (lib->MrdqNeeedsToolPurge(tool)) {
              if (const auto cleaner = GetCleanerAbsPositionForTool(plain.Storage, plain.Printer, tool)) {
                record = std::make_shared<NextExtrudePositionData>();
                record->NextCoord = plain.GetCleanerPathPos(*cleaner)[0];
                record->TravelFeedrate = lib->GetTravelFeedrate();
                record->TravelWhileSwitching = true;
                change.push_back(plain.SavePosition());
                *at_cleaner = true;
              }
            }
            ActionsSet generic = plain_commands::GenericToolChange(&plain, tool, lift, std::move(record));
            change.insert(change.end(), generic.begin(), generic.end());
            return common::Fail(PlayMore(std::move(change)));
          },
          [lib, &plain, return_length] {
            if (plain.Storage != nullptr && plain.Storage->GetFastSwitchState().value_or(false)) {
              lib->G11AdditionalLength = return_length;
            }
            return common::Ok();
          },
          lib->UpdatePA(),
          [lib, &plain, heated, at_cleaner]() -> common::Status {
            if (*heated) return common::Ok();
            if (!*at_cleaner) return lib->MrdqPushThroughCleaner()();
            return common::Fail(PlayMore({lib->MrdqPushThroughCleaner(), plain.RestorePositionXYnZ()}));
          },
          [lib, &plain, inverted, context] {
            plain.AppliedToolInversion = inverted;
            return RunToolchangeHooks(lib->HookStorage.T1XAfterToolchage, context());
          },
          WrapHookTriggerIntoAction(plain.CommandsHooks.ToolchangeOnEnd, &plain)};
}

}  // namespace varnod::modules::gcode_handling::mrdq::commands
