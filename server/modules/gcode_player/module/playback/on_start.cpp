// The start routine of a fresh print: input shaping, the head parked at its standby
// point, the action library's view of the machine reset, the extruder fan held on and
// the dialect's print-start routine.
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback {

using common::Sprintf;

namespace {

constexpr common::ErrorKind kStartError{"print start"};

}  // namespace

common::Status GCodePlayback::onPrintStartRoutine() {
  if (dynamic_cast<gcode_handling::GCodeActionLibProvider*>(parser_.get()) == nullptr) {
    return common::Fail(kStartError, "the parser does not provide G-code actions");
  }
  storage::Storage* store = lib_->Storage;
  zelto_gcode_queue::GCodeQueue& queue = *lib_->GCodeQueue;
  // The results of these sends are not checked: a motion host without a shaper or a
  // parking move that fails leaves the print as it would be without them.
  const storage::InputShaperType shaper =
      store != nullptr ? store->GetInputShaperType().value_or(storage::InputShaperType{}) : storage::InputShaperType{};
  if (shaper.value != 0) {
    (void)queue.SendLine(Sprintf("SET_INPUT_SHAPER SHAPER_FREQ_X=%f SHAPER_FREQ_Y=%f SHAPER_TYPE_X=%s SHAPER_TYPE_Y=%s",
                                 store->GetInputShaperFreqX().value_or(0), store->GetInputShaperFreqY().value_or(0),
                                 shaper.ToString(), shaper.ToString()));
  } else {
    (void)queue.SendLine("SET_INPUT_SHAPER SHAPER_FREQ_X=0 SHAPER_FREQ_Y=0");
  }
  if (store != nullptr) {
    store->DisablePreheat();
    (void)store->SaveCurrentLayer(0);
    (void)store->SaveCurrentTool(0);
  }
  // Requests made before the start are dropped: the print begins clean.
  isPendingResume_ = false;
  isPendingPause_ = false;
  isPendingCancel_ = false;
  suppressPauseEvent_ = false;
  isPaused_ = false;
  playLineErrorless("G92 E0");
  playLineErrorless("G90");
  const geometry::Point3D standby = printer_.StandbyPosition;
  (void)queue.SendLine(Sprintf("G0 X%f Y%f F%f", standby.X, standby.Y, printer_.ServicesFeedrate));
  (void)queue.SendLine("DRAV_WAIT_MOVES");
  geometry::Point3D at = standby;
  if (lib_->HWInteractionAPI) {
    if (auto p = lib_->HWInteractionAPI->GetThPosition()) at = *p;
  }
  lib_->PositionTracker.Reset();
  for (const char axis : {'X', 'Y', 'Z', 'E'}) lib_->PositionTracker.SetRelative(axis, false);
  lib_->PositionTracker.SetAxisPosition('X', at.X);
  lib_->PositionTracker.SetAxisPosition('Y', at.Y);
  lib_->PositionTracker.SetAxisPosition('Z', at.Z);
  runActionsErrorless({lib_->SetSpeedMode(lib_->requestedSpeedMode().value == 2)});
  if (!lib_->SetFan("heater_fan extruder_fan", 1)) {
    return common::Fail(kStartError, "cannot override radiator fan during print startup");
  }
  if (auto st = playRestoreLine("DRAVSERVER_ON_PRINT_START"); !st) {
    return common::Fail(common::Errorf(kStartError, "print startup: %w", st.error()));
  }
  reloadCurrentAcceleration();
  return common::Ok();
}

}  // namespace varnod::modules::gcode_player::playback
