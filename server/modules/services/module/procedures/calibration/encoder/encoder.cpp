#include "server/modules/services/module/procedures/calibration/encoder/encoder.h"

#include <cmath>
#include <map>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"

namespace varnod::modules::services::encoder {
namespace {

using calibration::kCancel;
using calibration::kContinue;

}  // namespace

double EncoderRatio(const filament_control_helper::EncoderData& data) {
  if (data.EncoderPosition == 0) return 0;
  return data.ExtruderTravel[1] / data.EncoderPosition;
}

bool RatioValid(double ratio) {
  return std::isfinite(ratio) && std::abs(ratio) >= kMinRatio && std::abs(ratio) <= kMaxRatio;
}

CalibrateEncoder::CalibrateEncoder(env::Environment env, HelperFactory helpers,
                                   std::chrono::milliseconds connect_deadline)
    : Env(std::move(env)), helpers_(std::move(helpers)), connectDeadline_(connect_deadline) {
  if (!helpers_) {
    helpers_ = [socket = Env.ZeltoSettings.ZeltoSocketPath](const hwdata::Printer& printer,
                                                           const std::function<bool()>& keep_trying) {
      return filament_control_helper::CreateFcHelper(printer, socket, keep_trying);
    };
  }
}

void CalibrateEncoder::Start(Library* lib) {
  calibration::RunStart(run_, lib, {.fresh_form = true, .park = true}, [&] { Perform(lib, *run_.Tracker()); });
}

void CalibrateEncoder::Perform(Library* lib, ServiceUiTracker& tracker) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const hwdata::Printer& model = plain->Printer;
  const auto& labels = run_.Labels();
  // `report`: the page only tells what was done (ServiceUiTracker::SetReportForm).
  auto page = [&](const std::string& subtitle, const std::string& description, const std::string& second,
                  bool cancel_disabled, bool second_disabled, bool report = false) {
    auto layout = fixed_layouts::Make(LayoutTemperature, kTitle, subtitle, description);
    std::vector<Button> buttons = {{labels.CancelButtonLabel, cancel_disabled, kCancel},
                                   {second, second_disabled, kContinue}};
    if (report) {
      tracker.SetReportForm(std::move(layout), std::move(buttons));
    } else {
      tracker.SetFullForm(std::move(layout), std::move(buttons));
    }
  };

  tracker.SetStagesAmount(2);
  tracker.SetStage(0);
  const commands::ToolChoice choice = commands::SelectTools(kTitle, tracker, model);
  if (choice.cancelled) return;
  const commands::ToolIndexes& tools = choice.tools;

  // The heaters and the fan as they were go back however the run ends; under a paused
  // print the print's temperatures stay, and the runner puts them back.
  calibration::HeatRestore heat(lib, "[ENCODER]");

  const auto stages = static_cast<std::int32_t>(tools.size() + 2);
  tracker.SetStagesAmount(stages);
  tracker.SetStage(1);
  commands::ProfileMap profiles;
  for (std::uint32_t t : tools) {
    auto profile = lib->ToolMaterial(t);
    if (!profile) throw common::Panic("error getting profile: " + profile.error().Message());
    profiles[t] = *profile;
  }
  tracker.SetStagesAmount(stages);

  page("Подготовка", "Нагрев, поиск нулей...", labels.StartButtonLabel, false, true);
  commands::ClearTargetFromUnusedTools(profiles, lib);
  if (commands::HeatUpFromProfiles(profiles, 0, tracker, lib, false, false)) return;

  page("Подготовка", "Поиск нулей...", labels.StartButtonLabel, true, true);
  // A homing that cannot be prepared or fails, and a refused move, fail the run: the
  // runner records them, and the user sees that nothing was calibrated.
  auto homing = commands::OptionalHoming(lib, {true, true, false});
  if (!homing) throw common::Panic(homing.error().Message());
  gcode_handling::ActionsSet moves = std::move(*homing);
  moves.push_back(plain->TravelTo({{'X', model.FilamentOperationsPosition.X},
                                   {'Y', model.FilamentOperationsPosition.Y},
                                   {'F', model.ServicesFeedrate}}));
  moves.push_back(plain->AwaitMoveFinish());
  if (calibration::PlayOrFail(lib, tracker, std::move(moves))) return;

