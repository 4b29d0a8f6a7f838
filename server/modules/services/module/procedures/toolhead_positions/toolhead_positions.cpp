#include "server/modules/services/module/procedures/toolhead_positions/toolhead_positions.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::toolhead_positions {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kRadiatorFan[] = "heater_fan extruder_fan";
constexpr std::chrono::milliseconds kRefreshPeriod{500};
constexpr std::chrono::milliseconds kPollSleep{10};

common::Json Row(std::string title, std::string value) { return common::Json(Field{std::move(title), std::move(value)}); }

void ChangeTool(gcode_handling::ActionsLib* plain, int tool) {
  if (auto changed = plain->ToolChange(tool, nullptr)(); !changed) SERVER_LOGF("%v", changed.error());
}

}  // namespace

// ---- ToolheadServicePosition ------------------------------------------------------------

void ToolheadServicePosition::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  Perform(lib);
  commands::ServiceToolheadParking(lib);
}

void ToolheadServicePosition::Perform(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  auto tracker = run_.Begin();
  const auto& labels = run_.Labels();
  auto form = [&](const char* row) {
    Layout layout = fixed_layouts::Make(LayoutToggle, "Сервис ПГ", "",
                                        "Сервисная позиция ПГ нужна для корректного обслуживания нагревательных блоков");
    layout.widget_data = common::Json{{"fields", common::Json::array({Row(row, "")})}};
    tracker->SetFullForm(std::move(layout), {{labels.CancelButtonLabel, false, kCancel}});
  };
  form("Переход в сервисную позицию...");
  const auto& heads = plain->Printer.Toolheads;
  if (!heads.empty()) {
    if (const auto* jet = dynamic_cast<const hwdata::IJetSwitch*>(heads.front().get())) {
      plain->PerformJetSwitchService(*jet);
    }
  }
  form("ПГ в сервисной позиции");
  // The fan is forced off while the heater blocks are serviced; a nozzle may still be
  // hot, so the fan goes back to the motion host's control however the run ends, also
  // when forcing it off raises a failure after the override went out.
  const auto restore_after_failure = [plain] {
    try {
      (void)plain->RestoreRadiatorFan();
    } catch (...) {
      SERVER_LOGF("cannot restore radiator fan after a failed service position");
    }
  };
  try {
    // A fan the motion host does not have (the override answered with an error) was
    // never forced off: there is nothing to hand back.
    if (!plain->SetFan(kRadiatorFan, 0)) return;
    tracker->WaitUserPressButton();
    form("Переход в сервисную позицию...");
    ChangeTool(plain, 0);
  } catch (...) {
    restore_after_failure();
    throw;
  }
  (void)plain->RestoreRadiatorFan();
}

// ---- ToolheadToolswitch ---------------------------------------------------------------

void ToolheadToolswitch::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  Perform(lib);
  commands::ServiceToolheadParking(lib);
}

void ToolheadToolswitch::rebuildForm(Library* lib, ServiceUiTracker& tracker, std::int64_t active) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  std::map<std::string, hw_interaction::HeaterData> heaters;
  if (plain->HWInteractionAPI) {
    if (auto read = plain->HWInteractionAPI->GetHeatersState(); read) heaters = read->Heaters;
  }
  const auto tools = plain->Printer.GetAllTools();
  common::Json rows = common::Json::array();
  rows.push_back(Row("Активное сопло", std::to_string(active + 1)));
  rows.push_back(Row("", ""));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto it = heaters.find(tools[i]->GetSectionName());
    rows.push_back(it == heaters.end() ? Row("", "")
                                       : Row(common::Sprintf("Температура сопла %d", static_cast<int>(i + 1)),
                                             common::Sprintf("%.1f°С", it->second.Temperature)));
  }
  Layout layout = fixed_layouts::Make(LayoutToggle, "Переключение сопел");
  layout.widget_data = common::Json{{"fields", std::move(rows)}};
  const auto& labels = run_.Labels();
  std::vector<Button> buttons = {{labels.CancelButtonLabel, false, kCancel}, {"Переключить", false, kContinue}};
  // Every new form makes the answers to the one before stale: a refresh that changes
  // nothing keeps the page, so a press is not lost to it.
  if (tracker.IsReady() && tracker.GetCurrentLayout() == layout && tracker.GetCurrentButtons() == buttons) return;
  tracker.SetFullForm(std::move(layout), std::move(buttons));
}

