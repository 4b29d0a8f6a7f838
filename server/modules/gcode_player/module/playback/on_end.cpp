// The end routine: the modifiers stopped, the printer made safe, the job's end played
// and the bed lowered, the error event after an error, the print state of the settings
// store reset, and the G-code queue given free.
#include <algorithm>

#include "common/format.h"
#include "common/json.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback {

using common::Sprintf;
using modframe::LogLine;

namespace {

constexpr std::uint32_t kErrorLevel = 2;
constexpr char kNoErrorText[] = "текст ошибки недоступен";

}  // namespace

void GCodePlayback::turnOffHeaters(const char* failure_format) {
  // A print that never held the queue (cancelled while it waited, or refused after its
  // minute) heated nothing: the heaters are then those of the queue's owner, a procedure
  // running now, and stay as it set them.
  if (!queueHeld_) return;
  // The bed goes through the bed heat manager, which needs no queue: it is switched off
  // even when the queue could not be taken back after a pause, so that no path of the
  // end leaves a heater of the print on that the playback can reach. The nozzles need
  // the queue.
  common::Status bed = lib_->TableHeatManager ? lib_->TableHeatManager->SetTemperature(0) : common::Ok();
  common::Status nozzles = queueOwned_ ? lib_->GCodeQueue->SendLine("TURN_OFF_HEATERS")
                                       : common::Fail(common::Error("the G-code queue is not held"));
  if (auto st = gcode_handling::JoinErrors({bed, nozzles}); !st) LogLine(Sprintf(failure_format, st.error()));
}

void GCodePlayback::onEnd(int exit_code, const std::optional<common::Error>& last_error) {
  LogLine(Sprintf("exit code: %d", exit_code));
  forEachModifier(false);
  lib_->StopAllTimePenalties();
  storage::Storage* store = lib_->Storage;
  if (exit_code > kExitCancelled) {
    if (store != nullptr) {
      if (auto st = store->SetPrintInProgress(false); !st) {
        LogLine(Sprintf("[PLBK] failed to clear print-in-progress state after playback error: %v\n", st.error()));
      }
    }
    if (isPaused_ && !queueOwned_) {
      if (auto st = acquireQueueOwnership(true); !st) {
        LogLine(Sprintf("[PLBK] cannot acquire queue after playback error: %v", st.error()));
      }
    }
    turnOffHeaters("[PLBK] failed to turn off heaters after playback error: %v\n");
    if (queueOwned_ && !lib_->SetFan("fan_generic recirculation", 0)) {
      LogLine("[PLBK] failed to turn off chamber recirculation fan after playback error\n");
    }
    // The job's part-cooling fan, which a failed print never reaches its own end to stop.
    if (queueOwned_) lib_->SendUnchecked("M106 S0");
    if (!last_error || !requests::IsNotified(*last_error)) notifyPlaybackError(exit_code, last_error);
    if (queueOwned_) lib_->RestoreRadiatorFan();
  } else {
    if (isPaused_ && !queueOwned_) {
      if (auto st = acquireQueueOwnership(true); !st) {
        LogLine(Sprintf("[PLBK] cannot acquire queue after playback stop: %v", st.error()));
      }
    }
    if (exit_code == kExitCancelled) turnOffHeaters("[PLBK] failed to turn off heaters after playback cancellation: %v");
    forgetRestorePoint();
    if (queueOwned_) {
      if (!skip_end_routine_) {
        if (!finishedByM2_) playLineErrorless("M2");
        lowerBed();
        // A restored print homed only what it needed; the next job homes again.
        if (recovery_) playLineErrorless("SET_KINEMATIC_POSITION CLEAR_HOMED=XYZ");
      }
      lib_->RestoreRadiatorFan();
    }
  }
  releaseQueueOwnership();
}

// A print whose end has begun is no print to restore: the end's park and the bed's
// lowering move the nozzle where no job line says, so the layer and the print in progress
// go before them.
void GCodePlayback::forgetRestorePoint() {
  storage::Storage* store = lib_->Storage;
  if (store == nullptr) return;
  (void)store->SaveCurrentLayer(0);
  if (auto st = store->SetPrintInProgress(false); !st) {
    LogLine(Sprintf("[PLBK] failed to clear print-in-progress state: %v\n", st.error()));
  }
}

void GCodePlayback::notifyPlaybackError(int exit_code, const std::optional<common::Error>& last_error) {
  const requests::ZeltorError* zeltor = last_error ? requests::FindZeltorError(*last_error) : nullptr;
  std::uint32_t number = 0;
  if (zeltor != nullptr) {
    number = 2000;
    if (zeltor->ClassifiedError >= 0 && zeltor->ClassifiedError <= 63535) {
      number += static_cast<std::uint32_t>(zeltor->ClassifiedError);
    }
  }
  const std::uint32_t code = (kErrorLevel << 30) | (number << 14);
  // The members in a fixed order: the event viewer shows them as written.
  std::string data = "{\"AvailableErrDescription\":";
  common::AppendJsonString(data, zeltor != nullptr ? zeltor->Message
                                 : last_error      ? last_error->Message()
                                                   : std::string(kNoErrorText));
  data += ",\"ErrCode\":";
  common::AppendJsonString(data, std::to_string(exit_code));
  if (zeltor != nullptr) {
    data += ",\"classified_error\":" + std::to_string(zeltor->ClassifiedError);
    const common::RawJson& args = zeltor->Arguments;
    const bool empty = args.type == common::RawJson::Type::kNull ||
                       (args.type == common::RawJson::Type::kArray && args.items.empty()) ||
                       (args.type == common::RawJson::Type::kObject && args.members.empty());
    if (!empty) data += ",\"arguments\":" + common::RawJsonText(args);
    if (!zeltor->Message.empty()) {
      data += ",\"message\":";
      common::AppendJsonString(data, zeltor->Message);
    }
    if (!zeltor->State.empty()) {
      data += ",\"state\":";
      common::AppendJsonString(data, zeltor->State);
    }
  }
  data += "}";
  if (auto st = services_.AddEvent(code, data); !st) {
    LogLine(Sprintf("[PLBK] failed to add playback error event: %v\n", st.error()));
  }
}

void GCodePlayback::lowerBed() {
  if (!lib_->HWInteractionAPI) return;
  auto homed = lib_->HWInteractionAPI->GetHomedAxes();
  if (!homed || !(*homed)[2]) return;
  auto position = lib_->HWInteractionAPI->GetThPosition();
  if (!position) {
    LogLine(Sprintf("[PLBK] failed to get Z position to lower bed: %v", position.error()));
    return;
  }
  const double z = position->Z;
  double target = z + 50;
  // These printers park their bed far down after a print.
  if ((printer_.Type == 14 || printer_.Type == 15) && z < 150) target = 200;
  target = std::min(target, printer_.PrintVolume.MaxZ);
  if (target > z) runActionsErrorless({lib_->ZHop(target - z, printer_.ServicesFeedrate)});
}

}  // namespace varnod::modules::gcode_player::playback
