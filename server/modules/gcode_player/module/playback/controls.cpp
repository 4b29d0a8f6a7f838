// Pause, resume and cancel: the request flags, the change carried out between two
// actions, the speed-mode reload and the ownership of the G-code queue.
#include <chrono>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback {

using common::Sprintf;
using modframe::LogLine;

namespace {

constexpr auto kOwnershipDeadline = std::chrono::seconds(10);
constexpr auto kOwnershipRetry = std::chrono::milliseconds(200);
constexpr char kNoFilamentText[] = "Нет пластика в сопле";

}  // namespace

void GCodePlayback::ClearState() {
  isBusy_ = false;
  SetTextExplanation("");
}

void GCodePlayback::PauseWithoutLog() {
  suppressPauseEvent_ = true;
  isPendingPause_ = true;
}

bool GCodePlayback::handleStateChange() {
  if (isPendingCancel_) {
    forEachModifier(false);
    isPendingCancel_ = false;
    suppressPauseEvent_ = false;
    return false;
  }
  if (isPendingResume_) {
    handleResume();
    return true;
  }
  if (isPendingPause_) handlePause();
  return true;
}

void GCodePlayback::handleResume() {
  // A pause that had not yet taken effect is dropped with the resume.
  isPendingPause_ = false;
  isPendingResume_ = false;
  isLayerPausePending_ = false;
  suppressPauseEvent_ = false;
  if (!isPaused_) return;
  if (auto st = acquireQueueOwnership(true); !st) {
    LogLine(Sprintf("[PLBK] cannot acquire queue to resume playback: %v", st.error()));
    isBusy_ = false;
    SetTextExplanation(kPausedText);
    return;
  }
  if (auto st = playRestoreLine("RESUME"); !st) {
    LogLine(Sprintf("[PLBK] cannot resume playback: %v", st.error()));
    isBusy_ = false;
    if (st.error().Message().find(kNoFilamentText) != std::string::npos) {
      SetTextExplanation(Sprintf("%s %d", kNoFilamentText, gcode_handling::SavedPauseState().Get().Tool + 1));
    } else {
      SetTextExplanation(kPausedText);
    }
    releaseQueueOwnership();
    return;
  }
  reloadCurrentAcceleration();
  forEachModifier(true);
  isPaused_ = false;
  lib_->StopTimePenalty();
  addEvent(kResumeEvent, "");
}

void GCodePlayback::handlePause() {
  if (isPaused_) {
    // The pending pause stays until a resume or a cancel clears it.
    suppressPauseEvent_ = false;
    return;
  }
  const bool suppress = suppressPauseEvent_.exchange(false);
  lib_->StartTimePenalty();
  forEachModifier(false);
  playLineErrorless(isSpeedModePause_ ? "ON_PAUSE CLEANER=1" : "ON_PAUSE");
  releaseQueueOwnership();
  isPendingPause_ = false;
  isPaused_ = true;
  if (!suppress) addEvent(kPauseEvent, "");
  if (isSpeedModePause_ || isToolInversionPause_) {
    isSpeedModePause_ = false;
    isToolInversionPause_ = false;
    // These pauses resume by themselves at the next check; a layer pause that fell on
    // the same action waits for the user.
    if (!isLayerPausePending_) isPendingResume_ = true;
  }
  isLayerPausePending_ = false;
}

void GCodePlayback::reloadSpeedMode() {
  if (lib_->IsFastSpeedMode() != (lib_->requestedSpeedMode().value == 2)) {
    // Switching to or from the fast mode changes the cleaner's use: it is applied by a
    // pause with the cleaner and a resume.
    isSpeedModePause_ = true;
    isPendingPause_ = true;
    return;
  }
  reloadCurrentAcceleration();
}

// Only the slicer-job dialect keeps accelerations per line type; a plain job has none
// to reload. The stored speed mode's table is applied and the current line type's
// acceleration sent; a motion host that refuses it keeps the previous limit.
void GCodePlayback::reloadCurrentAcceleration() {
  if (mrdq_ == nullptr) return;
  (void)mrdq_->ReloadCurrentAcceleration()();
}

common::Status GCodePlayback::acquireQueueOwnership(bool stop_on_cancel) {
  const auto deadline = lib_->Clock->Now() + kOwnershipDeadline;
  for (;;) {
    auto st = lib_->GCodeQueue->AcquireOwnership(ownerName());
    if (st || requests::CastToRequestError(st.error()).InitialCode == 400) {
      queueOwned_ = true;
      return common::Ok();
    }
    if (stop_on_cancel && isPendingCancel_) return st;
    if (lib_->Clock->Now() >= deadline) return st;
    sleep(kOwnershipRetry);
  }
}

void GCodePlayback::releaseQueueOwnership() {
  if (!queueOwned_) return;
  const auto deadline = lib_->Clock->Now() + kOwnershipDeadline;
  for (;;) {
    auto st = lib_->GCodeQueue->ReleaseOwnership();
    if (st) break;
    if (lib_->Clock->Now() >= deadline) {
      LogLine(Sprintf("[PLBK] cannot release gcode queue: %v", st.error()));
      break;
    }
    sleep(kOwnershipRetry);
  }
  queueOwned_ = false;
}

void GCodePlayback::addEvent(std::uint32_t code, const std::string& data) {
  if (auto st = services_.AddEvent(code, data); !st) {
    LogLine(Sprintf("[PLBK] failed to add playback event: %v\n", st.error()));
  }
}

}  // namespace varnod::modules::gcode_player::playback
