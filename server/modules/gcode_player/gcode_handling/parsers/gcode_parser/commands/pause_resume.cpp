// Pause, resume, print start and end.
//
// The playback plays "ON_PAUSE" (or "ON_PAUSE CLEANER=1" for a pause taken to change
// the speed mode) when it pauses a print and "RESUME" when it resumes it; a job's own
// "PAUSE", "M600" or "M1" only asks the player for a pause. ON_PAUSE parks the head and
// records in the process's saved pause state what the resume needs: the layer, the
// tool, the heaters' states and the job position. The resume heats bed and chamber at
// once, then every tool, and brings the head back over the cleaner.
#include <cstdio>
#include <memory>
#include <string>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/command_utils.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"

namespace varnod::modules::gcode_handling::commands {
namespace {

inline constexpr common::ErrorKind kResumeError{"resume"};
inline constexpr char kBed[] = "heater_bed";
inline constexpr char kChamber[] = "heater_generic chamber";

constexpr double kParkHop = 3;             // mm
constexpr double kParkHopFeedrate = 600;   // mm/min
constexpr double kResumePurge = 2;         // mm
constexpr double kResumePurgeFeedrate = 120;
constexpr int kResumeHeatTolerance = 5;

void PrintMissingState(const std::string& section) {
  std::printf("resume unable to get state for %s\n", section.c_str());
  std::fflush(stdout);
}

// Parks the head: beside the current tool's cleaner when asked and the tool has one,
// else at the printer's standby position; both are absolute whatever mode the job is in.
GCodeAction Park(ActionsLib* lib, bool at_cleaner) {
  return [lib, at_cleaner] {
    const int tool = static_cast<int>(CurrentTool(lib));
    if (at_cleaner && lib->Printer.GetCleanerForTool(tool).first) return lib->GoToToolCleanerStandby(tool)();
    return lib->GoToStandbyXY()();
  };
}

GCodeAction SavePauseState(ActionsLib* lib) {
  return [lib] {
    PauseState state;
    if (lib->Storage != nullptr) {
      state.Layer = static_cast<int>(lib->Storage->GetCurrentLayer());
      state.Tool = static_cast<int>(lib->Storage->GetCurrentTool());
    }
    auto heaters = lib->HWInteractionAPI ? lib->HWInteractionAPI->GetHeatersState()
                                         : common::Result<services::HeatersData>(
                                               common::Fail(kResumeError, "the action library has no state client"));
    services::TableHeaterState bed;
    if (lib->TableHeatManager) bed = lib->TableHeatManager->GetState().value_or(services::TableHeaterState{});
    if (heaters) {
      // The bed's target is the user's, as the bed heat manager keeps it.
      services::HeaterData& entry = heaters->Heaters[kBed];
      entry.Target = bed.UserRequestedTarget;
      state.HeatersDump = std::move(*heaters);
    } else {
      SERVER_LOGF("unable to log tooltemps %v", heaters.error());
    }
    const PositionTracker& t = lib->PositionTracker;
    state.ResumeXYZ = geometry::Point3D{t.GetAxisPosition('X'), t.GetAxisPosition('Y'), t.GetAxisPosition('Z')};
    state.ResumeE = t.GetAxisPosition('E');
    state.ResumeLift = lib->HeldLift;
    SavedPauseState().Set(std::move(state));
    return common::Ok();
  };
}

// The park's lift once it stands, over what the line had lifted before (a heat-up's at
// the cleaner); unknown over an unknown lift (a tool change's) or where it does not fit.
GCodeAction RecordParkLift(ActionsLib* lib, std::shared_ptr<ActionsLib::LineLift> before, double lift) {
  return [lib, before, lift] { return lib->RecordLift(lib->StandingLift(*before, lift))(); };
}

// A position taken before Z was homed is no place to return to.
GCodeAction ForgetPositionUnlessZHomed(ActionsLib* lib) {
  return [lib] {
    const auto homed = lib->HWInteractionAPI ? lib->HWInteractionAPI->GetHomedAxes()
                                             : common::Result<std::array<bool, 5>>(std::array<bool, 5>{});
    if (!homed || !(*homed)[2]) SavedPauseState().Update([](PauseState& s) { s.ResumeXYZ.reset(); });
    return common::Ok();
  };
}

// The actions of a move word built from `line`, played at once.
common::Status PlayHandler(ActionsSet (*handler)(const GCode&, ActionsLib*), ActionsLib* lib, const std::string& line) {
  for (const GCodeAction& a : handler(CommandToGcodeForActions(line), lib)) (void)a();
  return common::Ok();
}

std::string Shortest(double v) { return common::Sprintf("%v", v); }

// The way back from the park to the job's X and Y, then down to its Z and the lift the
// printer held there at the pause (a tool change's, a travel hop's), which the rest of
// its way takes back. The moves are absolute whatever mode the job is in: the park and
// the purge leave the motion host in the job's modes, in which a relative job's return
// would go off by its whole position. The tracker keeps the job's position, modes and
// feed rate; the job's modes go back to the motion host after it.
GCodeAction ReturnFromPark(ActionsLib* lib, geometry::Point3D at, double lift) {
  return [lib, at, lift]() -> common::Status {
    PositionTracker& t = lib->PositionTracker;
    const PositionTracker job = t;
    RETURN_IF_ERROR(lib->Send("G90"));
    for (const char axis : {'X', 'Y', 'Z'}) t.SetRelative(axis, false);
    (void)PlayHandler(G0, lib,
                      "G0 X" + Shortest(at.X) + " Y" + Shortest(at.Y) + " F" + Shortest(lib->Printer.ServicesFeedrate));
    (void)lib->RecordLift(std::nullopt)();
    (void)PlayHandler(G0, lib, "G0 F600 Z" + Shortest(at.Z + lift));
    t = job;
    t.SetAxisPosition('X', at.X);
    t.SetAxisPosition('Y', at.Y);
    t.SetAxisPosition('Z', at.Z);
    lib->HeldLift = lift;
    return lib->GoTo({{'F', job.GetAxisPosition('F')}})();
  };
}

}  // namespace

ActionsSet OnPause(const GCode& g, ActionsLib* lib) {
  const bool at_cleaner = g.Param("CLEANER") != nullptr;
  auto before = std::make_shared<ActionsLib::LineLift>();
  return {[lib, before] {
            lib->CloggedTools.clear();
            *before = lib->LiftOnLine;
            return common::Ok();
          },
          lib->SetBusy(true),
          lib->AwaitMoveFinish(),
          // A power cut while the nozzle is parked goes on at the job's height only by
          // the park's lift: the job's last line is what the motion host keeps.
          lib->RecordLift(std::nullopt),
          lib->ZHop(kParkHop, kParkHopFeedrate),
          Park(lib, at_cleaner),
          lib->AwaitMoveFinish(),
          RecordParkLift(lib, before, kParkHop),
          SavePauseState(lib),
          ForgetPositionUnlessZHomed(lib),
          lib->SetSpeedMode(false),
          lib->SetBusy(false)};
}

GCodeAction pause(ActionsLib* lib, bool without_log) {
  return [lib, without_log] {
    services::IGCodePlayerControls* controls = lib->GCodePlayerControls.get();
    if (controls == nullptr) {
      SERVER_LOGF("[pause] no gcodeplayercontrol instance found");
    } else if (without_log) {
      controls->PauseWithoutLog();
    } else {
      controls->Pause();
    }
    return common::Ok();
  };
}

ActionsSet Pause(const GCode&, ActionsLib* lib) { return {pause(lib, false)}; }

common::Status SwitchResumeTool(int tool, const hwdata::Printer& printer) {
  const std::vector<hwdata::HeaterToolPtr> tools = printer.GetAllTools();
  const int count = static_cast<int>(tools.size());
  return SavedPauseState().Update([&](PauseState& state) -> common::Status {
    if (tool < 0 || tool >= count || state.Tool < 0 || state.Tool >= count) {
      return common::Fail(common::Errorf(kResumeError, "invalid resume tool %d", tool));
    }
    if (tool == state.Tool) return common::Ok();
    if (state.HeatersDump) {
      // The paused target moves from the old tool to the new one.
      auto& heaters = state.HeatersDump->Heaters;
      const auto old = heaters.find(tools[static_cast<std::size_t>(state.Tool)]->GetSectionName());
      if (old == heaters.end()) {
        return common::Fail(common::Errorf(kResumeError, "missing paused heater state for tool %d", state.Tool));
      }
      const double target = old->second.Target;
      old->second.Target = 0;
      services::HeaterData& next = heaters[tools[static_cast<std::size_t>(tool)]->GetSectionName()];
      next.Target = target;
    }
    state.Tool = tool;
    return common::Ok();
  });
}

common::Status UpdateResumeToolInversion(ActionsLib* lib) {
  if (!lib->IsToolInversionPending()) return common::Ok();
  const int saved = SavedPauseState().Get().Tool;
  RETURN_IF_ERROR(SwitchResumeTool((saved + 1) % 2, lib->Printer));
  lib->AppliedToolInversion = !lib->AppliedToolInversion;
  return common::Ok();
}

ActionsSet prepareResume(ActionsLib* lib) {
  const PauseState state = SavedPauseState().Get();
  ActionsSet group = {lib->SetRequestedSpeedMode(), lib->ToolChange(state.Tool, nullptr), lib->SetBusy(true),
                      lib->SetExplanation("ожидание нагрева"), lib->SetShaperFromStorage()};
  if (state.HeatersDump) {
    const auto& dump = state.HeatersDump->Heaters;
    // Bed and chamber start now, before any tool heats; nothing waits for them.
    if (const auto bed = dump.find(kBed); bed != dump.end() && lib->TableHeatManager) {
      (void)lib->TableHeatManager->SetTemperatureImmediately(static_cast<int>(bed->second.Target));
    }
    if (const auto chamber = dump.find(kChamber); chamber != dump.end()) {
      (void)lib->SetTemperature(kChamber, static_cast<int>(chamber->second.Target))();
    }
    const std::vector<hwdata::HeaterToolPtr> tools = lib->Printer.GetAllTools();
    for (const hwdata::HeaterToolPtr& tool : tools) {
      const std::string section = tool->GetSectionName();
      const auto entry = dump.find(section);
      if (entry == dump.end()) {
        PrintMissingState(section);
        continue;
      }
      group.push_back(lib->SetTemperature(section, static_cast<int>(entry->second.Target)));
    }
    for (const hwdata::HeaterToolPtr& tool : tools) {
      const std::string section = tool->GetSectionName();
      const auto entry = dump.find(section);
      if (entry == dump.end()) {
        PrintMissingState(section);
      } else if (entry->second.Target > 0) {
        group.push_back(lib->CreateGenericHeatupAction(section, static_cast<int>(entry->second.Target),
                                                       kResumeHeatTolerance, false));
      }
    }
  }
  group.push_back(lib->ClearState());
  // The motion host's E takes the job's again: the purge and any moves since the
  // pause left it elsewhere.
  group.push_back([lib] {
    return PlayHandler(G92, lib, "G92 E" + Shortest(lib->PositionTracker.GetAxisPosition('E')));
  });
  group.push_back(lib->PushThroughCleaner(kResumePurge, kResumePurgeFeedrate));
  if (state.ResumeXYZ) group.push_back(ReturnFromPark(lib, *state.ResumeXYZ, state.ResumeLift));
  group.push_back(lib->RestoreMovementMode());
  return {CancellableActionsGroup{std::move(group)}.GetGroupAction(lib)};
}

ActionsSet Resume(const GCode&, ActionsLib* lib) {
  return {[lib]() -> common::Status {
            // A saved tool the printer does not have cannot be resumed with; nothing
            // has changed when this refuses it.
            const int saved = SavedPauseState().Get().Tool;
            if (saved < 0 || static_cast<std::size_t>(saved) >= lib->Printer.GetAllTools().size()) {
              return common::Fail(common::Errorf(kResumeError, "invalid resume tool %d", saved));
            }
            return UpdateResumeToolInversion(lib);
          },
          WrapHookTriggerIntoAction(lib->CommandsHooks.ResumeOnStart, lib),
          [lib] { return common::Status(common::Fail(PlayMore(prepareResume(lib)))); }};
}

ActionsSet DRAVSERVER_ON_PRINT_START(const GCode&, ActionsLib* lib) {
  return {[lib] {
    double recirculation = 0, intake = 0;
    if (lib->Storage != nullptr) {
      recirculation = lib->Storage->GetGCcodeChamberRecirculation().value_or(0);
      intake = lib->Storage->GetGCcodeChamberIntake().value_or(0);
    }
    lib->SendUnchecked(common::Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%f", recirculation));
    lib->SendUnchecked(common::Sprintf("SET_FAN_SPEED FAN=intake SPEED=%f", intake));
    return common::Ok();
  }};
}

ActionsSet M2(const GCode&, ActionsLib* lib) {
  return {lib->TurnOffHeaters(),
          lib->AwaitMoveFinish(),
          lib->ZHop(kParkHop, kParkHopFeedrate),
          lib->GoToStandbyXY(),
          lib->AwaitMoveFinish(),
          [lib] {
            lib->SendUnchecked("SET_FAN_SPEED FAN=recirculation SPEED=0");
            lib->SendUnchecked("SET_FAN_SPEED FAN=intake SPEED=0");
            lib->SendUnchecked("M106 S0");
            return common::Ok();
          },
          lib->SetSpeedMode(false)};
}

}  // namespace varnod::modules::gcode_handling::commands
