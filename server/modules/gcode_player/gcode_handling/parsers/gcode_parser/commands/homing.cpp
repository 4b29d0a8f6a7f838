// Homing: "G28" and the routine behind it.
//
// These printers home X and Y by stall detection, one probing move at a time: the
// first stall finds the end of the axis from anywhere, the head backs off 5 mm, and a
// second stall after 5 mm (within 0.5 mm) is accepted. Z is homed with the first tool's
// probe; then every nozzle is probed again: the first tool's height re-bases Z, every
// other tool's is stored as its Z offset. Nozzles that were off are warmed to 80 °C for
// the Z probing and switched off again on every way out. The whole of G28 counts as
// waiting time of the job.
//
// In print-time estimation the simulating motion host homes with one plain G28 line.
#include <cmath>
#include <memory>
#include <tuple>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/command_utils.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"

namespace varnod::modules::gcode_handling::commands {
namespace {

inline constexpr common::ErrorKind kHomingError{"homing"};

constexpr int kPreheatTarget = 80;          // °C
constexpr double kPreheatTolerance = 5;     // °C
constexpr double kTravelY = 20;             // mm, between Y and X homing
constexpr double kZHomingProbeSpeed = 10;
constexpr double kRefineProbeSpeed = 3;
constexpr double kClearance = 2;            // mm above the probed surface
constexpr double kClearanceFeedrate = 1200;  // mm/min
constexpr double kStallProbeSpeed = 50;     // mm/s
constexpr double kBackOff = 5;              // mm
constexpr double kStallTolerance = 0.5;     // mm
constexpr double kStartMargin = 100;        // mm beyond the axis length
// An obstruction would make every stall come early; the printer must not drive the
// axis into it for ever.
constexpr int kMaxStallAttempts = 5;

// The nozzles the homing switched on, by heater section.
using PreheatRecord = std::shared_ptr<std::map<std::string, services::HeaterData>>;

struct HomedAxes {
  bool x = false, y = false, z = false;
};

HomedAxes AxesOf(const GCode& g) {
  HomedAxes a{g.Param("X") != nullptr, g.Param("Y") != nullptr, g.Param("Z") != nullptr};
  if (!a.x && !a.y && !a.z) a = {true, true, true};
  return a;
}

// Runs `action`; a continuation comes back with each of its actions wrapped the same
// way, and any other failure runs `on_failure` before it is returned. The wrapped
// action, and each of a continuation's, stays closing when it was: the homing's G28
// wraps its closing actions twice more, and a cut list must still find them.
GCodeAction WrapThroughContinuations(GCodeAction action, std::function<void()> on_failure) {
  return WrapAction(std::move(action), [on_failure](const GCodeAction& inner) -> common::Status {
    common::Status result = inner();
    if (result) return result;
    if (const NeedsMoreToBePlayed* more = AsContinuation(result.error())) {
      ActionsSet wrapped;
      wrapped.reserve(more->Actions.size());
      for (const GCodeAction& a : more->Actions) wrapped.push_back(WrapThroughContinuations(a, on_failure));
      return common::Fail(PlayMore(std::move(wrapped)));
    }
    if (on_failure) on_failure();
    return result;
  });
}

// Switches off the nozzles in the record and forgets them.
void SwitchOffPreheated(ActionsLib* lib, const PreheatRecord& record) {
  for (const auto& [section, state] : *record) (void)lib->SetTemperature(section, 0)();
  record->clear();
}

GCodeAction Preheat(ActionsLib* lib, PreheatRecord record) {
  return [lib, record]() -> common::Status {
    if (!lib->HWInteractionAPI) return common::Fail(kHomingError, "the action library has no motion-host state client");
    auto heaters = lib->HWInteractionAPI->GetHeatersState();
    if (!heaters) {
      return common::Fail(common::Errorf(kHomingError, "%s", "G28: Не удалось получить состояния нагревов сопел"));
    }
    const std::vector<hwdata::HeaterToolPtr> tools = lib->Printer.GetAllTools();
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const std::string section = tools[i]->GetSectionName();
      const auto entry = heaters->Heaters.find(section);
      if (entry == heaters->Heaters.end()) {
        return common::Fail(common::Errorf(kHomingError, "%s %d", "G28: Не удалось получить состояния нагрева сопла", i));
      }
      if (entry->second.Target != 0) continue;
      (void)lib->SetTemperature(section, kPreheatTarget)();
      (*record)[section] = {entry->second.Temperature, static_cast<double>(kPreheatTarget)};
    }
    return common::Ok();
  };
}

GCodeAction PreheatWait(ActionsLib* lib, PreheatRecord record) {
  return [lib, record] {
    ActionsSet waits;
    for (const auto& [section, state] : *record) {
      waits.push_back(lib->CreateGenericHeatupAction(section, static_cast<int>(state.Target), kPreheatTolerance, false));
    }
    return common::Status(common::Fail(PlayMore(std::move(waits))));
  };
}

// The first tool's nozzle at the probing position, with "current_tool" stored first
// so that the change extrudes no compensation.
GCodeAction ActivateTool(ActionsLib* lib, int tool) {
  return [lib, tool] {
    if (lib->Storage != nullptr) (void)lib->Storage->SaveCurrentTool(tool);
    const int current = static_cast<int>(CurrentTool(lib));
    int head = lib->Printer.GetToolheadOfATool(current);
    if (head < 0) head = 0;
    auto record = std::make_shared<NextExtrudePositionData>();
    record->NextCoord = GetProbingPositionForTool(lib->Printer, head, current).value_or(geometry::Point2D{});
    record->TravelWhileSwitching = true;
    return lib->ToolChange(current, std::move(record))();
  };
}

// The print-time estimation's homing: the motion host's own G28, then the tracker
// where the simulated head ended.
GCodeAction EstimatedG28(const GCode& g, ActionsLib* lib) {
  const HomedAxes given{g.Param("X") != nullptr, g.Param("Y") != nullptr, g.Param("Z") != nullptr};
  std::string line = "G28";
  if (given.x || (!given.y && !given.z)) line += " X";
  if (given.y || (!given.x && !given.z)) line += " Y";
  if (given.z || (!given.x && !given.y)) line += " Z";
  return [lib, line]() -> common::Status {
    RETURN_IF_ERROR(lib->Send(line));
    if (!lib->HWInteractionAPI) return common::Fail(kHomingError, "the action library has no motion-host state client");
    const geometry::Point3D at = TRY(lib->HWInteractionAPI->GetThPosition());
    lib->PositionTracker.TrackAxisMove('X', at.X);
    lib->PositionTracker.TrackAxisMove('Y', at.Y);
    lib->PositionTracker.TrackAxisMove('Z', at.Z);
    return common::Ok();
  };
}

// The homing's own moves go to points of the machine whatever mode the job's moves are
// in. A relative job's mode is set aside for the homing, in the tracker too, so that the
// tool changes within it travel absolutely as well, and given back at its end, also when
// the homing stops early.
struct OwnMoves {
  GCodeAction absolute;
  GCodeAction jobsModeBack;
};
OwnMoves OwnMovesAbsolute(ActionsLib* lib) {
  auto setAside = std::make_shared<bool>(false);
  auto trackRelative = [lib](bool relative) {
    for (const char axis : {'X', 'Y', 'Z'}) lib->PositionTracker.SetRelative(axis, relative);
  };
  GCodeAction absolute = [lib, setAside, trackRelative]() -> common::Status {
    if (*setAside || !lib->PositionTracker.IsRelative('X')) return common::Ok();
    RETURN_IF_ERROR(lib->Send("G90"));
    *setAside = true;
    trackRelative(false);
    return common::Ok();
  };
  GCodeAction back = [lib, setAside, trackRelative]() -> common::Status {
    if (!*setAside) return common::Ok();
    *setAside = false;
    trackRelative(true);
    return lib->Send("G91");
  };
  return {std::move(absolute), std::move(back)};
}

}  // namespace

