// The layer change M532: L is the new layer, Z the layer height (only whether it is
// there and reads as a number counts). A change stores the layer, sets the part fan and
// every temperature for it, keeps the layer's time record, reapplies the speed mode's
// acceleration and, after a layer printed faster than the materials' minimum layer
// time, dwells beside the cleaner until the layer has had its time.
//
// The dwell shows a countdown in whole seconds. The head travels to the cleaner while
// the countdown runs, and the nozzle is purged there during the countdown's last
// seconds, each on a task of its own that the dwell waits for; the print-time estimate
// runs them one after the other, since its time is the simulation's.
//
// The dwell is never longer than the longest minimum a material may ask for, and a
// cancel ends it within a second: the purge and the way back are left out, and the
// cancel's end routine switches the heaters off.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::mrdq::commands {
namespace {

using namespace std::chrono_literals;

// The lift of the head while it dwells (mm at mm/min).
constexpr double kDwellLift = 1;
constexpr double kDwellLiftFeedrate = 600;
// The longest minimum layer time of a material (s).
constexpr int kMaxMinLayerTime = 30;

std::string PauseText(long long seconds) { return common::Sprintf("Пауза: %d с.", seconds); }

bool CancelPending(const gcode_handling::ActionsLib& lib) {
  return lib.GCodePlayerControls && lib.GCodePlayerControls->IsPendingCancel();
}

// Runs `work` on a task of its own, or at once in a print-time estimate.
class SideTask {
 public:
  SideTask(bool inline_run, const char* name, std::function<common::Status()> work) {
    if (inline_run) {
      result_ = work();
      return;
    }
    thread_ = common::StartThread(name, [this, work = std::move(work)] { result_ = work(); });
  }
  ~SideTask() { (void)Wait(); }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  common::Status Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::thread thread_;
  common::Status result_;
};

common::Status DwellBesideTheCleaner(MrdqActionsLib* lib, double deficit) {
  gcode_handling::ActionsLib& plain = *lib->Lib();
  const bool estimate = plain.TimeCalculator;
  const double x = plain.PositionTracker.GetAxisPosition('X');
  const double y = plain.PositionTracker.GetAxisPosition('Y');
  // Held until the lowering after the dwell; a cut during the dwell goes on at the
  // layer's height by the lift, once it stands.
  (void)plain.LiftAway(kDwellLift, kDwellLiftFeedrate)();

  const long long purge = static_cast<long long>(std::trunc(lib->GetPushThroughCleanerTime()));
  std::optional<SideTask> travel;
  if (deficit > static_cast<double>(purge)) {
    travel.emplace(estimate, "mrdq-dwell-move", [&plain] { return plain.GoToCurrentToolCleanerStandby()(); });
  }
  const long long whole = static_cast<long long>(std::trunc(deficit));
  (void)plain.SetExplanation(PauseText(whole))();
  if (deficit > 0) {
    for (long long i = 0; i < whole - purge && !CancelPending(plain); ++i) {
      (void)plain.SetExplanation(PauseText(whole - i))();
      (void)plain.Dwell(1000)();
    }
  }
  if (travel) RETURN_IF_ERROR(travel->Wait());
  if (CancelPending(plain)) return common::Ok();

  {
    SideTask countdown(estimate, "mrdq-dwell-count", [&plain, purge] {
      for (long long left = purge; left >= 1 && !CancelPending(plain); --left) {
        (void)plain.SetExplanation(PauseText(left))();
        (void)plain.Dwell(1000)();
      }
      (void)plain.SetExplanation("Возобновление печати")();
      return common::Status{};
    });
    (void)plain.AwaitMoveFinish()();
    (void)lib->ForcePushThroughCleaner()();
    (void)countdown.Wait();
  }
  if (CancelPending(plain)) return common::Ok();

  (void)lib->RetractInPlace()();
  // Back over the job's position, absolute whatever mode the job is in.
  const geometry::Point3D offset = plain.CurrentToolOffset();
  (void)plain.MoveAbsolute([&plain, &offset, x, y] {
    (void)plain.TravelTo({{'X', x + offset.X}, {'Y', y + offset.Y}, {'F', plain.Printer.ServicesFeedrate}})();
  });
  (void)lib->UnretractInPlace()();
  return common::Ok();
}

}  // namespace

GCodeAction m532TrackLayer(MrdqActionsLib* lib, std::int64_t layer) {
  return [lib, layer] {
    if (lib->Lib()->Storage != nullptr) (void)lib->Lib()->Storage->SaveCurrentLayer(layer);
    return common::Ok();
  };
}