  // The connection is tried for a bounded time, and the user may give it up.
  page("Подготовка", "Подключение к датчикам подачи...", labels.StartButtonLabel, false, true);
  bool cancelled = false;
  const auto deadline = std::chrono::steady_clock::now() + connectDeadline_;
  std::shared_ptr<filament_control_helper::FcHelper> helper = helpers_(model, [&] {
    if (const auto answer = tracker.PollUserInput(); answer && answer->id == kCancel) cancelled = true;
    return !cancelled && std::chrono::steady_clock::now() < deadline;
  });
  if (!helper) {
    if (cancelled) return;
    throw common::Panic(kNoConnection);
  }
  commands::EndSteps close("[ENCODER]", {[&] { helper->Close(); }});

  std::map<std::uint32_t, double> results;
  // Per measured tool that failed, what its result line adds to "неудача".
  std::map<std::uint32_t, std::string> failed;
  auto extrude = [&](double length) {
    for (auto step : {plain->ResetE(), plain->GoTo({{'E', length}, {'F', kFeedrate}}), plain->AwaitMoveFinish(),
                      plain->Dwell(300)}) {
      calibration::PlayOrFail(lib, std::move(step));
    }
  };
  for (std::uint32_t t : tools) {
    page(common::Sprintf("Калибровка энкодера %d", static_cast<int>(t + 1)), "Идет калибровка, пожалуйста, подождите.",
         labels.FinishButtonLabel, true, true);
    // A measurement through another tool than the one chosen would store a wrong ratio.
    calibration::PlayOrFail(lib, plain->ToolChange(static_cast<int>(t), nullptr), "tool change: ");
    extrude(kPrimeLength);
    (void)helper->PopEncoderData(static_cast<int>(t));
    if (!model.GetFilamentControlForTool(static_cast<int>(t)).first) continue;

    extrude(kMeasureLength);
    const auto data = helper->PopEncoderData(static_cast<int>(t));
    if (!data) {
      results[t] = 0;
      throw common::Panic(data.error().Message());
    }
    const double ratio = EncoderRatio(*data);
    results[t] = ratio;
    tracker.ProgressOneStage();
    if (!RatioValid(ratio)) {
      // An absurd reading (a nozzle without filament, a sensor that saw nothing for a
      // moment) says nothing about the wheel: the tool keeps the calibration it had,
      // which the slip check and the tool-change compensation go on using.
      const auto kept = plain->Storage->GetEncoderCalibraton(static_cast<int>(t));
      failed[t] = kept ? common::Sprintf(kKeptText, *kept) : "";
      SERVER_LOGF("encoder ratio %f of tool %d is out of range; the stored calibration is kept", ratio,
                  static_cast<int>(t));
    } else if (auto st = plain->Storage->SetEncoderCalibraton(static_cast<int>(t), ratio); !st) {
      SERVER_LOGF("failed to store encoder calibration for tool %d: %v", static_cast<int>(t), st.error());
      failed[t] = kNotStoredText;
    }
  }

  commands::RestorePreheat(lib);
  std::string lines = "Калибровка завершена\nПолученные значения:";
  for (const auto& [t, ratio] : results) {
    tracker.ProgressOneStage();
    const auto fault = failed.find(t);
    lines += fault != failed.end()
                 ? common::Sprintf("\n  Энкодер %d: неудача (%f)", static_cast<int>(t + 1), ratio) + fault->second
                 : common::Sprintf("\n  Энкодер %d: успех (%f)", static_cast<int>(t + 1), ratio);
  }
  tracker.ProgressOneStage();
  // The ratios are stored by now: the page only tells them, and a "cancel" kept from the
  // connection's page must not close it before the user has read them.
  page("Завершение", lines, labels.FinishButtonLabel, true, false, true);
  (void)tracker.WaitUserPressButton();
}

}  // namespace varnod::modules::services::encoder