ActionsSet GenericHoming(const GCode& g, ActionsLib* lib) {
  if (lib->TimeCalculator) return {EstimatedG28(g, lib)};
  const HomedAxes axes = AxesOf(g);
  const double services = lib->Printer.ServicesFeedrate;
  auto record = std::make_shared<std::map<std::string, services::HeaterData>>();

  ActionsSet first = {lib->BedMeshClear(), lib->AwaitMoveFinish(), lib->SetSpeedMode(false), lib->AwaitMoveFinish(),
                      lib->SetBusy(true)};
  OwnMoves own = OwnMovesAbsolute(lib);
  first.push_back(own.absolute);
  if (axes.z) first.push_back(Preheat(lib, record));
  if (axes.y) first.insert(first.end(), {lib->SetExplanation("Поиск нуля по Y"), HomeWithStallguard(lib, Axis::Y)});
  if (axes.x) {
    if (axes.y) first.insert(first.end(), {lib->TravelTo({{'Y', kTravelY}, {'F', services}}), lib->AwaitMoveFinish()});
    first.insert(first.end(), {lib->SetExplanation("Поиск нуля по X"), HomeWithStallguard(lib, Axis::X)});
  }
  ActionsSet list = {ActionsGroup{std::move(first)}.GetGroupAction()};
  // A list stopped early (a cancel, a failed step) still gives the player its state and
  // the user's speed mode back, and with Z switches off the nozzles it warmed; the
  // activation of the first tool is a move, and stays unplayed.
  if (!axes.z) {
    list.insert(list.end(),
                {Closing(own.jobsModeBack), Closing(lib->ClearState()), Closing(lib->SetRequestedSpeedMode())});
    return list;
  }

  list.push_back(PreheatWait(lib, record));
  if (g.Param("_attempt") == nullptr) {
    list.push_back(ActionsGroup{{lib->SetExplanation("Поиск нуля по Z"), lib->ToolChange(0, nullptr),
                                 lib->CalibrateProbe(0), lib->GoToProbingPosition(0), lib->ResetZToMax(), lib->EnableZ(),
                                 lib->Probe(0, kZHomingProbeSpeed, 1), lib->AwaitMoveFinish(),
                                 lib->SetToolPositionFromProbe(0, 0),
                                 lib->GoTo({{'Z', kClearance}, {'F', kClearanceFeedrate}}), lib->AwaitMoveFinish()}}
                       .GetGroupAction());
  }
  if (g.Param("S") == nullptr) {
    const int tools = static_cast<int>(lib->Printer.GetAllTools().size());
    for (int i = 0; i < tools; ++i) {
      const int head = lib->Printer.GetToolheadOfATool(i);
      if (head < 0) continue;
      auto toward = std::make_shared<NextExtrudePositionData>();
      toward->NextCoord = GetProbingPositionForTool(lib->Printer, head, i).value_or(geometry::Point2D{});
      toward->TravelWhileSwitching = true;
      list.push_back(ActionsGroup{{lib->GoToProbingPosition(0), lib->AwaitMoveFinish(),
                                   lib->SetExplanation(common::Sprintf("Уточнение положения сопла %d", i + 1)),
                                   lib->ToolChange(i, std::move(toward)), lib->AwaitMoveFinish(),
                                   lib->Probe(head, kRefineProbeSpeed, 2), lib->AwaitMoveFinish(),
                                   lib->SetToolPositionFromProbe(head, i),
                                   lib->GoToProbeClearance(head, kClearance, kClearanceFeedrate),
                                   lib->AwaitMoveFinish()}}
                         .GetGroupAction());
    }
  }
  GCodeAction switch_off = [lib, record] {
    SwitchOffPreheated(lib, record);
    return common::Ok();
  };
  const std::size_t switched_off = list.size();
  list.push_back(switch_off);
  const std::vector<int> to_home = GetToolsToHome(g, lib);
  list.insert(list.end(), {ActivateTool(lib, to_home.empty() ? 0 : to_home.front()), own.jobsModeBack,
                           lib->ClearState(), lib->SetRequestedSpeedMode()});

  // A step that fails must not leave the warmed nozzles on.
  for (GCodeAction& a : list) a = WrapThroughContinuations(std::move(a), [lib, record] { SwitchOffPreheated(lib, record); });
  for (std::size_t i : {switched_off, list.size() - 3, list.size() - 2, list.size() - 1}) {
    list[i] = Closing(std::move(list[i]));
  }
  return list;
}

