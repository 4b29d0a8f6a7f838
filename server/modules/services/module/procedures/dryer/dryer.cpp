#include "server/modules/services/module/procedures/dryer/dryer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/fan_tester/fan_tester.h"

namespace varnod::modules::services::dryer {
namespace {

constexpr char kTitle[] = "Сушка материала";
constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kFinish[] = "finish";
// Shares of the chamber fans while drying.
constexpr double kRecirculationSpeed = 0.4;
constexpr double kIntakeSpeed = 0.1;
constexpr char kRecirculationFan[] = "fan_generic recirculation";
constexpr char kIntakeFan[] = "fan_generic intake";
// Above this print height the bed goes to its middle position, else to the bottom.
constexpr double kTallPrinterZ = 250;
constexpr std::int64_t kSecondsPerHour = 3600;
// One value page: the temperature or the hours.
struct Editor {
  const Layout& (*page)();
  const char* field;
  int slot;
  int start;
};

const Editor kTemperature = {fixed_layouts::ChamberDryerTemperature, "Температура сушки материала", 0,
                             kStartTemperature};
const Editor kTime = {fixed_layouts::ChamberDryerTime, "Время сушки (ч.)", 1, kStartHours};

Layout EditorPage(const Editor& e, int value) {
  Layout l = e.page();
  l.widget_data = common::Json{{"title", e.field}, {"current_adjust", value}, {"slot", e.slot}};
  return l;
}

}  // namespace

int ChamberDryer::ApplyStep(const std::string& id, int value) {
  double step = 0;
  const char* end = id.data() + id.size();
  const auto [ptr, ec] = std::from_chars(id.data(), end, step);
  const double next = static_cast<double>(value) + std::trunc(step);
  if (id.empty() || ec != std::errc() || ptr != end || !std::isfinite(step) ||
      next < std::numeric_limits<int>::min() || next > std::numeric_limits<int>::max()) {
    throw common::Panic("Invalid id: " + id);
  }
  return static_cast<int>(next);
}

namespace {

// Waits for a press on the editor's page, showing it anew after every step; -1 on a
// cancel.
int SelectValue(ServiceUiTracker& tracker, const Editor& e, const std::function<std::vector<Button>(int)>& buttons) {
  int value = e.start;
  for (;;) {
    tracker.SetFullForm(EditorPage(e, value), buttons(value));
    const Button pressed = tracker.WaitUserPressButton();
    if (pressed.id == kCancel) return -1;
    if (pressed.id == kContinue) return value;
    value = ChamberDryer::ApplyStep(pressed.id, value);
  }
}

// The end-of-job command's actions one after the other; what they return is only
// logged, so a failed step does not keep the next from running.
void RunEndOfJob(gcode_handling::ActionsLib* plain) {
  for (const gcode_handling::GCodeAction& action : gcode_handling::commands::M2(gcode_handling::GCode{}, plain)) {
    if (auto done = action(); !done) SERVER_LOGF("dryer: end-of-job action failed: %v", done.error());
  }
}

// A line the drying needs; one the queue refuses fails the run.
void SendOrFail(gcode_handling::ActionsLib* plain, const std::string& line) {
  if (auto sent = plain->Send(line); !sent) {
    throw common::Panic(common::Sprintf("dryer: %s refused: %v", line, sent.error()));
  }
}

}  // namespace

void ChamberDryer::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  Perform(lib, *tracker);
}

// The bounds of both values (30 to 90 °C, at least one hour) are the disabled step
// buttons.
int ChamberDryer::SelectTemp(ServiceUiTracker& tracker) {
  const auto& labels = run_.Labels();
  return SelectValue(tracker, kTemperature, [&](int t) -> std::vector<Button> {
    return {{labels.CancelButtonLabel, false, kCancel},
            {labels.ContinueButtonLabel, false, kContinue},
            {"-5", t < 31, "-5"},
            {"+5", t > 89, "5"}};
  });
}

int ChamberDryer::SelectTime(ServiceUiTracker& tracker) {
  const auto& labels = run_.Labels();
  return SelectValue(tracker, kTime, [&](int h) -> std::vector<Button> {
    return {{labels.CancelButtonLabel, false, kCancel},
            {labels.StartButtonLabel, false, kContinue},
            {"-1", h < 2, "-1"},
            {"+1", false, "1"}};
  });
}

