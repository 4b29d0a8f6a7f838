#include "server/modules/services/module/procedures/calibration/encoder/encoder.h"

#include <cmath>
#include <map>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"

namespace varnod::modules::services::encoder {
namespace {

using calibration::kCancel;
using calibration::kContinue;

// Runs `f` when the scope ends, however it ends.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() {
    try {
      f_();
    } catch (...) {
      modframe::LogLine("[ENCODER] cleanup failed");
    }
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

void Play(gcode_handling::GCodeAction action) {
  if (auto st = action(); !st) throw common::Panic(st.error().Message());
}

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
  auto page = [&](const std::string& subtitle, const std::string& description, const std::string& second,
                  bool cancel_disabled, bool second_disabled) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, kTitle, subtitle, description),
                        {{labels.CancelButtonLabel, cancel_disabled, kCancel}, {second, second_disabled, kContinue}});
  };

  tracker.SetStagesAmount(2);
  tracker.SetStage(0);
  const commands::ToolChoice choice = commands::SelectTools(kTitle, tracker, model);
  if (choice.cancelled) return;
  const commands::ToolIndexes& tools = choice.tools;

  // Under a paused print the print's temperatures stay; the runner puts them back.
  const bool printing = utils::IsRunningDuringPause();
  auto heaters_off = [&] {
    if (!printing) commands::CancelHeatup(tools, lib);
  };
  Finally cool(heaters_off);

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
  auto homing = commands::OptionalHoming(lib, {true, true, false});
  if (!homing) return;
  gcode_handling::ActionsSet moves = std::move(*homing);
  moves.push_back(plain->TravelTo({{'X', model.FilamentOperationsPosition.X},
                                   {'Y', model.FilamentOperationsPosition.Y},
                                   {'F', model.ServicesFeedrate}}));
  moves.push_back(plain->AwaitMoveFinish());
  if (const auto moved = commands::ExecOrCancel(lib, tracker, std::move(moves)); moved.cancelled || moved.error) {
    return;
  }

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
  Finally close([&] { helper->Close(); });

  std::map<std::uint32_t, double> results;
  std::map<std::uint32_t, bool> failed;
  auto extrude = [&](double length) {
    Play(plain->ResetE());
    Play(plain->GoTo({{'E', length}, {'F', kFeedrate}}));
    Play(plain->AwaitMoveFinish());
    Play(plain->Dwell(300));
  };
  for (std::uint32_t t : tools) {
    page(common::Sprintf("Калибровка энкодера %d", static_cast<int>(t + 1)), "Идет калибровка, пожалуйста, подождите.",
         labels.FinishButtonLabel, true, true);
    if (auto changed = plain->ToolChange(static_cast<int>(t), nullptr)(); !changed) {
      SERVER_LOGF("[ENCODER] tool change: %v", changed.error());
    }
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
      failed[t] = true;
      if (auto st = plain->Storage->DeleteEncoderCalibraton(static_cast<int>(t)); !st) {
        SERVER_LOGF("failed to remove invalid encoder calibration for tool %d: %v", static_cast<int>(t), st.error());
      }
    } else if (auto st = plain->Storage->SetEncoderCalibraton(static_cast<int>(t), ratio); !st) {
      SERVER_LOGF("failed to store encoder calibration for tool %d: %v", static_cast<int>(t), st.error());
    }
  }

  commands::RestorePreheat(lib);
  std::string lines = "Калибровка завершена\nПолученные значения:";
  for (const auto& [t, ratio] : results) {
    tracker.ProgressOneStage();
    lines += common::Sprintf(failed[t] ? "\n  Энкодер %d: неудача (%f)" : "\n  Энкодер %d: успех (%f)",
                             static_cast<int>(t + 1), ratio);
  }
  tracker.ProgressOneStage();
  page("Завершение", lines, labels.FinishButtonLabel, true, false);
  (void)tracker.WaitUserPressButton();
}

}  // namespace varnod::modules::services::encoder