namespace {

bool AutolevelingBeforePrint(const ActionsLib* lib) {
  if (lib->Storage == nullptr) return true;
  auto on = lib->Storage->GetAutolevelingBeforePrintState();
  return !on || *on;
}

}  // namespace

char AxisKey(Axis axis) {
  static constexpr char kKeys[] = {'x', 'y'};
  return kKeys[static_cast<unsigned>(axis)];
}

std::vector<int> GetToolsToHome(const GCode&, ActionsLib* lib) {
  std::vector<int> tools(lib->Printer.GetAllTools().size());
  for (std::size_t i = 0; i < tools.size(); ++i) tools[i] = static_cast<int>(i);
  return tools;
}

GCodeAction HomeWithStallguard(ActionsLib* lib, Axis axis) {
  const char k = AxisKey(axis);
  const hwdata::Printer& p = lib->Printer;
  const double home = axis == Axis::X ? p.HomePoint.X : p.HomePoint.Y;
  const double start = (axis == Axis::X ? p.PrintVolume.MaxX : p.PrintVolume.MaxY) - home + kStartMargin;
  services::ProbeXYMessage probe;
  (axis == Axis::X ? probe.X : probe.Y) = 0;
  probe.Speed = kStallProbeSpeed;
  probe.Retract = kBackOff;
  probe.RetractSpeed = p.ServicesFeedrate / 60;

  return [lib, k, home, start, probe]() -> common::Status {
    double retract = 0;
    for (int attempt = 0; attempt < kMaxStallAttempts; ++attempt) {
      if (lib->GCodePlayerControls && lib->GCodePlayerControls->IsPendingCancel()) {
        lib->SendUnchecked("M84");
        return common::Ok();
      }
      if (attempt == 0 || retract <= 0) {
        (void)lib->SetKinematicPosition({{k, 0}})();
        (void)lib->GoTo({{k, kBackOff}})();
        lib->SendUnchecked("DRAV_WAIT_MOVES");
      } else if (std::fabs(retract - kBackOff) > kStallTolerance) {
        (void)lib->SetKinematicPosition({{k, retract + home}})();
        (void)lib->TravelTo({{k, home + kBackOff}, {'F', lib->Printer.ServicesFeedrate}})();
        lib->SendUnchecked("DRAV_WAIT_MOVES");
      }
      (void)lib->SetKinematicPosition({{k, start}})();
      if (!lib->GCodeQueue || !lib->HWInteractionAPI) {
        return common::Fail(kHomingError, "the action library has no G-code queue or motion-host state client");
      }
      double left = 0;
      std::tie(left, retract) = lib->ProbeXYWithDetails(probe, *lib->GCodeQueue, *lib->HWInteractionAPI);
      if (left < 0) return common::Fail(common::Errorf(kHomingError, "probexy: res = %f;", left));
      const double travelled = std::fabs(left - start + kBackOff);
      if (travelled <= kStallTolerance) {
        (void)lib->SetKinematicPosition({{k, retract + home}})();
        return common::Ok();
      }
      SERVER_LOGF("retrying homing");
      SERVER_LOGF("current traveled value: %v", travelled);
    }
    return common::Fail(common::Errorf(kHomingError,
                                       "stall-detection homing of %s: no stall %.1f mm after the back-off in %d attempts",
                                       std::string(1, k), kBackOff, kMaxStallAttempts));
  };
}