GCodeAction m523BaseAction(MrdqActionsLib* lib, std::int64_t layer) {
  return [lib, layer] {
    lib->LayerTimeManager.EndLayer(lib->CurrentLayer());
    if (lib->Lib()->Storage != nullptr) (void)lib->Lib()->Storage->SaveCurrentLayer(layer);
    return common::Ok();
  };
}

ActionsSet m532SetTemperatures(MrdqActionsLib* lib) {
  // The heaters as they are when the line is read: which tools are heating now.
  services::HeatersData heaters;
  if (lib->Lib()->HWInteractionAPI) {
    if (auto state = lib->Lib()->HWInteractionAPI->GetHeatersState()) heaters = std::move(*state);
  }
  ActionsSet actions;
  for (int tool = 0; tool < lib->ToolCount(); ++tool) actions.push_back(lib->UpdateToolTemperature(tool, heaters));
  actions.push_back(lib->UpdateTableTemperature());
  actions.push_back(lib->UpdateChamerTemperature());
  actions.push_back(lib->UpdateChamberFan(true, true));
  return actions;
}

GCodeAction m532DwellOnLowLayerTime(MrdqActionsLib* lib) {
  return [lib]() -> common::Status {
    gcode_handling::ActionsLib& plain = *lib->Lib();
    if (lib->DisableMinLayerTime) return common::Ok();
    if (plain.Metadata && plain.Metadata->Meridan && plain.Metadata->Meridan->VaseMode) return common::Ok();
    const std::int64_t layer = lib->CurrentLayer();
    std::optional<LayerInfo> previous;
    if (layer != std::numeric_limits<std::int64_t>::min()) previous = lib->LayerTimeManager.GetLayerData(layer - 1);
    // A record that never ended (a mark without its height started the layer, and no
    // change ended it) or that ends before it began (the clock was set back) tells
    // nothing of how long the layer printed.
    if (!previous || previous->EndTime == common::Clock::WallTime{} || previous->EndTime < previous->StartTime) {
      SERVER_LOGF("[m532] layer data is unavailable");
      return common::Ok();
    }
    const int minimum = std::clamp(lib->GetMrdqMinLayerTime(), 0, kMaxMinLayerTime);
    const double took = std::chrono::duration<double>(previous->EndTime - previous->StartTime).count();
    SERVER_LOGF("[m532] layer %d time is %f seconds\n", layer - 1, took);
    if (took >= minimum) return common::Ok();

    (void)lib->RetractInPlace()();
    (void)plain.SetBusy(true)();
    const double held = plain.HeldLift;
    const common::Status dwelt = DwellBesideTheCleaner(lib, minimum - took);
    // Down by what the dwell's lift holds: none where the motion host refused it at the
    // top of the print volume.
    (void)plain.RecordLift(std::nullopt)();
    (void)plain.HeldZHop(held - plain.HeldLift, kDwellLiftFeedrate)();
    (void)plain.ClearState()();
    return dwelt;
  };
}

ActionsSet M532(const GCode& g, MrdqActionsLib* lib) {
  std::optional<std::int64_t> layer;
  if (const std::string* l = g.Param("L")) {
    if (auto parsed = ParseDecimalInt(*l, 64)) layer = *parsed;
  }
  ActionsSet actions;
  auto append = [&actions](ActionsSet more) { actions.insert(actions.end(), more.begin(), more.end()); };
  const std::string* z = g.Param("Z");
  if (z == nullptr) {
    // A layer mark without its height only keeps the layer and its settings.
    if (!layer) return {};
    actions = {m532TrackLayer(lib, *layer), lib->UpdateModelFan()};
    append(m532SetTemperatures(lib));
    append({lib->StartLayer(*layer), lib->ReloadCurrentAcceleration()});
    return actions;
  }
  if (!ParseFloat(*z)) return {};
  if (!layer) return {m523BaseAction(lib, 1)};
  actions = {m523BaseAction(lib, *layer), lib->UpdateModelFan()};
  append(m532SetTemperatures(lib));
  append({m532DwellOnLowLayerTime(lib), lib->StartLayer(*layer),
          WrapMrdqHookTriggerIntoAction(lib->HookStorage.M532OnEnd, lib), lib->ReloadCurrentAcceleration()});
  return actions;
}

}  // namespace varnod::modules::gcode_handling::mrdq::commands
