#include "server/modules/services/module/procedures/calibration/pid/pid.h"

#include <map>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/pid_calibrator/models/models.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"

namespace varnod::modules::services::pid {
namespace {

using calibration::kCancel;
using calibration::kContinue;

// The calibrator's own reason for a refusal, else the error's text.
std::string Reason(const common::Error& e) {
  if (const auto* re = e.As<requests::RequestErrorDetail>(); re != nullptr && !re->value.Message.empty()) {
    return re->value.Message;
  }
  return e.Message();
}

}  // namespace

void PIDCalibrate::Start(Library* lib) {
  calibration::RunStart(run_, lib, {.print_check = true, .park = true}, [&] { Perform(lib); });
}

void PIDCalibrate::Perform(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  auto tracker = run_.Begin();
  const auto& labels = run_.Labels();
  const commands::ToolChoice choice = commands::SelectTools(kSelectTitle, *tracker, plain->Printer);
  if (choice.cancelled) return;
  tracker->SetStagesAmount(static_cast<std::int32_t>(choice.tools.size() + 1));
  tracker->SetStage(0);

  // `report`: the page only tells what was done (ServiceUiTracker::SetReportForm).
  auto page = [&](const std::string& subtitle, const std::string& description, bool cancel_disabled,
                  const std::string& continue_label, bool continue_disabled, bool report = false) {
    auto layout = fixed_layouts::Make(LayoutTemperature, kTitle, subtitle, description);
    std::vector<Button> buttons = {{labels.CancelButtonLabel, cancel_disabled, kCancel},
                                   {continue_label, continue_disabled, kContinue}};
    if (report) {
      tracker->SetReportForm(std::move(layout), std::move(buttons));
    } else {
      tracker->SetFullForm(std::move(layout), std::move(buttons));
    }
  };
  // The end of the run, done or with a reason: the page waits for one press, then the
  // run is over. Nothing is left to stop by then, so a "cancel" kept from the start page
  // does not close the page before the user has read it.
  auto stop = [&](const std::string& subtitle, const std::string& reason) {
    page(subtitle, reason, true, labels.ContinueButtonLabel, false, true);
    (void)tracker->WaitUserPressButton();
  };

  page("Начало", "Калибровка займет от 3 до 5 минут.", false, labels.StartButtonLabel, false);
  if (tracker->WaitUserPressButton().id == kCancel) return;

  // The runner's library always has both; a library without them cannot calibrate.
  if (!plain->HeaterSensorWD || !plain->PIDCalibrator) throw common::Panic("no heater watchdog or PID calibrator");
  const auto tools = plain->Printer.GetAllTools();
  std::map<std::string, int> targets;
  {
    const auto types = plain->HeaterSensorWD->GetHeatersState();
    if (!types) {
      SERVER_LOGF("[PID:SERVICE] unable to get heater types: %s", types.error().Message());
      return stop(kImpossible, kNoTypes);
    }
    for (std::uint32_t t : choice.tools) {
      const std::string section = tools.at(t)->GetSectionName();
      const auto it = types->find(section);
      if (it == types->end()) {
        SERVER_LOGF("[PID:SERVICE] heater %s missing in watchdog state", section);
        return stop(kImpossible, kUnknownType);
      }
      const int target = it->second.PidCalibrationTarget();
      if (target == 0) {
        SERVER_LOGF("[PID:SERVICE] heater %s is not calibratable (type %s)", section, it->second.value());
        return stop(kImpossible, kNotCalibratable);
      }
      targets[section] = target;
    }
  }

  // The heaters and the fan as they were go back on every way out, and before the page
  // of a failed calibration.
  calibration::HeatRestore heat(lib, "[PID:SERVICE]");
  (void)plain->Send("M106 S255");
  for (std::uint32_t t : choice.tools) {
    const auto& tool = tools.at(t);
    calibration::PlayOrFail(lib, plain->ToolChange(static_cast<int>(t), nullptr), "tool change: ");
    // The start page's "cancel" stays enabled until the first calibration's page: a
    // press meanwhile ends the run before anything heats.
    if (tracker->TakeCancelPress()) return;
    const int target = targets.at(tool->GetSectionName());
    page(common::Sprintf("Калибровка нагревателя %d (%d°C)", static_cast<int>(t + 1), target),
         "Калибровка займет 3-5 минут", true, labels.ContinueButtonLabel, true);
    commands::TurnOffHeaters(lib);
    // A calibration the calibrator refuses (one of that heater running already, a
    // heater it does not know) runs not at all, and one the motion host ends without
    // gains (a heater fault, no result in time) stores none: the run says so instead of
    // going on to "completed" with nothing calibrated.
    common::Status st = plain->PIDCalibrator->StartPIDCalibration({tool->GetName(), target});
    const char* failure = kNotStarted;
    if (st) {
      st = plain->PIDCalibrator->AwaitPIDCalibrationOf(tool->GetName());
      failure = !st && st.error().Is(pid_calibrator::kNoGains) ? kNoGains : kNotAwaited;
    }
    (void)plain->SetTemperature(tool->GetSectionName(), 0)();
    if (!st) {
      SERVER_LOGF("[PID:SERVICE] heater %s: %v", tool->GetName(), st.error());
      heat.Restore();
      return stop(kFailed, common::Sprintf(failure, static_cast<int>(t + 1), Reason(st.error())));
    }
  }

  // Nothing blows or heats while the page waits for its answer.
  heat.Restore();
  stop("Калибровка PID завершена", "");
}

}  // namespace varnod::modules::services::pid