GCodeAction stopTimePenaltyOnError(ActionsLib* lib, GCodeAction action, std::shared_ptr<bool> open) {
  return WrapThroughContinuations(std::move(action), [lib, open] {
    if (!*open) return;
    lib->StopTimePenalty();
    *open = false;
  });
}

ActionsSet collectTimePenalty(ActionsLib* lib, ActionsSet actions) {
  auto open = std::make_shared<bool>(false);
  ActionsSet out;
  out.reserve(actions.size() + 2);
  out.push_back([lib, open] {
    if (!*open) {
      lib->StartTimePenalty();
      *open = true;
    }
    return common::Ok();
  });
  for (GCodeAction& a : actions) out.push_back(stopTimePenaltyOnError(lib, std::move(a), open));
  // Closing: a list cut by an answer leaves no span open behind it (a failure has
  // closed it already, and this one then finds nothing open).
  out.push_back(Closing([lib, open] {
    if (*open) {
      lib->StopTimePenalty();
      *open = false;
    }
    return common::Ok();
  }));
  return out;
}

GCodeAction restoreLoadCellSampleRateOnError(GCodeAction action, ActionsLib*) {
  // The load cell's sample rate has nothing to restore yet; the wrapper keeps its place
  // for every action of a homing with Z.
  return WrapThroughContinuations(std::move(action), nullptr);
}

ActionsSet G28(const GCode& g, ActionsLib* lib) {
  if (lib->TimeCalculator) return {EstimatedG28(g, lib)};
  const HomedAxes given{g.Param("X") != nullptr, g.Param("Y") != nullptr, g.Param("Z") != nullptr};
  const bool z_homed = given.z || (!given.x && !given.y);

  // From here to the tracker's new position the head is where the tracker does not say:
  // a pause waits for the end (its park and return would go by the old position).
  ActionsSet list = {[lib] {
                       lib->HoldsPauses = true;
                       return common::Ok();
                     },
                     WrapHookTriggerIntoAction(lib->CommandsHooks.G28OnStart, lib)};
  ActionsSet homing = GenericHoming(g, lib);
  list.insert(list.end(), homing.begin(), homing.end());
  list.push_back(lib->SetPosTrackerFromMechanic());
  if (g.Param("S") == nullptr && z_homed && AutolevelingBeforePrint(lib) && lib->Printer.ZAxisSteppersAmount > 1) {
    ActionsSet tilt = ZTiltAdjustWithCallbacks(g, lib, {});
    list.insert(list.end(), tilt.begin(), tilt.end());
  }
  list.push_back(Closing([lib] {
    lib->HoldsPauses = false;
    return common::Ok();
  }));
  list.push_back(WrapHookTriggerIntoAction(lib->CommandsHooks.G28OnEnd, lib));
  if (z_homed) {
    for (GCodeAction& a : list) a = restoreLoadCellSampleRateOnError(std::move(a), lib);
  }
  ActionsSet timed = collectTimePenalty(lib, std::move(list));
  return {[timed = std::move(timed)] { return common::Status(common::Fail(PlayMore(timed))); }};
}

}  // namespace varnod::modules::gcode_handling::commands