void ToolheadToolswitch::Perform(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  auto tracker = run_.Begin();
  const auto& labels = run_.Labels();
  std::int64_t active = plain->Storage->GetCurrentTool();
  for (;;) {
    rebuildForm(lib, *tracker, active);
    // The page sets itself anew while a temperature changes; an answer to any of its
    // forms since this round began counts, so a press is not lost to a refresh that came
    // between the sight and the press. Answers to the page before a switch stay stale.
    const std::int64_t page = tracker->GetUpdateID();
    auto refreshed = std::chrono::steady_clock::now();
    common::Result<Button> answer = tracker->PollUserInputSince(page);
    while (!answer) {
      if (std::chrono::steady_clock::now() - refreshed >= kRefreshPeriod) {
        rebuildForm(lib, *tracker, active);
        refreshed = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(kPollSleep);
      }
      answer = tracker->PollUserInputSince(page);
    }
    if (answer->id == kCancel) return;
    tracker->SetButtons({{labels.CancelButtonLabel, false, kCancel}, {"Переключение...", true, kContinue}});
    // Nozzle 1 and nozzle 2 alternate, whatever the tool count.
    active = (active + 1) % 2;
    ChangeTool(plain, static_cast<int>(active));
  }
}

// ---- BedMove ----------------------------------------------------------------------------

void BedMove::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  Perform(lib, *tracker);
}

std::pair<double, bool> BedMove::getPrinterZPosition(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  if (!plain->HWInteractionAPI) return {0, false};
  const auto homed = plain->HWInteractionAPI->GetHomedAxes();
  if (!homed || !(*homed)[2]) return {0, false};
  const auto position = plain->HWInteractionAPI->GetThPosition();
  if (!position) return {0, false};
  return {position->Z, true};
}

void BedMove::Perform(Library* lib, ServiceUiTracker& tracker) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const hwdata::Printer& model = plain->Printer;
  const auto& labels = run_.Labels();
  tracker.SetStagesAmount(5);
  tracker.SetStage(0);
  std::string selected = "0";
  double target = model.BedPositions.Top;
  for (;;) {
    const auto [z, known] = getPrinterZPosition(lib);
    std::vector<Button> buttons = {{labels.CancelButtonLabel, false, kCancel},
                                   {"Верхнее", false, "0"},
                                   {"Среднее", false, "1"}};
    if (model.ZAxisSteppersAmount > 1) buttons.push_back({"Транспортировочное", false, "2"});
    buttons.push_back({"Нижнее", false, "3"});
    buttons.push_back({"Начать", false, kContinue});
    auto layout = [&](const std::string& position) {
      Layout l = fixed_layouts::Make(LayoutList, "Выберите положение платформы", "-", "-");
      l.widget_data = common::Json{
          {"fields", common::Json::array({Row("Расстояние до сопла", common::Sprintf("%.0f мм", target)),
                                          Row("Текущее положение", position)})},
          {"selected", common::Json::array({selected})},
          {"metaBtnId", kContinue}};
      return l;
    };
    tracker.SetFullForm(layout(known ? common::Sprintf("%.0f мм", z) : "-"), buttons);
    const Button pressed = tracker.WaitUserPressButton();
    if (pressed.id == kCancel) return;
    const double* positions[] = {&model.BedPositions.Top, &model.BedPositions.Middle, &model.BedPositions.Transport,
                                 &model.BedPositions.Bottom};
    if (pressed.id.size() == 1 && pressed.id[0] >= '0' && pressed.id[0] <= '3') {
      selected = pressed.id;
      target = *positions[pressed.id[0] - '0'];
      continue;
    }

    tracker.SetFullForm(layout("Перемещение..."), buttons);
    for (Button& b : buttons) b.disabled = true;
    buttons.back().label = "Остановить";
    tracker.SetFullForm(layout("Перемещение..."), buttons);
    // A homing or a move that fails, or a position that cannot be read, fails the run:
    // the page would otherwise just close, the bed not where it was sent.
    auto homing = commands::OptionalHoming(lib, {true, true, true});
    if (!homing) throw common::Panic("[BEDMOVE] " + homing.error().Message());
    if (commands::ExecOrCancelOrFail(lib, tracker, std::move(*homing))) return;
    buttons.back().disabled = false;
    tracker.SetButtons(buttons);
    if (!plain->HWInteractionAPI) throw common::Panic("[BEDMOVE] no tool head position");
    const auto position = plain->HWInteractionAPI->GetThPosition();
    if (!position) throw common::Panic("[BEDMOVE] " + position.error().Message());
    gcode_handling::ActionsSet moves;
    moves.push_back(plain->TravelTo(
        {{'X', model.StandbyPosition.X}, {'Y', model.StandbyPosition.Y}, {'F', model.ServicesFeedrate}}));
    moves.push_back(plain->AwaitMoveFinish());
    for (auto& step : commands::FormContinuousZMotion(position->Z, target, model.ServicesFeedrate / 60, lib)) {
      moves.push_back(std::move(step));
    }
    if (commands::ExecOrCancelOrFail(lib, tracker, std::move(moves))) return;
  }
}

}  // namespace varnod::modules::services::toolhead_positions