void ChamberDryer::ActuallyDrying(ServiceUiTracker& tracker, int hours, commands::HeatWatch& watch) {
  const auto& labels = run_.Labels();
  const std::vector<Button> buttons = {{labels.CancelButtonLabel, false, kCancel},
                                       {labels.FinishButtonLabel, true, kFinish}};
  const std::int64_t total = static_cast<std::int64_t>(hours) * kSecondsPerHour;
  const common::Clock::TimePoint start = clock_.Now();
  // The page is set anew every second; a press on any page of the countdown answers
  // it, so a cancel is not lost to the refresh that came between the sight and the
  // press.
  std::int64_t first_page = 0;
  common::Clock::TimePoint next_look = start + commands::kWatchPeriod;
  for (std::int64_t i = 0; i < total;) {
    tracker.SetProgress(static_cast<double>(i) / static_cast<double>(total));
    const std::int64_t r = total - i;
    Layout page = fixed_layouts::Make(
        LayoutTemperature, kTitle, "Сушка",
        common::Sprintf("Осталось сушить: %d ч. %d м. %d с.", r / kSecondsPerHour, (r / 60) % 60, r % 60));
    tracker.SetFullForm(std::move(page), buttons);
    if (first_page == 0) first_page = tracker.GetUpdateID();

    // The deadlines count from the start, so the time spent on the page does not
    // lengthen the drying.
    clock_.SleepUntil(start + std::chrono::seconds(i + 1));
    for (;;) {
      const common::Result<Button> answer = tracker.PollUserInputSince(first_page);
      if (!answer) {
        if (answer.error().Is(ui_tracker::kNoInput)) break;
        continue;  // an answer to a page before the countdown
      }
      SERVER_LOGF("dryer: answer %s", answer->id);
      if (answer->id == kCancel) return;
    }
    if (clock_.Now() >= next_look) {
      watch.Look();
      next_look = clock_.Now() + commands::kWatchPeriod;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start).count();
    i = std::max<std::int64_t>(i + 1, elapsed);
  }
}

void ChamberDryer::Perform(Library* lib, ServiceUiTracker& tracker) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const hwdata::Printer& model = plain->Printer;
  const auto& labels = run_.Labels();
  tracker.SetStagesAmount(1);
  tracker.SetStage(0);

  const int temperature = SelectTemp(tracker);
  if (temperature == -1) return;
  const int hours = SelectTime(tracker);
  if (hours == -1) return;

  tracker.SetFullForm(fixed_layouts::ChamberDryerHoming(),
                      {{labels.CancelButtonLabel, true, kCancel}, {labels.StartButtonLabel, true, kContinue}});
  gcode_handling::ActionsSet moves;
  if (auto homing = commands::OptionalHoming(lib, {true, true, true})) {
    moves = std::move(*homing);
  } else {
    SERVER_LOGF("dryer: homing skipped: %v", homing.error());
  }
  const double z = model.PrintVolume.MaxZ > kTallPrinterZ ? model.BedPositions.Middle : model.BedPositions.Bottom;
  moves.push_back(plain->TravelTo(
      {{'X', model.StandbyPosition.X}, {'Y', model.StandbyPosition.Y}, {'Z', z}, {'F', model.ServicesFeedrate}}));
  moves.push_back(plain->AwaitMoveFinish());
  // A failed homing or move fails the run: nothing is heated yet.
  if (commands::ExecOrCancelOrFail(lib, tracker, std::move(moves))) return;

  commands::RestorePreheat(lib);
  // From here on the preheat state is put back however the run ends, and after a failure
  // the chamber fans go back to the speeds they had before the drying raised them (the
  // heaters are off by then); the failure still reaches the runner.
  const double recirculation_before = fan_tester::FanTester::getFanSpeed(lib, kRecirculationFan);
  const double intake_before = fan_tester::FanTester::getFanSpeed(lib, kIntakeFan);
  // The heaters the drying set and the motion host they are set on: a look fails the run
  // in the user's words when a target is gone or the motion host is not ready; the end
  // of the run then switches everything off as after any failure.
  commands::HeatWatch watch(lib, "dryer", [](const std::string& why) {
    return "Сушка прервана: " + why + ". Материал не досушен.";
  });
  try {
    // A bed that refused its target is only logged, and so not watched.
    if (auto bed = plain->SetTemperature(kBedHeater, temperature)(); !bed) {
      SERVER_LOGF("dryer: cannot set the bed target: %v", bed.error());
    } else {
      // Only whether the bed still heats: the bed heat manager drives its heater at its
      // own stage targets, never at 0 while it heats.
      watch.Add(kBedHeater, "стола", temperature, commands::HeatWatch::Hold::kHeating);
    }
    if (model.Chamber) {
      // Without the chamber's heat the run would count down a drying that never
      // happens.
      if (auto chamber = plain->SetTemperature(kChamberHeater, temperature)(); !chamber) {
        throw common::Panic(common::Sprintf("dryer: the chamber target %d was refused: %v", temperature,
                                            chamber.error()));
      }
      watch.Add(kChamberHeater, "камеры", temperature, commands::HeatWatch::Hold::kHeating);
    }
    SendOrFail(plain, common::Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%f", kRecirculationSpeed));
    SendOrFail(plain, common::Sprintf("SET_FAN_SPEED FAN=intake SPEED=%f", kIntakeSpeed));
    ActuallyDrying(tracker, hours, watch);
    commands::CancelHeatup({}, lib);
    RunEndOfJob(plain);
  } catch (...) {
    try {
      commands::RestorePreheat(lib);
    } catch (const std::exception& e) {
      SERVER_LOGF("dryer: cannot restore the preheat after a failure: %s", e.what());
    }
    for (const auto& [fan, speed] :
         {std::pair{kRecirculationFan, recirculation_before}, std::pair{kIntakeFan, intake_before}}) {
      try {
        (void)plain->SetFan(fan, speed);
      } catch (const std::exception& e) {
        SERVER_LOGF("dryer: cannot put back %s after a failure: %s", fan, e.what());
      }
    }
    throw;
  }
  commands::RestorePreheat(lib);
}

}  // namespace varnod::modules::services::dryer
